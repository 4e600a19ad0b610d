// The SO PIN of each slot whose SO is logged in: C_InitPIN needs it again to
// set a new user PIN, because the token checks the SO PIN within the PIN
// reload command itself. The PINs live in one page of memory that is locked
// (never swapped), wiped before it is released, not inherited by a child
// process, and never traced.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

namespace p11 {

class SoPinKeeper {
public:
    static constexpr size_t kMaxPin = 32;

    ~SoPinKeeper();
    // False when the PIN is too long or no room is left.
    bool Keep(CK_SLOT_ID slot, const CK_UTF8CHAR* pin, CK_ULONG length);
    // Copies the slot's PIN into pin (room for kMaxPin bytes); false when
    // none is kept.
    bool Get(CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG* length) const;
    void Forget(CK_SLOT_ID slot);
    void ForgetAll();
    // In a forked child: the page was not inherited, start without it.
    void DropAfterFork();

private:
    struct Entry {
        CK_SLOT_ID slot;
        CK_ULONG length; // 0: free
        CK_UTF8CHAR pin[kMaxPin];
    };
    Entry* Entries() const;
    size_t Capacity() const;

    void* m_page = nullptr;
    size_t m_pageSize = 0;
};

SoPinKeeper& SoPins();

} // namespace p11
