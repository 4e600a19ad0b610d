// This process's PIN cache: per slot, the index of the PIN record the
// service held and the token's arrival time when this process logged in (or
// adopted a login). A matching entry entitles the process to log in silently
// with the stored PIN. Guarded by a mutex: PKCS#11 hosts call from several
// threads.
#pragma once

#include <cstdint>

namespace Kavix::PinCache {

struct Entry {
    uint32_t index = 0;
    uint64_t arrivalTime = 0;
};

// The entry of a slot; index 0 when there is none.
Entry Get(uint32_t slot);
void Set(uint32_t slot, Entry entry);
void Remove(uint32_t slot);

} // namespace Kavix::PinCache
