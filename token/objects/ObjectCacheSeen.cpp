#include "ObjectCacheSeen.h"

#include "Immortal.h"
#include "KavixSocketIns.h"
#include "SlotMap.h"

#include <exception>

namespace Kavix::ObjectCacheSeen {

namespace {
CSlotMap<SlotState>& Seen() { return ZEL::Immortal<CSlotMap<SlotState>>(); }
} // namespace

bool Matches(uint32_t slot, const SlotState& state)
{
    const SlotState seen = Seen().Get(slot);
    return seen.known && state.known && seen.arrivalTime == state.arrivalTime && seen.statusTime == state.statusTime;
}

void Record(uint32_t slot, const SlotState& state)
{
    if (state.known)
        Seen().Set(slot, state);
}

void Forget(uint32_t slot) { Seen().Remove(slot); }

SlotState Current(uint32_t slot)
{
    SlotState state;
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    ConfigCache::QuerySlotState(channel, &state);
    return state;
}

COwnChange::COwnChange(uint32_t slot)
    : m_slot(slot), m_inStep(Matches(slot, Current(slot))), m_exceptions(std::uncaught_exceptions())
{
}

COwnChange::~COwnChange()
{
    try {
        if (std::uncaught_exceptions() > m_exceptions || !m_inStep)
            Forget(m_slot);
        else
            Record(m_slot, Current(m_slot));
    } catch (...) {
        Forget(m_slot);
    }
}

} // namespace Kavix::ObjectCacheSeen
