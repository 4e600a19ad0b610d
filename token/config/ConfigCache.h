// This process's copy of each slot's configuration record, kept while the
// token is the same one (arrival time) and unchanged since it was read
// (device status time). A real token pays every command in milliseconds,
// and nearly every operation starts with the configuration.
#pragma once

#include "DeviceConfig.h"

#include <cstdint>

namespace Kavix {

class CKavixSocketIns;

// What the service says about a slot in one exchange (11 11 0E): the token's
// arrival time, its device status time and the index of the stored PIN record.
struct SlotState {
    bool known = false; // false when the service did not answer the request
    uint64_t arrivalTime = 0;
    uint64_t statusTime = 0;
    uint32_t pinIndex = 0;
};

namespace ConfigCache {

// Asks the service on a connected channel; state->known tells the outcome.
void QuerySlotState(CKavixSocketIns& channel, SlotState* state);

// The kept record of the slot when it was read under the same arrival and
// status times; false when there is none or the times differ.
bool Lookup(uint32_t slot, const SlotState& state, _S_DEV_CONFIG* record);
// Keeps a record read from the token under the given state (nothing when the
// state is unknown).
void Store(uint32_t slot, const SlotState& state, const _S_DEV_CONFIG& record);
// The slot state this process heard last from the service (through 0E or
// 0F), and the record kept for it: what an operation may decide on before
// it sends its first command under that state
// (CKavixSocketIns::RunNextIfState). False when there is no such pair.
bool LookupLatest(uint32_t slot, SlotState* state, _S_DEV_CONFIG* record);
void NoteState(uint32_t slot, const SlotState& state);
// Drops the slot's record: the next operation reads the token again. Called
// after every operation that changes what the record holds (PIN change,
// initialisation, failed logins, log-out) and after errors.
void Forget(uint32_t slot);
// After a successful login: the kept record stays when its user PIN state is
// the one the token gave during the login (userPinState, 4 bytes), dropped
// otherwise. A right PIN leaves a full try counter as it was; one that was
// counted down is given back, which moves the status time, so the next
// lookup reads the token again anyway.
void KeepAfterLogin(uint32_t slot, const unsigned char* userPinState);

} // namespace ConfigCache

// Fills the record like Kavix_LoadConfig, from the kept copy when the token
// is unchanged; state (optional) gets what the service said about the slot.
int64_t Kavix_LoadConfigKept(CKavixSocketIns& channel, _S_DEV_CONFIG* record, SlotState* state);

} // namespace Kavix
