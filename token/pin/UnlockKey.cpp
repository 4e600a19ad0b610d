// The unlock key: writing it to the token under the transport key
// (parameter 121) and unlocking the user PIN with it (parameter 122), which
// puts the factory PIN back with all its tries.
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "PinBlocks.h"
#include "PinChange.h"
#include "TokenTrace.h"

#include <cstring>

namespace Kavix {

namespace {
constexpr uint32_t kChallengeSize = 8;
constexpr uint32_t kHeaderSize = 7;
constexpr uint32_t kMaxUnlockKey = 1024;
// Seed of the transport key; the key itself is its MD5 digest, made when needed.
constexpr char kTransportSeed[] = "MPHVX unlock-key transport, version 1";

// The given key: a 4-byte length in host order, then the bytes.
void GivenKey(const unsigned char* data, const unsigned char** key, uint32_t* length)
{
    std::memcpy(length, data, 4);
    if (*length == 0 || *length > kMaxUnlockKey)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    *key = data + 4;
}

// The plain text (secret and its CRC-16, the first 8 bytes XORed with the
// challenge) under triple DES CBC, then the MAC over the header, that cipher
// text and 80; the first 8 MAC input bytes carry the challenge too when the
// token's MAC switch is on. Sends header, cipher text and 4 MAC bytes.
int64_t SendProtected(CKavixSocketIns& channel, const unsigned char header[kHeaderSize], const unsigned char* secret,
                      uint32_t secretLength, const unsigned char key[16], bool macWithChallenge, const char* name)
{
    unsigned char challenge[kChallengeSize];
    int64_t status = channel.GetChallenge(kChallengeSize, challenge);
    if (status != SW_SUCCESS)
        KAVIX_THROW(X_StatusAsError(channel, status), name);

    WipedBytes<32> plain;
    std::memcpy(plain.bytes, secret, secretLength);
    CKavixSocketIns::CalcCRC16(secret, secretLength, plain.bytes + secretLength);
    for (uint32_t i = 0; i < kChallengeSize; ++i)
        plain.bytes[i] ^= challenge[i];
    const uint32_t cipherLength = TripleDesCbcPadded(plain.bytes, secretLength + 2, key);
    // The command has room for 24 encrypted bytes (a 16-byte digest and its CRC).
    if (cipherLength == 0 || cipherLength > 24)
        KAVIX_THROW(KAVIX_ERR_FAILED, name);

    unsigned char macInput[40] = {};
    std::memcpy(macInput, header, kHeaderSize);
    std::memcpy(macInput + kHeaderSize, plain.bytes, cipherLength);
    macInput[kHeaderSize + cipherLength] = 0x80;
    if (macWithChallenge)
        for (uint32_t i = 0; i < kChallengeSize; ++i)
            macInput[i] ^= challenge[i];
    unsigned char mac[4];
    if (!CbcMac4(macInput, kHeaderSize + cipherLength + 1, key, mac))
        KAVIX_THROW(KAVIX_ERR_FAILED, name);

    unsigned char command[kHeaderSize + 24 + 4];
    std::memcpy(command, header, kHeaderSize);
    std::memcpy(command + kHeaderSize, plain.bytes, cipherLength);
    std::memcpy(command + kHeaderSize + cipherLength, mac, 4);
    status = channel.Execute(command, kHeaderSize + cipherLength + 4);
    if (status != SW_SUCCESS)
        KAVIX_THROW(X_StatusAsError(channel, status), name);
    return 0;
}

} // namespace

void X_UnlockTransportKey(unsigned char key[16])
{
    WipedBytes<64> digest;
    ALG_Digest(reinterpret_cast<const unsigned char*>(kTransportSeed), sizeof(kTransportSeed) - 1, digest.bytes, 0);
    std::memcpy(key, digest.bytes, 16);
}

int64_t X_WriteUnlockKey(CKavixSocketIns& channel, _S_DEV_CONFIG* config, const unsigned char* data)
{
    const unsigned char* given = nullptr;
    uint32_t length = 0;
    GivenKey(data, &given, &length);

    static const unsigned char state[] = {0x10, 0xF6, 0x01, 0x11, 0x04};
    channel.RunOrThrow(state, sizeof(state), "Kavix_WriteUnlockKey");

    WipedBytes<64> digest;
    if (ALG_Digest(given, length, digest.bytes, 0) != 16)
        KAVIX_THROW(KAVIX_ERR_FAILED, "Kavix_WriteUnlockKey");
    WipedBytes<16> transport;
    X_UnlockTransportKey(transport.bytes);
    static const unsigned char header[kHeaderSize] = {0x84, 0xD4, 0x11, 0x01, 0x00, 0x00, 0x1C};
    return SendProtected(channel, header, digest.bytes, 16, transport.bytes,
                         *RecordAt(config, DevConfig::kUnlockMacSwitch) != 0, "Kavix_WriteUnlockKey");
}

int64_t X_UnlockWithKey(CKavixSocketIns& channel, _S_DEV_CONFIG* config, const unsigned char* data)
{
    const unsigned char* given = nullptr;
    uint32_t length = 0;
    GivenKey(data, &given, &length);

    WipedBytes<64> key;
    if (ALG_Digest(given, length, key.bytes, 0) != 16)
        KAVIX_THROW(KAVIX_ERR_FAILED, "Kavix_Unlock");
    static const unsigned char header[kHeaderSize] = {0x84, 0xD4, 0x10, 0x00, 0x00, 0x00, 0x14};
    SendProtected(channel, header, reinterpret_cast<const unsigned char*>(kFactoryPin), sizeof(kFactoryPin) - 1,
                  key.bytes, *RecordAt(config, DevConfig::kUnlockMacSwitch) != 0, "Kavix_Unlock");

    // The token has the factory PIN again: silent logins must use it, not
    // the PIN that locked it.
    TokenPin factory;
    int64_t result = X_ToTokenForm(reinterpret_cast<const unsigned char*>(kFactoryPin), sizeof(kFactoryPin) - 1,
                                   X_HashedPinOption(config, 2), kMaxUserPin, &factory);
    return result != 0 ? result : X_ShareNewUserPin(channel, factory);
}

} // namespace Kavix
