// Logging in with the token, and sharing the verified PIN between processes
// through the record the device service keeps.
#pragma once

#include "ConfigCache.h"
#include "DeviceConfig.h"

#include <cstdint>
#include <functional>

namespace Kavix {

class CKavixSocketIns;

// Logs in on the channel's token. With a null PIN and length 0 the PIN stored
// in the service is used, when this process is in step with the service or
// authorised by its parent. Returns 0 or a system error code.
// A known slot state (ConfigCache::QuerySlotState) saves asking the service
// for the arrival time again.
int64_t X_VerifyPin(CKavixSocketIns& channel, const _S_DEV_CONFIG* config, uint32_t userType,
                    const unsigned char* pin, uint32_t length, const SlotState* state = nullptr);

// Runs an operation that needs the user PIN verified on the token, logging
// in only when the token asks for it: first the checks of the silent login
// that need no token command (a stored PIN, and this process in step with
// the service's record or authorised by its parent), then the operation;
// when the token answers 6982 the silent login runs and the operation once
// more. Without a known slot state the silent login runs first, as always.
// The operation returns 0 or a system error code (0xE0E06982 for 6982).
int64_t X_RunWithLogin(CKavixSocketIns& channel, const _S_DEV_CONFIG* config, const SlotState& state,
                       const std::function<int64_t()>& operation);
// Whether X_RunWithLogin under this state goes straight to the operation:
// a stored PIN, and this process in step with the service's record on this
// plug-in (no authorisation to ask for).
bool X_LoginInStep(uint32_t slot, const SlotState& state);

// Saves a PIN in the service under an index (0 or an error number).
int64_t X_SavePinToService(CKavixSocketIns& channel, uint32_t index, const unsigned char* pin, uint32_t length);
// Saves a changed PIN under the service's index plus one.
int64_t X_UpdatePinToService(CKavixSocketIns& channel, const unsigned char* pin, uint32_t length);
// Adopts the service's record: this process's cache entry becomes (S, T).
int64_t X_UpdateLocalPinIndexFromServer(CKavixSocketIns& channel);
// True when the service holds a record whose index and arrival time match
// this process's cache entry.
bool X_CompareLocalIndexAndRemoteIndex(CKavixSocketIns& channel);

// Asks the PIN pad daemon to run a PIN dialog for the slot; the daemon's
// process talks to the token itself. Returns the daemon's result.
int64_t X_PinpadPinRequest(uint32_t slot, uint32_t function, uint32_t option, bool pinLimits, uint8_t tries);

// Maps a failed verification: 63Cx becomes 0xE0110010 + x, 6983 0xE0110010.
int64_t MapPinFailure(int64_t result);

} // namespace Kavix
