// RSA operations with the token's key pairs: encryption, decryption, signing
// a given hash, signing a message hashed on the token (with the button or
// with the transaction shown on the display) and verification.
#include "ButtonConfirm.h"
#include "DeviceConfig.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "TokenTrace.h"
#include "KeyCryptoCommands.h"
#include "Login.h"

#include <cstring>

using namespace Kavix;

namespace {

constexpr uint32_t kRsaBlock = 256;    // the largest RSA block (2048 bits)
// PKCS#1 v1.5 padding needs at least 11 bytes, so the limit is 256 − 11 = 245.
constexpr uint32_t kMaxRsaPlain = 245; // PKCS#1 v1.5 room of a 2048-bit block

// The signing data record handed to the PIN pad library for the signing shown
// on the display.
struct SignDisplayRecord {
    // The field offsets are 0, 4, 8, 16, 24, 32, 40 and 48, with padding after displayMode,
    // reserved32 and extraLength. This gives 56 bytes only where pointers are 8 bytes, as the
    // static_assert requires.
    uint32_t magic;         // 900000
    uint32_t param23;       // device parameter 23
    uint32_t displayMode;   // 1
    const char* text;       // empty
    uint32_t reserved32;
    uint64_t reserved64;
    uint32_t extraLength;
    const unsigned char* extra;
};
static_assert(sizeof(SignDisplayRecord) == 56, "signing data record layout");

// Failures here are thrown rather than returned, through KAVIX_THROW and RunOrThrow. The size
// query always answers 256, the largest block, whatever the key size.
int64_t RsaEncrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length, unsigned char* out,
                   uint32_t* outLength)
{
    if ((data == nullptr && length != 0) || outLength == nullptr || length > kMaxRsaPlain)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    if (out == nullptr) {
        *outLength = kRsaBlock;
        return 0;
    }
    KeyCommand encrypt({0xE0, 0x2A, 0x86, 0x80});
    // A zero byte precedes the data, so Lc is length + 1. It is computed in 64 bits, although
    // length is at most 245 here.
    encrypt.Lc(uint64_t(length) + 1).Byte(0x00).Bytes(data, length);

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    const KeyCommand setUp({0xE0, 0x22, 0x81, 0xB8, 0x03, uint8_t(keySlot), 0x00, 0x00});
    channel.RunOrThrow(setUp.Data(), setUp.Size(), "KavixT_RsaEncrypt");
    channel.RunOrThrow(encrypt.Data(), encrypt.Size(), "KavixT_RsaEncrypt");
    int64_t result = CopyReply(channel, out, outLength);
    if (result != 0)
        KAVIX_THROW(result, "KavixT_RsaEncrypt");
    return 0;
}

// Input up to 128 bytes uses the one-byte Lc and longer input the three-byte form; for example, a
// 1024-bit block uses Lc1 and a 2048-bit block uses Lc3. The two commands run inside
// X_RunWithLogin, so they can be retried after a login.
int64_t RsaDecrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length, unsigned char* out,
                   uint32_t* outLength)
{
    if (data == nullptr || outLength == nullptr || length > kRsaBlock)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    if (out == nullptr) {
        *outLength = kRsaBlock;
        return 0;
    }
    KeyCommand decrypt({0xE0, 0x2A, 0x80, 0x86});
    if (length <= 128)
        decrypt.Lc1(length);
    else
        decrypt.Lc3(length);
    decrypt.Bytes(data, length);

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG config;
    SlotState state;
    int64_t result = LoadConfigFor(channel, &config, &state);
    if (result == 0)
        result = X_RunWithLogin(channel, &config, state, [&]() -> int64_t {
            int64_t sent =
                SendKeyCommand(channel, KeyCommand({0xE0, 0x22, 0x41, 0xB8, 0x03, uint8_t(keySlot), 0x00, 0x00}));
            if (sent == 0)
                sent = SendKeyCommand(channel, decrypt);
            return UnexpectedWait(sent);
        });
    // Any failure, including a config load failure, drops the slot's cached config, so the next
    // call reloads it from the token.
    if (result != 0) {
        ConfigCache::Forget(slot);
        return result;
    }
    // The reply is still read under the slot lock held by scope, after the login wrapper has
    // returned.
    return CopyReply(channel, out, outLength);
}

// The flow is: load a fresh config, set display mode 1, read one byte of parameter 23, send the
// show command, have X_ButtonSign_KESL handle the confirmation with the record, then fetch the
// signature with a final command. A failure at any step returns at once.
int64_t RsaSignHPD2G(uint32_t slot, uint32_t keySlot, uint32_t flags, const unsigned char* data, uint32_t length,
                     const unsigned char* extra, uint32_t extraLength, unsigned char* out, uint32_t* outLength)
{
    if ((data == nullptr && length != 0) || (extra == nullptr && extraLength != 0) || outLength == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    KeyCommand show({0xE0, 0x22, 0x41, 0xE6});
    // The body is key slot, hash code, a zero byte, data, then extra, so Lc = length + extraLength
    // + 3. The sum is computed in 64 bits, and HASH_SM3 is cleared from the flags before
    // RsaHashCode.
    show.Lc(uint64_t(length) + extraLength + 3)
        .Byte(uint8_t(keySlot))
        .Byte(RsaHashCode(flags & ~HASH_SM3))
        .Byte(0x00)
        .Bytes(data, length)
        .Bytes(extra, extraLength);

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG config;
    int64_t result = Kavix_LoadFreshConfig(channel, &config);
    if (result != 0)
        return result;
    // Tokens without extended signing refuse HASH_EXTENDED before anything is shown.
    if (!ExtendedSigning(config) && (flags & HASH_EXTENDED))
        return KAVIX_ERR_NOTSUPPORTED;

    result = SetDisplayMode(channel, 1);
    if (result != 0)
        return result;
    static const unsigned char readParam23[] = {0xF0, 0xFD, 0x00, 0x00, 0x02};
    result = channel.Run(readParam23, sizeof(readParam23));
    if (result != 0)
        return result;
    unsigned char param23 = 0;
    if (!channel.GetData(&param23, 1))
        return KAVIX_ERR_INVAILDDATA;

    static const char kEmpty[] = "";
    SignDisplayRecord record{};
    record.magic = 900000;
    record.param23 = param23;
    record.displayMode = 1;
    record.text = kEmpty;
    record.extraLength = extraLength;
    record.extra = extra;

    result = SendKeyCommand(channel, show);
    // Only the wait-for-button status continues. A plain success here is unexpected and is
    // reported as the token status combined with 0x9000.
    if (result != kWaitsForButton)
        return result != 0 ? result : int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9000);
    // The display variant passed to X_ButtonSign_KESL is 1 only when the config record starts with
    // those four bytes.
    const bool variant = std::memcmp(RecordAt(&config, DevConfig::kDisplayVariant), "9365", 4) == 0;
    result = X_ButtonSign_KESL(slot, channel, &record, sizeof(record), variant ? 1 : 0);
    if (result != 0)
        return result;
    result = SendKeyCommand(channel, KeyCommand({0xE0, 0x2A, 0xEE, 0x9A, 0x00}));
    if (result != 0)
        return UnexpectedWait(result);
    return CopyReply(channel, out, outLength);
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_RsaEncrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data,
                                                uint32_t length, unsigned char* out, uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_RsaEncrypt", { return RsaEncrypt(slot, keySlot, data, length, out, outLength); });
}

extern "C" ZEL_EXPORT int64_t KavixT_RsaDecrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data,
                                                uint32_t length, unsigned char* out, uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_RsaDecrypt", { return RsaDecrypt(slot, keySlot, data, length, out, outLength); });
}

extern "C" ZEL_EXPORT int64_t KavixT_RsaSign(uint32_t slot, uint32_t keySlot, uint32_t flags,
                                             const unsigned char* hash, uint32_t length, unsigned char* out,
                                             uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_RsaSign", {
        return SignGivenHash(slot, keySlot, flags, RsaSignAlgorithm(flags), hash, length, out, outLength, kRsaBlock);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_RsaSign_Crucial(uint32_t slot, uint32_t keySlot, uint32_t flags,
                                                     const unsigned char* message, uint32_t length,
                                                     unsigned char* out, uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_RsaSign_Crucial", {
        return SignMessage(slot, keySlot, flags, HASH_EXTENDED, RsaHashingAlgorithm(flags), 1, message, length, out,
                           outLength);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_RsaSign_HPD2G(uint32_t slot, uint32_t keySlot, uint32_t flags,
                                                   const unsigned char* data, uint32_t length,
                                                   const unsigned char* extra, uint32_t extraLength,
                                                   unsigned char* out, uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_RsaSign_HPD2G", {
        return RsaSignHPD2G(slot, keySlot, flags, data, length, extra, extraLength, out, outLength);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_RsaVerify(uint32_t slot, uint32_t keySlot, uint32_t flags,
                                               const unsigned char* signature, uint32_t signatureLength,
                                               unsigned char* hash, uint32_t* hashLength)
{
    KAVIX_EXPORT_BODY("KavixT_RsaVerify",
                      { return VerifyExport(slot, keySlot, flags, signature, signatureLength, hash, hashLength); });
}
