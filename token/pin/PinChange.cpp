// Changing and setting a PIN: KavixT_ChangePin and KavixT_SetPin, the user
// PIN change on the token (RSA-protected, confirmed on the token's button),
// and the steps every secret-changing export ends with.
#include "PinChange.h"

#include "ButtonConfirm.h"
#include "ByteOrder.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "Login.h"
#include "PinBlocks.h"
#include "PinStrength.h"
#include "TokenTrace.h"

#include <cstring>

namespace Kavix {

namespace {
// Lengths a caller may hand in at all; the token-form limits come later.
constexpr uint32_t kMaxGivenPin = 255;
} // namespace

// Wipes the whole 32-byte buffer, not just the first length bytes.
TokenPin::~TokenPin() { ZEL::API::memzero(bytes, sizeof(bytes)); }

// A null configuration means no digest.
bool X_HashedPinOption(const _S_DEV_CONFIG* config, uint32_t userType)
{
    const uint8_t flag = userType == kUserTypeSo ? OPTION_HASHED_SO_PIN : OPTION_HASHED_USER_PIN;
    return config != nullptr && (config->data[DevConfig::kOptionFlags - 4] & flag) != 0;
}

// Hashed PINs become 16 digest bytes whatever their length, even 0, and need a maxLength of at
// least 16. Plain PINs must fit both maxLength and the 32-byte buffer. Example: a 20-byte SO PIN
// is refused plain (limit 16) but accepted hashed.
int64_t X_ToTokenForm(const unsigned char* pin, uint32_t length, bool hashed, uint32_t maxLength, TokenPin* out)
{
    if (pin == nullptr && length != 0)
        return KAVIX_ERR_INVAILDPARAM;
    if (hashed) {
        // The digest lands in a 64-byte wiped scratch buffer, and only its first 16 bytes are
        // copied out.
        WipedBytes<64> digest;
        if (ALG_Digest(pin, length, digest.bytes, 0) != 16)
            return KAVIX_ERR_FAILED;
        if (maxLength < 16)
            return KAVIX_ERR_INVAILDPARAM;
        std::memcpy(out->bytes, digest.bytes, 16);
        out->length = 16;
        return 0;
    }
    if (length > maxLength || length > sizeof(out->bytes))
        return KAVIX_ERR_INVAILDPARAM;
    if (length != 0)
        std::memcpy(out->bytes, pin, length);
    out->length = length;
    return 0;
}

// Reads the flags little-endian from the record, and writes nothing when the must-change bit is
// clear. Otherwise the token file gets the cleared value at the flags' offset within the token
// info. The record's copy is then updated so the loaded configuration matches the token.
int64_t X_ClearPinMustChange(CKavixSocketIns& channel, _S_DEV_CONFIG* config)
{
    unsigned char* stored = RecordAt(config, DevConfig::kTokenFlags);
    uint32_t flags = ZEL::Helper::LittleEndian::UInt32FromBytes(stored);
    if ((flags & kFlagPinMustChange) == 0)
        return 0;
    unsigned char bytes[4];
    ZEL::Helper::LittleEndian::UInt32ToBytes(flags & ~kFlagPinMustChange, bytes);
    channel.Kavix_UpdateBin(FILE_TOKEN_INFO, DevConfig::kTokenFlags - DevConfig::kTokenInfo, 4, bytes);
    std::memcpy(stored, bytes, 4);
    return 0;
}

// The local cache is updated only after the service has saved the new record, so a failed save
// leaves this process's old entry.
int64_t X_ShareNewUserPin(CKavixSocketIns& channel, const TokenPin& pin)
{
    int64_t result = X_UpdatePinToService(channel, pin.bytes, pin.length);
    if (result == 0)
        result = X_UpdateLocalPinIndexFromServer(channel);
    return result;
}

// Sends the ISO 7816 GET CHALLENGE command for size bytes. A non-success status word is returned
// as it is, and a failed data fetch becomes the invalid-data error.
int64_t CKavixSocketIns::GetChallenge(uint8_t size, unsigned char* out)
{
    const unsigned char command[] = {0x00, 0x84, 0x00, 0x00, size};
    int64_t status = Execute(command, sizeof(command));
    if (status != SW_SUCCESS)
        return status;
    return GetData(out, size) ? int64_t(SW_SUCCESS) : int64_t(KAVIX_ERR_INVAILDDATA);
}

int64_t CKavixSocketIns::Kavix_ChangeUserPin(const unsigned char* oldPin, uint32_t oldLength,
                                             const unsigned char* newPin, uint32_t newLength, uint32_t confirmKind)
{
    // A null old PIN is allowed only with length 0. The new PIN must be present, though an empty
    // one passes here.
    if (oldLength > kMaxUserPin || newLength > kMaxUserPin || (oldPin == nullptr && oldLength != 0) ||
        newPin == nullptr)
        return KAVIX_ERR_INVAILDPARAM;
    // The tries left are read first and passed on with the protected command.
    uint8_t tries = 0;
    int64_t result = ReadUserPinTries(&tries);
    if (result != 0)
        return result;

    // Old PIN, 00, new PIN; RSA_PubkeyEnc appends the challenge.
    WipedBytes<2 * kMaxUserPin + 1> plain;
    // The buffer starts zeroed, so the byte between the two PINs is the 00 separator. For a 6-byte
    // old PIN and an 8-byte new PIN, the plain text is 15 bytes.
    if (oldLength != 0)
        std::memcpy(plain.bytes, oldPin, oldLength);
    std::memcpy(plain.bytes + oldLength + 1, newPin, newLength);
    // The token compares the old PIN only once the user confirms the change.
    static const unsigned char kChangePin[4] = {0x84, 0x24, 0x00, 0x00};
    return SendProtectedPinCommand(kChangePin, plain.bytes, oldLength + 1 + newLength, confirmKind, tries);
}

// A status word becomes the channel's error number; codes stay as they are.
int64_t X_StatusAsError(CKavixSocketIns& channel, int64_t status)
{
    if (status > 0 && status <= 0xFFFF)
        return KAVIX_ERR_TOKEN_STATUS + status;
    if (status < 0)
        return channel.GetErrNo() != 0 ? channel.GetErrNo() : KAVIX_ERR_FAILED;
    return status;
}

namespace {

// Argument checks come first, then the strength and sameness checks, all before any token traffic.
// A weak PIN and an unchanged one both give the generic failure.
int64_t ChangeOrSet(bool set, uint32_t slot, uint32_t userType, const unsigned char* oldPin, uint32_t oldLength,
                    const unsigned char* newPin, uint32_t newLength)
{
    if ((oldPin == nullptr && oldLength != 0) || newPin == nullptr || newLength == 0 || oldLength > kMaxGivenPin ||
        newLength > kMaxGivenPin)
        return KAVIX_ERR_INVAILDPARAM;
    if (CPinStrength::Refuses(CPinStrength::GetStrength(reinterpret_cast<const char*>(newPin), newLength)))
        return KAVIX_ERR_FAILED;
    // The comparison is on the given bytes, before any hashing; newLength is nonzero here, so
    // oldPin is not null.
    if (oldLength == newLength && std::memcmp(oldPin, newPin, newLength) == 0)
        return KAVIX_ERR_FAILED;

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG config;
    // The fresh configuration decides whether PINs are hashed and, for the user, holds the
    // must-change flag cleared at the end.
    int64_t loaded = Kavix_LoadFreshConfig(channel, &config);
    if (loaded != 0)
        return loaded;

    const bool so = userType == kUserTypeSo;
    const bool hashed = X_HashedPinOption(&config, userType);
    const uint32_t limit = so ? kMaxSoPin : kMaxUserPin;
    TokenPin oldForm, newForm;
    int64_t result = X_ToTokenForm(oldPin, oldLength, hashed, limit, &oldForm);
    if (result == 0)
        result = X_ToTokenForm(newPin, newLength, hashed, limit, &newForm);
    if (result != 0)
        return result;

    if (so) {
        // The SO PIN is never shared: the user's record stays as it is.
        int64_t status = channel.Kavix_ChangeSoPin(oldForm.bytes, oldForm.length, newForm.bytes, newForm.length);
        if (status == SW_SUCCESS)
            return 0;
        // SO failures are mapped to PIN errors; a set throws them, while a change returns them.
        int64_t error = MapPinFailure(X_StatusAsError(channel, status));
        if (set)
            KAVIX_THROW(error, "Kavix_SetPin");
        return error;
    }

    // For the user PIN, set and change differ only in the confirmation kind shown on the token.
    int64_t status = channel.Kavix_ChangeUserPin(oldForm.bytes, oldForm.length, newForm.bytes, newForm.length,
                                                 set ? CONFIRM_KIND_SET_PIN : CONFIRM_KIND_CHANGE_PIN);
    if (status != SW_SUCCESS)
        return MapPinFailure(X_StatusAsError(channel, status));
    // Both closing steps run even when sharing fails. The sharing error takes precedence;
    // otherwise the flag step's result is returned.
    int64_t shared = X_ShareNewUserPin(channel, newForm);
    int64_t cleared = X_ClearPinMustChange(channel, &config);
    return shared != 0 ? shared : cleared;
}

} // namespace

} // namespace Kavix

using namespace Kavix;

// Changes a PIN; for the SO, failures are returned rather than thrown.
extern "C" ZEL_EXPORT int64_t KavixT_ChangePin(uint32_t slot, uint32_t userType, const unsigned char* oldPin,
                                               uint32_t oldLength, const unsigned char* newPin, uint32_t newLength)
{
    KAVIX_EXPORT_BODY("KavixT_ChangePin",
                      { return ChangeOrSet(false, slot, userType, oldPin, oldLength, newPin, newLength); });
}

// Like KavixT_ChangePin, but the token's confirmation shows a PIN set, and SO failures are thrown.
extern "C" ZEL_EXPORT int64_t KavixT_SetPin(uint32_t slot, uint32_t userType, const unsigned char* oldPin,
                                            uint32_t oldLength, const unsigned char* newPin, uint32_t newLength)
{
    KAVIX_EXPORT_BODY("KavixT_SetPin",
                      { return ChangeOrSet(true, slot, userType, oldPin, oldLength, newPin, newLength); });
}
