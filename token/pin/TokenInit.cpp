// Initialising a token (KavixT_InitToken, and parameter 416 with the PIN the
// service keeps) and clearing its objects (KavixT_ClearToken).
#include "ButtonConfirm.h"
#include "DeviceEvents.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "Login.h"
#include "ObjectCacheHooks.h"
#include "PinBlocks.h"
#include "PinChange.h"
#include "PinRecord.h"
#include "TokenTrace.h"

#include <cstring>

namespace Kavix {

namespace {
constexpr uint32_t kFlagNoSoPin = 0x10000;
constexpr uint8_t kInitConfirmTries = 6;
constexpr uint32_t kLabelSize = 32;
constexpr uint32_t kLabelOffset = 4; // in A311
constexpr uint32_t kDirectorySize = 228;
constexpr uint32_t kUnlockKeySize = 16;
constexpr uint32_t kAllObjectTypes = 3;

// Writes the label: 32 spaces overwritten with at most 32 given bytes.
void WriteLabel(CKavixSocketIns& channel, const unsigned char* label, uint32_t length)
{
    unsigned char field[kLabelSize];
    std::memset(field, ' ', sizeof(field));
    if (label != nullptr && length != 0)
        std::memcpy(field, label, length < kLabelSize ? length : kLabelSize);
    channel.Kavix_UpdateBin(FILE_TOKEN_INFO, kLabelOffset, kLabelSize, field);
}

// With option 0x08 the token initialises only after the unlock key or the
// SO PIN was checked on this connection.
int64_t Authenticate(CKavixSocketIns& channel, const _S_DEV_CONFIG* config, const _S_DEV_INITINFO* info)
{
    const uint8_t options = config->data[DevConfig::kOptionFlags - 4];
    if ((options & OPTION_INIT_NEEDS_KEY) == 0)
        return 0;
    int64_t status;
    if (info->unlockKey != nullptr) {
        const uint8_t reference = (options & OPTION_INIT_KEY_SELECT) ? 1 : 0;
        status = channel.VerifyKey(reference, info->unlockKey, kUnlockKeySize);
    } else {
        if (info->flags & kFlagNoSoPin)
            return 0;
        if (info->soPinLength > kMaxSoPin || (info->soPin == nullptr && info->soPinLength != 0))
            return KAVIX_ERR_INVAILDPARAM;
        status = channel.VerifySoPin(info->soPin, info->soPinLength);
    }
    return status == SW_SUCCESS ? 0 : X_StatusAsError(channel, status);
}

// E0 F0 with the RSA cipher text of the new PIN and a challenge; the token
// may wait for its button. 0 or a system error code.
int64_t Initialise(CKavixSocketIns& channel, const TokenPin& pin)
{
    static const unsigned char kInitialise[4] = {0xE0, 0xF0, 0x00, 0x00};
    const int64_t status = channel.SendPinProtected(kInitialise, pin.bytes, pin.length);
    if (status == SW_WAIT_BUTTON)
        return _PressKeyConfirm(channel.GetSlotID(), channel, CONFIRM_KIND_INIT_TOKEN, kInitConfirmTries);
    if (status == SW_SUCCESS)
        return 0;
    return X_StatusAsError(channel, status);
}

} // namespace

int64_t X_InitToken(uint32_t slot, const _S_DEV_INITINFO* info, bool pinInTokenForm)
{
    if (info == nullptr || info->userPin == nullptr || info->userPinLength == 0 ||
        (info->label == nullptr && info->labelLength != 0))
        return KAVIX_ERR_INVAILDPARAM;
    if (!pinInTokenForm && info->userPinLength > kMaxUserPin)
        return KAVIX_ERR_INVAILDPARAM;

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG config;
    int64_t result = Kavix_LoadFreshConfig(channel, &config);
    if (result != 0)
        return result;

    // The token compares what it stores: the digest when it hashes user PINs.
    TokenPin pin;
    result = X_ToTokenForm(info->userPin, info->userPinLength, !pinInTokenForm && X_HashedPinOption(&config, 2),
                           kMaxUserPin, &pin);
    if (result == 0)
        result = Authenticate(channel, &config, info);
    if (result == 0)
        result = Initialise(channel, pin);
    if (result != 0)
        return result;

    channel.SetPinFlags(0);
    channel.CleanCacheInServer();
    if (info->labelLength > 0)
        WriteLabel(channel, info->label, info->labelLength);
    P11_TOKEN_SetLoadedTypes(slot, 0);
    return X_ShareNewUserPin(channel, pin);
}

int64_t X_InitTokenWithStoredPin(uint32_t slot, const _S_DEV_INITINFO* info)
{
    _S_DEV_INITINFO record{};
    if (info != nullptr)
        record = *info;
    else
        record.size = sizeof(record);

    TokenPin stored;
    {
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        PinRecord saved;
        int64_t result = channel.Kavix_GetPinFromServer(&saved);
        const bool usable = result == 0 && saved.index != 0 && saved.Decode(stored.bytes, &stored.length) &&
                            stored.length != 0;
        saved.Wipe();
        if (result != 0)
            return result;
        if (!usable)
            return KAVIX_ERR_FAILED; // nothing stored to initialise with
    }
    record.userPin = stored.bytes;
    record.userPinLength = stored.length;
    return X_InitToken(slot, &record, true);
}

} // namespace Kavix

using namespace Kavix;

extern "C" ZEL_EXPORT int64_t KavixT_InitToken(uint32_t slot, const _S_DEV_INITINFO* info)
{
    KAVIX_EXPORT_BODY("KavixT_InitToken", { return X_InitToken(slot, info, false); });
}

extern "C" ZEL_EXPORT int64_t KavixT_ClearToken(uint32_t slot, uint32_t resetLabel)
{
    KAVIX_EXPORT_BODY("KavixT_ClearToken", {
        {
            CKavixSocketIns channel;
            CSlotAutoConnectAndLock scope(channel, slot);
            _S_DEV_CONFIG config;
            int64_t loaded = Kavix_LoadFreshConfig(channel, &config);
            if (loaded != 0)
                KAVIX_THROW(loaded, "KavixT_ClearToken");
            // A zeroed directory: every object is gone and the next creation
            // lays out a fresh one.
            const unsigned char zeros[kDirectorySize] = {};
            channel.Kavix_UpdateBin(FILE_DIRECTORY, 0, kDirectorySize, zeros);
            if (resetLabel != 0)
                WriteLabel(channel, nullptr, 0);
        }
        // This process's cached objects of the slot are gone too; other
        // processes learn it from the event.
        P11_TOKEN_CleanCache(slot, kAllObjectTypes);
        _KAVIX_EVENT_INFO event{};
        event.type = EVENT_CERTIFICATES_REMOVED;
        event.slotId = slot;
        KavixT_AppendEventInfo(0, &event);
        return 0;
    });
}
