// The kept configuration records and the slot state request they depend on.
#include "ConfigCache.h"

#include "ByteOrder.h"
#include "Immortal.h"
#include "KavixSocketIns.h"
#include "SlotMap.h"
#include "UserCacheFile.h"

#include <cstring>

namespace Kavix {

namespace {

// The kept record together with the arrival and status times it was read under. valid tells a real
// entry from the default value that CSlotMap::Get returns for a slot with nothing kept, so Lookup
// rejects such an empty entry.
struct KeptConfig {
    uint64_t arrivalTime = 0;
    uint64_t statusTime = 0;
    bool valid = false;
    _S_DEV_CONFIG record{};
};

// Each slot's kept record, shared by every thread of the process through the slot map's mutex.
CSlotMap<KeptConfig>& Kept() { return ZEL::Immortal<CSlotMap<KeptConfig>>(); }
// Tagged: a map of the same type elsewhere is another object.
struct LatestTag;
// Holds the last known state per slot. NoteState writes it and LookupLatest reads it.
CSlotMap<SlotState>& Latest() { return ZEL::Immortal<CSlotMap<SlotState>, LatestTag>(); }

} // namespace

namespace ConfigCache {

void QuerySlotState(CKavixSocketIns& channel, SlotState* state)
{
    // The state is reset to unknown first, so any failure leaves known false: a failed run, a
    // reply that is not exactly 20 bytes, or a failed copy.
    static const unsigned char command[] = {0x11, 0x11, 0x0E};
    *state = SlotState{};
    unsigned char bytes[20];
    if (channel.Run(command, sizeof(command)) != 0 || channel.GetLength() != sizeof(bytes) ||
        !channel.GetData(bytes, sizeof(bytes)))
        return;
    namespace BE = ZEL::Helper::BigEndian;
    // The reply is three big-endian fields: bytes 0–7 are the arrival time, 8–15 the status time
    // and 16–19 the PIN index.
    state->arrivalTime = BE::UInt64FromBytes(bytes);
    state->statusTime = BE::UInt64FromBytes(bytes + 8);
    state->pinIndex = BE::UInt32FromBytes(bytes + 16);
    state->known = true;
    NoteState(channel.GetSlotID(), *state);
    channel.SetArrivalTime(state->arrivalTime);
    channel.SetStatusTime(state->statusTime);
}

// Both times must match. For example, a record kept under arrival 100 and status 7 is refused once
// the token reports status 8 after a PIN change, so the caller reads the token again.
bool Lookup(uint32_t slot, const SlotState& state, _S_DEV_CONFIG* record)
{
    if (!state.known)
        return false;
    KeptConfig kept = Kept().Get(slot);
    if (!kept.valid || kept.arrivalTime != state.arrivalTime || kept.statusTime != state.statusTime)
        return false;
    std::memcpy(record, &kept.record, sizeof(*record));
    return true;
}

bool LookupLatest(uint32_t slot, SlotState* state, _S_DEV_CONFIG* record)
{
    const SlotState latest = Latest().Get(slot);
    // The state is written to the caller only on a hit, so a miss leaves *state untouched.
    if (!Lookup(slot, latest, record))
        return false;
    *state = latest;
    return true;
}

void NoteState(uint32_t slot, const SlotState& state)
{
    // Only known states are noted, so a failed query does not overwrite the last good state.
    if (state.known)
        Latest().Set(slot, state);
}

void Store(uint32_t slot, const SlotState& state, const _S_DEV_CONFIG& record)
{
    // A record kept under an unknown state could never be validated later, so none is kept.
    if (!state.known)
        return;
    KeptConfig kept;
    kept.arrivalTime = state.arrivalTime;
    kept.statusTime = state.statusTime;
    kept.valid = true;
    std::memcpy(&kept.record, &record, sizeof(record));
    Kept().Set(slot, kept);
}

void Forget(uint32_t slot)
{
    Kept().Remove(slot);
    // The next process reads the token too.
    UserCacheFile::Drop(slot);
}

void KeepAfterLogin(uint32_t slot, const unsigned char* userPinState)
{
    KeptConfig kept = Kept().Get(slot);
    if (!kept.valid)
        return;
    // Compares the 4 bytes at kUserPinState. A null pointer counts as a mismatch.
    if (userPinState == nullptr ||
        std::memcmp(RecordAt(&kept.record, DevConfig::kUserPinState), userPinState, 4) != 0)
        Forget(slot);
}

} // namespace ConfigCache

int64_t Kavix_LoadConfigKept(CKavixSocketIns& channel, _S_DEV_CONFIG* record, SlotState* state)
{
    SlotState local;
    // state is optional. Without it, a local state still drives the lookups.
    SlotState& current = state != nullptr ? *state : local;
    // The state is asked first, so a change made while the record is read
    // leaves it stored under the older times and read again next time.
    ConfigCache::QuerySlotState(channel, &current);
    const uint32_t slot = channel.GetSlotID();
    if (ConfigCache::Lookup(slot, current, record))
        return 0;
    // What another process of this user read under the same times.
    _S_DEV_CONFIG kept{};
    // If the slot cannot be found in this process, the user's cache file is tried next, matched on
    // the same state.
    if (UserCacheFile::Load(slot, current, UserCacheFile::Kind::Config, 0, 0, sizeof(kept),
                            reinterpret_cast<unsigned char*>(&kept))) {
        // The size field is reset to 396 whatever the file held, and the copy is then kept in this
        // process too.
        kept.ulSize = sizeof(kept);
        std::memcpy(record, &kept, sizeof(kept));
        ConfigCache::Store(slot, current, kept);
        return 0;
    }
    // The old copy is dropped before the token is read, so a failed read leaves nothing stale for
    // the slot.
    Kept().Remove(slot);
    int64_t result = Kavix_LoadConfig(channel, record);
    // Only a successful read is kept, both here and in the user cache file. On failure the error
    // number is returned as it is.
    if (result == 0) {
        kept = *record;
        kept.ulSize = sizeof(kept);
        ConfigCache::Store(slot, current, kept);
        UserCacheFile::Store(slot, current, UserCacheFile::Kind::Config, 0, 0,
                             reinterpret_cast<const unsigned char*>(&kept), sizeof(kept));
    }
    return result;
}

} // namespace Kavix
