// The token's symmetric engine: key set-up and data blocks.
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "TokenTrace.h"
#include "KeyCryptoCommands.h"

#include <cstring>
#include <vector>

using namespace Kavix;

namespace {

constexpr uint32_t kKeyLength = 16;
// This is the IV length that EngineInit requires when ENGINE_WITH_IV is set. It is also the size
// of the zero IV used by EngineData.
constexpr uint32_t kIvLength = 16;
// Inputs longer than this are split into 32-byte intermediate commands, followed by one final
// command.
constexpr uint32_t kBlock = 32; // data per intermediate command

// These are flag bits shared by KeySetUp, EngineAlgorithm, EngineInit and EngineData.
// ENGINE_ZERO_IV is tested before ENGINE_WITH_IV, so it wins when both are set.
enum : uint32_t {
    ENGINE_WITH_IV = 0x1,
    ENGINE_ZERO_IV = 0x2,
    ENGINE_ALT_ALGORITHM = 0x20000,
};

// The byte starts at 3, or 2 with ENGINE_ALT_ALGORITHM. ENGINE_WITH_IV subtracts 128 modulo 256,
// and mode 2 adds 16. For example, ALT and WITH_IV in mode 2 go 2 → 130 → 146.
uint8_t EngineAlgorithm(uint32_t mode, uint32_t flags)
{
    uint8_t algorithm = (flags & ENGINE_ALT_ALGORITHM) ? 2 : 3;
    if (flags & ENGINE_WITH_IV)
        algorithm = uint8_t(algorithm - 128);
    if (mode == 2)
        algorithm = uint8_t(algorithm + 16);
    return algorithm;
}

// The key set-up command, or false when the flags ask for none.
bool KeySetUp(uint32_t mode, uint32_t flags, const unsigned char* key, const unsigned char* iv, KeyCommand* command)
{
    const uint8_t algorithm = EngineAlgorithm(mode, flags);
    if (flags & ENGINE_ZERO_IV) {
        *command = KeyCommand({0x00, 0x8A, 0x01, algorithm});
        // The key is followed by 16 zero bytes, which gives Lc 32. The WITH_IV form below appends
        // the IV after those zeros, which gives Lc 48.
        command->Lc1(kKeyLength + 16).Bytes(key, kKeyLength).Zeros(16);
        return true;
    }
    if (flags & ENGINE_WITH_IV) {
        *command = KeyCommand({0x00, 0x8A, 0x01, algorithm});
        command->Lc1(kKeyLength + 16 + kIvLength).Bytes(key, kKeyLength).Zeros(16).Bytes(iv, kIvLength);
        return true;
    }
    return false;
}

int64_t EngineInit(uint32_t slot, uint32_t mode, uint32_t flags, const unsigned char* key, const unsigned char* iv,
                   uint32_t ivLength)
{
    // The key and iv are required even when the flags lead to no set-up, and ivLength is checked
    // only with ENGINE_WITH_IV.
    if (key == nullptr || iv == nullptr || ((flags & ENGINE_WITH_IV) && ivLength != kIvLength))
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    KeyCommand setUp({});
    // With neither IV flag set this returns 0 without connecting to the token.
    if (!KeySetUp(mode, flags, key, iv, &setUp))
        return 0;
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    return UnexpectedWait(SendKeyCommand(channel, setUp));
}

// The output is assumed to be as long as the input. A null out returns length as the size, and a
// buffer smaller than length fails before any command is built.
int64_t EngineData(uint32_t slot, uint32_t mode, uint32_t flags, const unsigned char* key, const unsigned char* data,
                   uint32_t length, unsigned char* out, uint32_t* outLength)
{
    if (data == nullptr || outLength == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    const uint32_t room = *outLength;
    *outLength = length;
    if (out == nullptr)
        return 0;
    if (length > room)
        return KAVIX_ERR_OUTMEMORY;

    // The engine's key belongs to the connection, and every call has its own:
    // with a key given, it is set up again (the IV zero) before the data.
    static const unsigned char kZeroIv[kIvLength] = {};
    KeyCommand setUp({});
    const bool withKey = key != nullptr && KeySetUp(mode, flags, key, kZeroIv, &setUp);

    const uint8_t algorithm = EngineAlgorithm(mode, flags);
    std::vector<KeyCommand> blocks;
    // For lengths over 32, n − 1 full blocks are sent, and the rest goes in the final command. For
    // example, 100 bytes give 32, 32 and a final 36. 33 bytes give a single final 33, so the final
    // block holds 1 to 63 bytes.
    if (length <= kBlock) {
        blocks.push_back(KeyCommand({0x00, 0x8A, 0x03, algorithm}));
        blocks.back().Lc1(length).Bytes(data, length);
    } else {
        const uint32_t n = length / kBlock;
        uint32_t offset = 0;
        for (uint32_t i = 0; i + 1 < n; ++i, offset += kBlock) {
            blocks.push_back(KeyCommand({0x00, 0x8A, 0x02, algorithm}));
            blocks.back().Lc1(kBlock).Bytes(data + offset, kBlock);
        }
        blocks.push_back(KeyCommand({0x00, 0x8A, 0x03, algorithm}));
        blocks.back().Lc1(length - offset).Bytes(data + offset, length - offset);
    }

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    // The key set-up, when present, goes first on the same connection. If it fails, the check at
    // the top of the loop stops before any data is sent.
    int64_t result = withKey ? SendKeyCommand(channel, setUp) : 0;
    uint32_t written = 0;
    for (const KeyCommand& block : blocks) {
        if (result != 0)
            break;
        result = SendKeyCommand(channel, block);
        if (result != 0)
            break;
        const uint32_t answer = channel.GetLength();
        // Each reply must fit in what remains of the length bytes. A longer total would overrun
        // out, so it fails with KAVIX_ERR_INVAILDDATA.
        if (answer > length - written)
            return KAVIX_ERR_INVAILDDATA;
        if (answer != 0)
            channel.GetData(out + written, answer);
        written += answer;
    }
    if (result != 0)
        return UnexpectedWait(result);
    *outLength = written;
    return 0;
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_DevAlgCalcInit(uint32_t slot, uint32_t mode, uint32_t flags,
                                                    const unsigned char* key, const unsigned char* iv,
                                                    uint32_t ivLength)
{
    KAVIX_EXPORT_BODY("KavixT_DevAlgCalcInit", { return EngineInit(slot, mode, flags, key, iv, ivLength); });
}

extern "C" ZEL_EXPORT int64_t KavixT_DevAlgCalc(uint32_t slot, uint32_t mode, uint32_t flags,
                                                const unsigned char* key, const unsigned char* data, uint32_t length,
                                                unsigned char* out, uint32_t* outLength)
{
    KAVIX_EXPORT_BODY("KavixT_DevAlgCalc",
                      { return EngineData(slot, mode, flags, key, data, length, out, outLength); });
}
