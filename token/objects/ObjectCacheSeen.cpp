/*
 * Remembers, per slot, the token state the object cache was last read under and the time the
 * service was last asked about the slot. Both maps live in Immortal instances. Current queries the
 * service under a connected, locked slot scope, and it stamps the query time only when the service
 * answers. COwnChange checks Matches in its constructor; its destructor records the state after
 * the change only when the cache was in step and no new exception is unwinding, and otherwise
 * forgets the slot.
 */
#include "ObjectCacheSeen.h"

#include "Immortal.h"
#include "KavixSocketIns.h"
#include "SlotMap.h"

#include <chrono>
#include <exception>

namespace Kavix::ObjectCacheSeen {

namespace {
CSlotMap<SlotState>& Seen() { return ZEL::Immortal<CSlotMap<SlotState>>(); }
// Per slot, when the service was last asked (steady clock, nanoseconds).
CSlotMap<int64_t>& Asked() { return ZEL::Immortal<CSlotMap<int64_t>>(); }

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

bool Matches(uint32_t slot, const SlotState& state)
{
    const SlotState seen = Seen().Get(slot);
    // An unknown state on either side never matches, so a slot with no record, or a service that
    // is silent, counts as changed.
    return seen.known && state.known && seen.arrivalTime == state.arrivalTime && seen.statusTime == state.statusTime;
}

void Record(uint32_t slot, const SlotState& state)
{
    // An unknown state leaves any earlier record in place.
    if (state.known)
        Seen().Set(slot, state);
}

void Forget(uint32_t slot) { Seen().Remove(slot); }

void NoteAsked(uint32_t slot) { Asked().Set(slot, Now()); }

bool AskedRecently(uint32_t slot)
{
    const int64_t asked = Asked().Get(slot);
    // A stored 0 counts as never asked; the 20 ms window is 20,000,000 ns.
    return asked != 0 && Now() - asked < int64_t(kRecentMilliseconds) * 1000000;
}

SlotState Current(uint32_t slot)
{
    SlotState state;
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    ConfigCache::QuerySlotState(channel, &state);
    if (state.known)
        NoteAsked(slot);
    return state;
}

COwnChange::COwnChange(uint32_t slot)
    : m_slot(slot), m_inStep(Matches(slot, Current(slot))), m_exceptions(std::uncaught_exceptions())
{
}

COwnChange::~COwnChange()
{
    try {
        // A count above the one taken at construction means the change is unwinding from a throw.
        if (std::uncaught_exceptions() > m_exceptions || !m_inStep)
            Forget(m_slot);
        else
            Record(m_slot, Current(m_slot));
    } catch (...) {
        // Current may throw here; forgetting makes the next check read the objects again.
        Forget(m_slot);
    }
}

} // namespace Kavix::ObjectCacheSeen
