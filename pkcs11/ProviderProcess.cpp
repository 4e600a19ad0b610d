// The provider's per-process state: the token context, the service probe
// and the fork handlers.
#include "ProviderProcess.h"

#include "Provider.h"
#include "SessionList.h"
#include "SoPinKeeper.h"
#include "SystemPaths.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace p11 {

unsigned g_finalizations = 0;

namespace {
bool g_contextOpen = false;
std::vector<CK_SLOT_ID> g_listedSlots; // every slot the service listed, sorted

void BeforeFork() { Lock().lock(); }

void AfterForkInParent() { Lock().unlock(); }

void AfterForkInChild()
{
    // The lock was taken by the forking thread's BeforeFork (and possibly by
    // it before that): a fresh one, since only this thread lives on.
    new (&Lock()) std::recursive_mutex();
    t_lockDepth = 0;
    g_initialized = 0;
    g_contextOpen = false;
    ++g_finalizations;
    // The parent's sessions, logins and operations are not the child's. The
    // digest contexts are the parent's copies; freeing them here is safe.
    Sessions().Empty();
    SoPins().DropAfterFork();
}
} // namespace

bool ServiceAnswers()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, ZEL::Paths::kServiceSocket, sizeof(address.sun_path) - 1);
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return answers;
}

void OpenContext(const ZEL::CTrace& trace)
{
    if (g_contextOpen)
        return;
    const CK_RV code = P11_TOKEN_ContextInit();
    trace("P11_TOKEN_ContextInit rv=%08lx\n", ErrToP11ErrConvert(code));
    g_contextOpen = code == 0;
}

void CloseContext(const ZEL::CTrace& trace)
{
    trace("P11_TOKEN_ContextFinal rv=%08lx\n", ErrToP11ErrConvert(P11_TOKEN_ContextFinal(nullptr)));
    g_contextOpen = false;
    ++g_finalizations;
}

void NoteListedSlots(const CK_SLOT_ID* slots, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        auto at = std::lower_bound(g_listedSlots.begin(), g_listedSlots.end(), slots[i]);
        if (at == g_listedSlots.end() || *at != slots[i])
            g_listedSlots.insert(at, slots[i]);
    }
}

SlotStatus StatusOfSlot(CK_SLOT_ID slot)
{
    CK_SLOT_ID slots[128];
    CK_ULONG count = 128;
    if (P11_TOKEN_GetSlotList(CK_FALSE, slots, &count) == 0) {
        count = std::min<CK_ULONG>(count, 128);
        NoteListedSlots(slots, count);
        if (std::find(slots, slots + count, slot) != slots + count)
            return SlotStatus::Present;
    }
    return std::binary_search(g_listedSlots.begin(), g_listedSlots.end(), slot) ? SlotStatus::TokenAbsent
                                                                                : SlotStatus::Unknown;
}

CK_RV RequireToken(CK_SLOT_ID slot)
{
    switch (StatusOfSlot(slot)) {
    case SlotStatus::Present: return CKR_OK;
    case SlotStatus::TokenAbsent: return CKR_TOKEN_NOT_PRESENT;
    default: return CKR_SLOT_ID_INVALID;
    }
}

void RegisterForkHandlers()
{
    static const bool registered = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    (void)registered;
}

} // namespace p11
