/*
 * Holds this process's per-slot PIN cache entries in one process-wide slot map; Get, Set and
 * Remove each forward to it.
 */
#include "PinCache.h"

#include "Immortal.h"
#include "SlotMap.h"

namespace Kavix::PinCache {

namespace {
CSlotMap<Entry>& Entries() { return ZEL::Immortal<CSlotMap<Entry>>(); }
} // namespace

Entry Get(uint32_t slot) { return Entries().Get(slot); }

void Set(uint32_t slot, Entry entry) { Entries().Set(slot, entry); }

void Remove(uint32_t slot) { Entries().Remove(slot); }

} // namespace Kavix::PinCache
