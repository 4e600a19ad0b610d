// Per slot, the token's arrival and status times the object cache's token
// objects were read under: the signal that another process changed the
// token since (the same one the kept configuration follows).
#pragma once

#include "ConfigCache.h"

#include <cstdint>

namespace Kavix::ObjectCacheSeen {

// True when the slot's objects were read under this state.
bool Matches(uint32_t slot, const SlotState& state);
void Record(uint32_t slot, const SlotState& state);
void Forget(uint32_t slot);

// Notes that the service was just asked about the slot; AskedRecently tells
// whether that was less than kRecentMilliseconds ago.
constexpr int kRecentMilliseconds = 20;
void NoteAsked(uint32_t slot);
bool AskedRecently(uint32_t slot);

// The slot's token state as the service tells it now (state.known false
// when it does not answer).
SlotState Current(uint32_t slot);

// Around a change this process makes to the token's objects: when the
// object cache was in step with the token before the change, it is in step
// after it too (the cache was updated with the change), so the status time
// the change leaves is recorded and no re-read follows. A change that throws
// leaves the cache to be read again.
class COwnChange {
public:
    explicit COwnChange(uint32_t slot);
    ~COwnChange();
    COwnChange(const COwnChange&) = delete;
    COwnChange& operator=(const COwnChange&) = delete;

private:
    uint32_t m_slot;
    bool m_inStep;
    int m_exceptions;
};

} // namespace Kavix::ObjectCacheSeen
