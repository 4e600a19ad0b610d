// The provider's session list.
#include "SessionList.h"

#include "OsslHelpers.h"
#include "P11TokenApi.h"
#include "SoPinKeeper.h"

#include <algorithm>

namespace p11 {

// Made on the first call and shared by every caller in the process.
SessionList& Sessions()
{
    static SessionList list;
    return list;
}

// The kept SO PINs are made first so that they outlive the list at exit.
SessionList::SessionList() { SoPins(); }

// Emptying here releases each remaining session and wipes every kept PIN, which needs the keeper
// to still be alive.
SessionList::~SessionList() { Empty(); }

// Frees what a session holds but keeps the record in the list, so callers erase it afterwards.
// Both fields are cleared so that a second Release on the same record does no more work.
void SessionList::Release(Session& session)
{
    if (session.op.digest != nullptr)
        Ossl_DigestFinal(session.op.digest, nullptr, nullptr); // abandons it
    session.op.digest = nullptr;
    // Its session objects end with it (they live in the object cache only).
    for (CK_OBJECT_HANDLE object : session.objects)
        P11_TOKEN_DeleteObject(object);
    session.objects.clear();
}

// Linear search over every session of every slot, and only the first occurrence is removed.
bool SessionList::ForgetObject(CK_OBJECT_HANDLE object)
{
    for (Session& s : m_sessions) {
        auto at = std::find(s.objects.begin(), s.objects.end(), object);
        if (at != s.objects.end()) {
            s.objects.erase(at);
            return true;
        }
    }
    return false;
}

CK_RV SessionList::Open(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_SESSION_HANDLE* handle)
{
    // The list is newest first, so first ends as the newest session on the slot, and its state
    // stands for the slot's login state.
    const Session* first = nullptr;
    for (const Session& s : m_sessions) {
        if (s.slot != slot)
            continue;
        // A shared session on the slot is handed back whatever flags the caller passed, before the
        // read-only and SO checks.
        if (s.flags & CKF_VENDOR_SHARED_SESSION) {
            *handle = s.handle;
            return CKR_OK;
        }
        if (first == nullptr)
            first = &s;
    }
    // Example: if the newest session on the slot is in CKS_RW_USER_FUNCTIONS and flags lack
    // CKF_RW_SESSION, the new session gets CKS_RO_USER_FUNCTIONS; with no session on the slot it
    // is public.
    const CK_STATE noted = first != nullptr ? first->state : CKS_RO_PUBLIC_SESSION;
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    if (!rw && noted == CKS_RW_SO_FUNCTIONS)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    Session session;
    // Handles count up from 101 and are not reused after a close.
    session.handle = m_next++;
    session.slot = slot;
    session.flags = flags;
    session.application = application;
    // The slot's failed-reauthentication mark carries over, so opening another session does not
    // clear it.
    session.reauthenticationFailed = first != nullptr && first->reauthenticationFailed;
    if (noted == CKS_RO_USER_FUNCTIONS || noted == CKS_RW_USER_FUNCTIONS)
        session.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else if (noted == CKS_RW_SO_FUNCTIONS)
        session.state = CKS_RW_SO_FUNCTIONS;
    else
        session.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    // push_front keeps the list newest first, which the search above relies on.
    m_sessions.push_front(std::move(session));
    *handle = m_sessions.front().handle;
    return CKR_OK;
}

CK_RV SessionList::Close(CK_SESSION_HANDLE handle)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->handle == handle) {
            const CK_SLOT_ID slot = it->slot;
            // Release runs before erase, which destroys the record and the handles it holds.
            Release(*it);
            m_sessions.erase(it);
            // Counted after the erase, so the closed session is excluded; the last close on a slot
            // forgets its SO PIN.
            if (Count(slot) == 0)
                SlotLeft(slot);
            return CKR_OK;
        }
    }
    return CKR_SESSION_HANDLE_INVALID;
}

size_t SessionList::CloseAll(CK_SLOT_ID slot)
{
    size_t closed = 0;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->slot == slot) {
            Release(*it);
            it = m_sessions.erase(it);
            ++closed;
        } else {
            ++it;
        }
    }
    // Runs even when closed is 0.
    SlotLeft(slot);
    return closed;
}

void SessionList::Empty()
{
    for (Session& s : m_sessions)
        Release(s);
    m_sessions.clear();
    SoPins().ForgetAll();
}

void SessionList::SlotLeft(CK_SLOT_ID slot)
{
    // The login of the slot ends with its last session.
    SoPins().Forget(slot);
}

// The pointer into the std::list stays valid until that session is closed; an unknown handle gives
// nullptr.
Session* SessionList::Find(CK_SESSION_HANDLE handle)
{
    for (Session& s : m_sessions)
        if (s.handle == handle)
            return &s;
    return nullptr;
}

void SessionList::SetSlotState(CK_SLOT_ID slot, bool user, bool so)
{
    for (Session& s : m_sessions) {
        if (s.slot != slot)
            continue;
        s.reauthenticationFailed = false;
        // SO wins over user, and the SO state ignores the RW flag. Example: user true and so false
        // turn an RO session into CKS_RO_USER_FUNCTIONS and an RW one into CKS_RW_USER_FUNCTIONS.
        if (so)
            s.state = CKS_RW_SO_FUNCTIONS;
        else if (user)
            s.state = s.ReadWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else
            s.state = s.ReadWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

void SessionList::SetReauthenticationFailed(CK_SLOT_ID slot, bool failed)
{
    for (Session& s : m_sessions)
        if (s.slot == slot)
            s.reauthenticationFailed = failed;
}

bool SessionList::AnyReadOnly(CK_SLOT_ID slot) const
{
    for (const Session& s : m_sessions)
        if (s.slot == slot && !s.ReadWrite())
            return true;
    return false;
}

CK_ULONG SessionList::Count(CK_SLOT_ID slot) const
{
    CK_ULONG n = 0;
    for (const Session& s : m_sessions)
        n += s.slot == slot;
    return n;
}

CK_ULONG SessionList::RwCount(CK_SLOT_ID slot) const
{
    CK_ULONG n = 0;
    for (const Session& s : m_sessions)
        n += s.slot == slot && s.ReadWrite();
    return n;
}

std::vector<CK_SLOT_ID> SessionList::Slots() const
{
    std::vector<CK_SLOT_ID> slots;
    // Order follows the list, so the slot of the newest session comes first.
    for (const Session& s : m_sessions)
        if (std::find(slots.begin(), slots.end(), s.slot) == slots.end())
            slots.push_back(s.slot);
    return slots;
}

} // namespace p11
