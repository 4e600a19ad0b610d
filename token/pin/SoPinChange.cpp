// The administrator's commands on PINs: changing the SO PIN (triple DES
// under the old SO PIN with a retail MAC over a challenge) and resetting the
// user PIN with the SO PIN (KavixT_ReloadPin).
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "Login.h"
#include "PinBlocks.h"
#include "PinChange.h"
#include "TokenTrace.h"

#include <cstring>

namespace Kavix {

namespace {
constexpr uint32_t kSoChangeChallenge = 4;
constexpr uint32_t kReloadChallenge = 8;
// Mask the reload command puts over the new user PIN's block.
const unsigned char kReloadMask[16] = {0x5E, 0x17, 0xA2, 0xC9, 0x04, 0x7B, 0x3D, 0xF6,
                                       0x5E, 0x17, 0xA2, 0xC9, 0x04, 0x7B, 0x3D, 0xF6};
} // namespace

int64_t CKavixSocketIns::Kavix_ChangeSoPin(const unsigned char* oldPin, uint32_t oldLength,
                                           const unsigned char* newPin, uint32_t newLength)
{
    if (oldLength > kPinBlockSize || newLength > kPinBlockSize || (oldPin == nullptr && oldLength != 0) ||
        (newPin == nullptr && newLength != 0))
        return KAVIX_ERR_INVAILDPARAM;
    unsigned char challenge[kSoChangeChallenge];
    int64_t status = GetChallenge(kSoChangeChallenge, challenge);
    if (status != SW_SUCCESS)
        return status;

    WipedBytes<kPinBlockSize> key;
    PadPinBlock(oldPin, oldLength, kSoPinPad, key.bytes);

    // 10, the new SO PIN's block, 80 and padding: 24 bytes under the old block.
    WipedBytes<24> plain;
    plain.bytes[0] = 0x10;
    PadPinBlock(newPin, newLength, kSoPinPad, plain.bytes + 1);
    plain.bytes[17] = 0x80;
    if (!TripleDesEcb(plain.bytes, 24, key.bytes))
        return KAVIX_ERR_FAILED;

    unsigned char command[5 + 24 + 4] = {0x84, 0xD4, 0x01, 0x01, 0x1C};
    std::memcpy(command + 5, plain.bytes, 24);

    // MAC over the header (its first 4 bytes XORed with the challenge), the
    // cipher text and 80 00 00.
    unsigned char macInput[32] = {};
    std::memcpy(macInput, command, 5 + 24);
    for (uint32_t i = 0; i < kSoChangeChallenge; ++i)
        macInput[i] ^= challenge[i];
    macInput[29] = 0x80;
    unsigned char mac[8];
    if (!RetailMac(macInput, sizeof(macInput), key.bytes, mac))
        return KAVIX_ERR_FAILED;
    std::memcpy(command + 5 + 24, mac, 4);
    return Execute(command, sizeof(command));
}

namespace {

int64_t ReloadPin(uint32_t slot, const unsigned char* soPin, uint32_t soLength, const unsigned char* newPin,
                  uint32_t newLength)
{
    if ((soPin == nullptr && soLength != 0) || newPin == nullptr || newLength == 0)
        return KAVIX_ERR_INVAILDPARAM;

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG config;
    int64_t loaded = Kavix_LoadFreshConfig(channel, &config);
    if (loaded != 0)
        return loaded;

    // Both go into 16-byte blocks: longer PINs are refused, not cut.
    TokenPin so, user;
    int64_t result = X_ToTokenForm(soPin, soLength, X_HashedPinOption(&config, kUserTypeSo), kMaxSoPin, &so);
    if (result == 0)
        result = X_ToTokenForm(newPin, newLength, X_HashedPinOption(&config, 2), kPinBlockSize, &user);
    if (result != 0)
        return result;

    unsigned char challenge[kReloadChallenge];
    int64_t status = channel.GetChallenge(kReloadChallenge, challenge);
    if (status != SW_SUCCESS)
        KAVIX_THROW(X_StatusAsError(channel, status), "Kavix_ReloadPin");

    WipedBytes<kPinBlockSize> key;
    PadPinBlock(so.bytes, so.length, kSoPinPad, key.bytes);
    unsigned char command[5 + 4 + 16] = {0x80, 0x5E, 0x00, 0x00, 0x14};
    unsigned char* block = command + 9;
    PadPinBlock(user.bytes, user.length, kUserPinPad, block);
    for (uint32_t i = 0; i < kPinBlockSize; ++i)
        block[i] ^= challenge[i % kReloadChallenge] ^ kReloadMask[i];

    WipedBytes<8> cryptogram;
    std::memcpy(cryptogram.bytes, challenge, 8);
    if (!TripleDesEcb(cryptogram.bytes, 8, key.bytes)) {
        ZEL::API::memzero(command, sizeof(command));
        KAVIX_THROW(KAVIX_ERR_FAILED, "Kavix_ReloadPin");
    }
    std::memcpy(command + 5, cryptogram.bytes, 4);
    status = channel.Execute(command, sizeof(command));
    ZEL::API::memzero(command, sizeof(command));
    if (status != SW_SUCCESS)
        KAVIX_THROW(X_StatusAsError(channel, status), "Kavix_ReloadPin");

    // Silent logins must not replay the PIN the token no longer has.
    int64_t shared = X_ShareNewUserPin(channel, user);
    int64_t cleared = X_ClearPinMustChange(channel, &config);
    return shared != 0 ? shared : cleared;
}

} // namespace

} // namespace Kavix

using namespace Kavix;

extern "C" ZEL_EXPORT int64_t KavixT_ReloadPin(uint32_t slot, const unsigned char* soPin, uint32_t soLength,
                                               const unsigned char* newPin, uint32_t newLength)
{
    KAVIX_EXPORT_BODY("KavixT_ReloadPin", { return ReloadPin(slot, soPin, soLength, newPin, newLength); });
}
