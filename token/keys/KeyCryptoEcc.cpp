// Elliptic-curve (SM2) operations with the token's key pairs: signing a
// given digest, signing a message hashed on the token, verification,
// encryption and decryption.
#include "ButtonConfirm.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "TokenTrace.h"
#include "KeyCryptoCommands.h"

using namespace Kavix;

namespace {

// Passed to SignGivenHash as the signature length the ECC export expects back, so the size is
// fixed no matter what the digest length is.
constexpr uint32_t kSignatureLength = 64;  // r || s
// The count is 1 + 32 + 32 for the uncompressed point plus 32 for the SM3 value, which gives 97,
// so ciphertext is always plaintext plus 97 bytes.
constexpr uint32_t kCipherOverhead = 97;   // C1 (04 X Y) and C3 (the SM3 value)

// A null out pointer is a size query: it returns length + 97 (for example 16 bytes give 113)
// without opening a connection. Otherwise three commands run in order on one locked connection,
// and the first nonzero status skips the rest and goes through UnexpectedWait.
int64_t EccEncrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length, unsigned char* out,
                   uint32_t* outLength)
{
    // A null data pointer is accepted only together with a zero length, so empty plaintext can be
    // encrypted.
    if ((data == nullptr && length != 0) || outLength == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    KeyCommand encrypt({0xE0, 0x2A, 0x86, 0x80});
    // The length is widened to 64 bits so that adding the leading 0x00 byte cannot wrap when
    // length is 0xFFFFFFFF.
    encrypt.Lc3(uint64_t(length) + 1).Byte(0x00).Bytes(data, length);
    if (out == nullptr) {
        *outLength = length + kCipherOverhead;
        return 0;
    }

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    int64_t result = SendKeyCommand(channel, KeyCommand({0xE0, 0xB4, 0x01, uint8_t(keySlot), 0x02, 0x20, 0x00}));
    if (result == 0)
        result = SendKeyCommand(channel, KeyCommand({0xE0, 0x22, 0x81, 0xB8, 0x03, uint8_t(keySlot), 0x00, 0x00}));
    if (result == 0)
        result = SendKeyCommand(channel, encrypt);
    if (result != 0)
        return UnexpectedWait(result);
    // The reply is copied into out with kReplyBufferSize as the bound passed to CopyReply, and
    // *outLength is updated there.
    return CopyReply(channel, out, outLength, CKavixSocketIns::kReplyBufferSize);
}

// Unlike encryption, data must be non-null even when length is zero. The size query subtracts the
// 97-byte overhead and clamps it at zero: 113 bytes give 16, and 50 bytes give 0.
int64_t EccDecrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length, unsigned char* out,
                   uint32_t* outLength)
{
    if (data == nullptr || outLength == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    KeyCommand decrypt({0xE0, 0x2A, 0x80, 0x86});
    decrypt.Lc3(length).Bytes(data, length);
    if (out == nullptr) {
        *outLength = length > kCipherOverhead ? length - kCipherOverhead : 0;
        return 0;
    }

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    // Two commands run in order, and the decryption command is sent only if the set-up returned 0.
    int64_t result =
        SendKeyCommand(channel, KeyCommand({0xE0, 0x22, 0x41, 0xB8, 0x03, uint8_t(keySlot), 0x00, 0x00}));
    if (result == 0)
        result = SendKeyCommand(channel, decrypt);
    if (result != 0)
        return UnexpectedWait(result);
    return CopyReply(channel, out, outLength, CKavixSocketIns::kReplyBufferSize);
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_EccSign(uint32_t slot, uint32_t keySlot, uint32_t flags,
                                             const unsigned char* hash, uint32_t length, unsigned char* out,
                                             uint32_t* outLength)
{
    // The fixed algorithm byte 0x06 and the 64-byte signature length set this apart from
    // KavixT_RsaSign, which shares SignGivenHash.
    KAVIX_EXPORT_BODY("KavixT_EccSign", {
        return SignGivenHash(slot, keySlot, flags, 0x06, hash, length, out, outLength, kSignatureLength);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_EccSignEx(uint32_t slot, uint32_t keySlot, uint32_t flags,
                                               const unsigned char* message, uint32_t length, unsigned char* out,
                                               uint32_t* outLength)
{
    // A null message always gets display mode 1. The hashing algorithm comes from the flags
    // through EccHashingAlgorithm, and HASH_MD5 is passed as the SignMessage argument where the
    // RSA path passes HASH_EXTENDED.
    KAVIX_EXPORT_BODY("KavixT_EccSignEx", {
        // GBK text is shown as text on the display (mode 0), anything else as data.
        const uint8_t displayMode = message != nullptr && isGBK(message, length) ? 0 : 1;
        return SignMessage(slot, keySlot, flags, HASH_MD5, EccHashingAlgorithm(flags), displayMode, message, length,
                           out, outLength);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_EccVerify(uint32_t slot, uint32_t keySlot, uint32_t flags,
                                               const unsigned char* signature, uint32_t signatureLength,
                                               unsigned char* hash, uint32_t* hashLength)
{
    // This shares VerifyExport with KavixT_RsaVerify, and the flags and key slot are passed
    // through unchanged.
    KAVIX_EXPORT_BODY("KavixT_EccVerify",
                      { return VerifyExport(slot, keySlot, flags, signature, signatureLength, hash, hashLength); });
}

extern "C" ZEL_EXPORT int64_t KavixT_EccEncrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data,
                                                uint32_t length, unsigned char* out, uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_EccEncrypt", { return EccEncrypt(slot, keySlot, data, length, out, outLength); });
}

extern "C" ZEL_EXPORT int64_t KavixT_EccDecrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data,
                                                uint32_t length, unsigned char* out, uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_EccDecrypt", { return EccDecrypt(slot, keySlot, data, length, out, outLength); });
}
