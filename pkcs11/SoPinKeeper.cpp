// The kept SO PINs in a locked page.
#include "SoPinKeeper.h"

#include "Api.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace p11 {

SoPinKeeper& SoPins()
{
    static SoPinKeeper keeper;
    return keeper;
}

SoPinKeeper::~SoPinKeeper()
{
    if (m_page == nullptr)
        return;
    ZEL::API::memzero(m_page, m_pageSize);
    munlock(m_page, m_pageSize);
    munmap(m_page, m_pageSize);
    m_page = nullptr;
}

SoPinKeeper::Entry* SoPinKeeper::Entries() const { return static_cast<Entry*>(m_page); }

size_t SoPinKeeper::Capacity() const { return m_page == nullptr ? 0 : m_pageSize / sizeof(Entry); }

bool SoPinKeeper::Keep(CK_SLOT_ID slot, const CK_UTF8CHAR* pin, CK_ULONG length)
{
    if (pin == nullptr || length == 0 || length > kMaxPin)
        return false;
    if (m_page == nullptr) {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t size = page > 0 ? size_t(page) : 4096;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        // Locking may be refused by a low RLIMIT_MEMLOCK; the PIN is then
        // still wiped and kept from children and core dumps.
        (void)mlock(p, size);
        (void)madvise(p, size, MADV_DONTDUMP);
#ifdef MADV_WIPEONFORK
        (void)madvise(p, size, MADV_WIPEONFORK);
#endif
        m_page = p;
        m_pageSize = size;
    }
    Forget(slot);
    Entry* entries = Entries();
    for (size_t i = 0; i < Capacity(); ++i) {
        if (entries[i].length != 0)
            continue;
        entries[i].slot = slot;
        entries[i].length = length;
        std::memcpy(entries[i].pin, pin, length);
        return true;
    }
    return false;
}

bool SoPinKeeper::Get(CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG* length) const
{
    const Entry* entries = Entries();
    for (size_t i = 0; i < Capacity(); ++i) {
        if (entries[i].length != 0 && entries[i].slot == slot) {
            std::memcpy(pin, entries[i].pin, entries[i].length);
            *length = entries[i].length;
            return true;
        }
    }
    return false;
}

void SoPinKeeper::Forget(CK_SLOT_ID slot)
{
    Entry* entries = Entries();
    for (size_t i = 0; i < Capacity(); ++i)
        if (entries[i].length != 0 && entries[i].slot == slot)
            ZEL::API::memzero(&entries[i], sizeof(Entry));
}

void SoPinKeeper::ForgetAll()
{
    if (m_page != nullptr)
        ZEL::API::memzero(m_page, m_pageSize);
}

void SoPinKeeper::DropAfterFork()
{
    // The child's copy of the page holds zeros (or the parent's PINs where
    // the kernel cannot wipe on fork): wipe it and keep using it.
    ForgetAll();
}

} // namespace p11
