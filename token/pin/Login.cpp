// Login, the shared PIN record and the per-process PIN cache.
#include "Login.h"

#include "Api.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "OsslHelpers.h"
#include "PinCache.h"
#include "PinRecord.h"
#include "PinpadDaemonClient.h"
#include "PinpadDaemonParam.h"
#include "TokenTrace.h"

#include <cstring>

namespace Kavix {

namespace {
// The user type treated as the SO; every other value, including the 2 the silent logins pass,
// counts as the user.
constexpr uint32_t kUserTypeSo = 1;

bool IsUser(uint32_t userType) { return userType != kUserTypeSo; }

// The PIN in the form the token compares, wiped when done.
struct PinBuffer {
    // Room for either a typed PIN or its 16-byte digest. The destructor wipes all 64 bytes
    // whatever length says, so every early return in X_VerifyPin clears it.
    unsigned char bytes[64] = {};
    uint32_t length = 0;
    ~PinBuffer() { ZEL::API::memzero(bytes, sizeof(bytes)); }
};
} // namespace

// Fills a daemon request for the user PIN (type 2) and hands it over. The function goes in twice,
// as the pad parameter and as the pad type.
int64_t X_PinpadPinRequest(uint32_t slot, uint32_t function, uint32_t option, bool pinLimits, uint8_t tries)
{
    Pinpad::tagPinpadDaemonParam request;
    request.padParam.dwFunction = function;
    request.padParam.dwSlotID = slot;
    request.padParam.dwUserType = 2;
    request.padParam.dwOption = option;
    // Length bounds of 6 to 20 are set only on request; otherwise the request's defaults stand.
    if (pinLimits) {
        request.padParam.bMinLen = 6;
        request.padParam.bMaxLen = 20;
    }
    request.padParam.bRetryLeft = tries;
    request.nFunctionType = Pinpad::DAEMON_PIN_REQUEST;
    request.nPadType = function;
    return Pinpad::sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<uint8_t*>(&request), Pinpad::kDaemonRequestSize,
                                                 true);
}

// Turns token-status codes into PIN errors. For example, the code for status 63C2 masks to the
// 63C0 form and comes back as the incorrect-PIN code plus 2, so the tries left survive. Anything
// else passes through unchanged.
int64_t MapPinFailure(int64_t result)
{
    if ((result & 0xFFFFFFF0) == KAVIX_ERR_TOKEN_STATUS + 0x63C0)
        return KAVIX_ERR_PIN_INCORRECT + (result & 0x0F);
    if (result == KAVIX_ERR_TOKEN_STATUS + 0x6983)
        return KAVIX_ERR_PIN_INCORRECT;
    return result;
}

// Encodes the PIN under the index and sends the record. The record is wiped whether or not the
// send worked, and an encode failure sends nothing.
int64_t X_SavePinToService(CKavixSocketIns& channel, uint32_t index, const unsigned char* pin, uint32_t length)
{
    PinRecord record;
    if (!record.Encode(index, pin, length))
        return KAVIX_ERR_FAILED;
    int64_t result = channel.Kavix_SavePinToServer(record);
    record.Wipe();
    return result;
}

int64_t X_UpdatePinToService(CKavixSocketIns& channel, const unsigned char* pin, uint32_t length)
{
    // The next index is the service's current one plus one, so a change after index 3 saves at 4.
    // A failed query saves nothing and returns its error.
    uint32_t index = 0;
    int64_t result = channel.Kavix_GetRemovePinIndexFromServer(&index);
    return result != 0 ? result : X_SavePinToService(channel, index + 1, pin, length);
}

int64_t X_UpdateLocalPinIndexFromServer(CKavixSocketIns& channel)
{
    // The entry is stored only when both queries succeed; a failure of either leaves the cache as
    // it was.
    PinCache::Entry entry;
    int64_t result = channel.Kavix_GetRemovePinIndexFromServer(&entry.index);
    if (result == 0)
        result = channel.Kavix_GetDeviceArrivalTime(&entry.arrivalTime);
    if (result == 0)
        PinCache::Set(channel.GetSlotID(), entry);
    return result;
}

bool X_CompareLocalIndexAndRemoteIndex(CKavixSocketIns& channel)
{
    PinCache::Entry local = PinCache::Get(channel.GetSlotID());
    uint32_t index = 0;
    uint64_t arrival = 0;
    // A known slot state supplies both values without asking the service; otherwise, either query
    // failing means no match.
    SlotState state;
    ConfigCache::QuerySlotState(channel, &state);
    if (state.known) {
        index = state.pinIndex;
        arrival = state.arrivalTime;
    } else if (channel.Kavix_GetRemovePinIndexFromServer(&index) != 0 ||
               channel.Kavix_GetDeviceArrivalTime(&arrival) != 0) {
        return false;
    }
    // Index 0 means the service holds nothing, so two empty entries never count as a match.
    return index != 0 && index == local.index && arrival == local.arrivalTime;
}

int64_t X_VerifyPin(CKavixSocketIns& channel, const _S_DEV_CONFIG* config, uint32_t userType,
                    const unsigned char* pin, uint32_t length, const SlotState* state)
{
    const uint32_t slot = channel.GetSlotID();
    // The cache is read once up front, and the in-step checks below compare against this copy.
    const PinCache::Entry cached = PinCache::Get(slot);

    // What the service holds: the record S and the token's arrival time T.
    PinRecord stored;
    // A failed fetch leaves an empty record, so index 0 below means nothing is stored.
    if (channel.Kavix_GetPinFromServer(&stored) != 0)
        stored = PinRecord{};
    uint64_t arrival = 0;
    // A failed arrival query is ignored and leaves 0.
    if (state != nullptr && state->known)
        arrival = state->arrivalTime;
    else
        channel.Kavix_GetDeviceArrivalTime(&arrival);

    PinBuffer typed;
    if (pin != nullptr && length != 0) {
        const uint8_t hashedFlag = IsUser(userType) ? OPTION_HASHED_USER_PIN : OPTION_HASHED_SO_PIN;
        // The configuration's option byte decides, per user type, whether the token compares the
        // MD5 digest. With no configuration the PIN goes as typed.
        const bool hashed = config && (config->data[DevConfig::kOptionFlags - 4] & hashedFlag);
        if (hashed) {
            typed.length = ALG_Digest(pin, length, typed.bytes, 0); // MD5, 16 bytes
            if (typed.length != 16) {
                stored.Wipe();
                return KAVIX_ERR_FAILED;
            }
            typed.length = 16;
        } else {
            // Typed PINs are bounded by the record's limit, and an SO PIN also by 16.
            if (length > PinRecord::kMaxPin || (!IsUser(userType) && length > 16)) {
                stored.Wipe();
                return KAVIX_ERR_INVAILDPARAM;
            }
            std::memcpy(typed.bytes, pin, length);
            typed.length = length;
        }
    } else {
        // A silent login: only the user PIN is shared, and only with processes
        // in step with the service or authorised by their parent.
        if (!IsUser(userType) || stored.index == 0) {
            stored.Wipe();
            return KAVIX_ERR_FAILED;
        }
        // Out of step means the cache differs from the service in index or arrival time. In that
        // case only a zero answer from the authorisation query lets the login go on.
        if ((cached.index != stored.index || cached.arrivalTime != arrival) && channel.Kavix_QueryAuthorPid() != 0) {
            stored.Wipe();
            return KAVIX_ERR_FAILED;
        }
        // The stored PIN is already in token form, so it goes to the token without hashing.
        if (!stored.Decode(typed.bytes, &typed.length)) {
            stored.Wipe();
            return KAVIX_ERR_FAILED;
        }
    }
    // The index is kept before the record is wiped, for the cache update below.
    const uint32_t storedIndex = stored.index;
    stored.Wipe();

    int64_t result = channel.Kavix_VerifyPin(config, userType, typed.bytes, typed.length);
    // A wrong PIN counts the tries down: the kept configuration goes. A right
    // one keeps it when the PIN state the token gave matches it.
    unsigned char pinState[4];
    if (result == 0 && IsUser(userType) && channel.LastUserPinState(pinState))
        ConfigCache::KeepAfterLogin(slot, pinState);
    else
        ConfigCache::Forget(slot);
    if (result == 0) {
        if (!IsUser(userType))
            return 0; // the SO PIN is never shared
        // On success the cache follows the service: a different stored index is adopted together
        // with the current arrival time, while the same index leaves the entry alone.
        if (storedIndex != 0 && storedIndex != cached.index)
            PinCache::Set(slot, {storedIndex, arrival});
        else if (storedIndex == 0) {
            // With nothing stored yet, this PIN becomes record 1. It is saved in token form, so a
            // hashed configuration shares the digest, not the typed PIN. The save's result is not
            // checked and the login still succeeds.
            PinCache::Set(slot, {1, arrival});
            X_SavePinToService(channel, 1, typed.bytes, typed.length);
        }
        return 0;
    }
    // Only failures the token reported drop this process's entry, so a wrong PIN ends its silent
    // logins. Transport and other errors leave the entry.
    if ((result & 0xFFFF0000) == KAVIX_ERR_TOKEN_STATUS) {
        PinCache::Remove(slot);
        return MapPinFailure(result);
    }
    return result;
}

// The same in-step test X_RunWithLogin makes, but without the authorisation query.
bool X_LoginInStep(uint32_t slot, const SlotState& state)
{
    if (!state.known || state.pinIndex == 0)
        return false;
    const PinCache::Entry cached = PinCache::Get(slot);
    return cached.index == state.pinIndex && cached.arrivalTime == state.arrivalTime;
}

int64_t X_RunWithLogin(CKavixSocketIns& channel, const _S_DEV_CONFIG* config, const SlotState& state,
                       const std::function<int64_t()>& operation)
{
    // Without a state there is nothing to check locally, so the silent login runs before the
    // operation.
    if (!state.known) {
        int64_t result = X_VerifyPin(channel, config, 2, nullptr, 0);
        return result != 0 ? result : operation();
    }
    // The silent login's own refusals, without a token command: nothing
    // stored, or a process that did not log in for this record on this
    // plug-in and that its parent did not authorise. The token may still be
    // verified by another process; that must not serve this one.
    if (state.pinIndex == 0)
        return KAVIX_ERR_FAILED;
    const PinCache::Entry cached = PinCache::Get(channel.GetSlotID());
    if ((cached.index != state.pinIndex || cached.arrivalTime != state.arrivalTime) &&
        channel.Kavix_QueryAuthorPid() != 0)
        return KAVIX_ERR_FAILED;

    int64_t result = operation();
    // Only status 6982 leads to a new login. Any other result, success included, is returned as it
    // is, and the retry happens at most once.
    if (result != KAVIX_ERR_TOKEN_STATUS + 0x6982)
        return result;
    // The token forgot the verification (log-out, re-plug, a wrong PIN, a
    // restart): log in as before and try once more.
    result = X_VerifyPin(channel, config, 2, nullptr, 0, &state);
    return result != 0 ? result : operation();
}

} // namespace Kavix

using namespace Kavix;

extern "C" ZEL_EXPORT int64_t KavixT_Login(uint32_t slot, uint32_t userType, const unsigned char* pin, uint32_t length)
{
    // A null PIN is allowed only with length 0, which selects the silent login in X_VerifyPin.
    KAVIX_EXPORT_BODY("KavixT_Login", {
        if (pin == nullptr && length != 0)
            return KAVIX_ERR_INVAILDPARAM;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        _S_DEV_CONFIG record{};
        record.ulSize = sizeof(record);
        SlotState state;
        int64_t loaded = Kavix_LoadConfigKept(channel, &record, &state);
        if (loaded != 0)
            return loaded;
        return X_VerifyPin(channel, &record, userType, pin, length, &state);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_LoginEx(uint32_t slot)
{
    // Only the low 16 bits of slot name the slot. The tries left come from the third byte of the
    // user PIN state in the record and go to the PIN pad. After the pad's verification succeeds,
    // this process adopts the service's record so it may log in silently later.
    KAVIX_EXPORT_BODY("KavixT_LoginEx", {
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot & 0xFFFF);
        _S_DEV_CONFIG record{};
        record.ulSize = sizeof(record);
        int64_t loaded = Kavix_LoadConfig(channel, &record);
        if (loaded != 0)
            return loaded;
        const uint8_t tries = *RecordAt(&record, DevConfig::kUserPinState + 2);
        int64_t result = channel.Kavix_VerifyPinEx(tries);
        if (result == KAVIX_ERR_PINPAD_BUSY)
            return KAVIX_ERR_PINPAD_BUSY_LOGIN;
        if (result != 0)
            return result;
        return X_UpdateLocalPinIndexFromServer(channel);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_Logout(uint32_t slot, uint32_t)
{
    // Clears the channel's PIN flags, this process's cache entry and the kept configuration for
    // the slot, then returns 0.
    KAVIX_EXPORT_BODY("KavixT_Logout", {
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        channel.SetPinFlags(0);
        PinCache::Remove(slot);
        ConfigCache::Forget(slot);
        return 0;
    });
}
