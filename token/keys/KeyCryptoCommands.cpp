// Command building and the shared steps of the on-token key operations.
#include "KeyCryptoCommands.h"

#include "ButtonConfirm.h"
#include "DeviceConfig.h"
#include "KavixErrors.h"
#include "Login.h"
#include "VYRException.h"

#include <cstring>

namespace Kavix {

namespace {
[[noreturn]] void BadLength()
{
    KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
}

// Status words are the low 16 bits of a result of Execute.
constexpr int64_t kStatusSuccess = 0x9000;
} // namespace

KeyCommand& KeyCommand::Byte(unsigned char value)
{
    if (m_bytes.size() + 1 > kMaxCommand)
        BadLength();
    m_bytes.push_back(value);
    return *this;
}

KeyCommand& KeyCommand::Bytes(const unsigned char* data, uint32_t length)
{
    if (uint64_t(m_bytes.size()) + length > kMaxCommand)
        BadLength();
    if (length != 0)
        m_bytes.insert(m_bytes.end(), data, data + length);
    return *this;
}

KeyCommand& KeyCommand::Zeros(uint32_t count)
{
    if (uint64_t(m_bytes.size()) + count > kMaxCommand)
        BadLength();
    m_bytes.insert(m_bytes.end(), count, 0);
    return *this;
}

KeyCommand& KeyCommand::Lc1(uint64_t length)
{
    if (length > 0xFF)
        BadLength();
    return Byte(uint8_t(length));
}

KeyCommand& KeyCommand::Lc3(uint64_t length)
{
    Byte(0x00);
    return Length2(length);
}

KeyCommand& KeyCommand::Lc(uint64_t length)
{
    return length <= 0xFF ? Lc1(length) : Lc3(length);
}

KeyCommand& KeyCommand::Length2(uint64_t length)
{
    if (length > 0xFFFF)
        BadLength();
    Byte(uint8_t(length >> 8));
    return Byte(uint8_t(length));
}

uint32_t KeyCommand::Size() const
{
    return uint32_t(m_bytes.size());
}

int64_t SendKeyCommand(CKavixSocketIns& channel, const KeyCommand& command)
{
    int64_t status = channel.Execute(command.Data(), command.Size());
    if (status == kStatusSuccess)
        return 0;
    if (status == kWaitsForButton)
        return kWaitsForButton;
    return channel.GetErrNo() != 0 ? channel.GetErrNo() : int64_t(KAVIX_ERR_FAILED);
}

int64_t SendKeyCommands(CKavixSocketIns& channel, const KeyCommand& first, const KeyCommand& second)
{
    const unsigned char* commands[] = {first.Data(), second.Data()};
    const uint32_t lengths[] = {first.Size(), second.Size()};
    uint32_t ran = 0;
    const int64_t status = channel.ExecuteChain(commands, lengths, 2, &ran);
    if (status == kStatusSuccess && ran == 2)
        return 0;
    if (status == kWaitsForButton)
        return kWaitsForButton;
    return channel.GetErrNo() != 0 ? channel.GetErrNo() : int64_t(KAVIX_ERR_FAILED);
}

int64_t CopyReply(const CKavixSocketIns& channel, unsigned char* out, uint32_t* length, uint32_t limit)
{
    const uint32_t needed = channel.GetLength();
    if (needed > limit)
        return KAVIX_ERR_INVAILDDATA;
    const uint32_t room = *length;
    *length = needed;
    if (out == nullptr)
        return 0;
    if (needed > room)
        return KAVIX_ERR_OUTMEMORY;
    if (needed != 0 && !channel.GetData(out, needed))
        return KAVIX_ERR_INVAILDDATA;
    return 0;
}

uint8_t RsaHashCode(uint32_t flags)
{
    if (flags & HASH_MD5)
        return 1;
    if (flags & HASH_SHA1)
        return 0;
    if (flags & HASH_SHA256)
        return 2;
    if (flags & HASH_SHA384)
        return 3;
    if (flags & HASH_SHA512)
        return 4;
    if (flags & HASH_SM3)
        return 6;
    return 0;
}

uint8_t RsaSignAlgorithm(uint32_t flags)
{
    const uint8_t code = RsaHashCode(flags);
    if (code == 6)
        return 6;
    // Wrapped data and raw PKCS#1 blocks are padded as given: no DigestInfo.
    const bool bare = (flags & (HASH_DATA_WRAPPED | HASH_RAW_PKCS1)) != 0;
    return uint8_t((bare ? 0x00 : 0x20) + code);
}

uint8_t RsaHashingAlgorithm(uint32_t flags)
{
    const uint8_t code = RsaHashCode(flags);
    const uint8_t base = (flags & HASH_DATA_WRAPPED) ? 0x00 : 0x20;
    return uint8_t(base + code);
}

uint8_t EccHashingAlgorithm(uint32_t flags)
{
    if (flags & HASH_MD5)
        return 0x21;
    if (flags & HASH_SHA1)
        return 0x20;
    if (flags & HASH_SHA256)
        return 0x22;
    if (flags & HASH_SHA384)
        return 0x23;
    if (flags & HASH_SHA512)
        return 0x24;
    return 0x06;
}

uint32_t QueryChunkSize(CKavixSocketIns& channel)
{
    constexpr uint32_t kDefault = 128;
    constexpr uint32_t kLargest = kMaxCommand - 7; // E0 C2 00 P2 00 len(2)
    static const unsigned char query[] = {0xE0, 0xC2, 0x00, 0x00, 0x00};
    if (channel.Run(query, sizeof(query)) != 0)
        return kDefault;
    unsigned char size[2];
    if (!channel.GetData(size, 2))
        return kDefault;
    const uint32_t chunk = uint32_t(size[0]) << 8 | size[1];
    return chunk == 0 || chunk > kLargest ? kDefault : chunk;
}

std::vector<MessageChunk> SplitMessage(uint32_t length, uint32_t chunk)
{
    std::vector<MessageChunk> chunks;
    if (length <= chunk) {
        chunks.push_back({0, length, 0x03});
        return chunks;
    }
    uint32_t offset = 0;
    while (length - offset > chunk) {
        chunks.push_back({offset, chunk, uint8_t(offset == 0 ? 0x01 : 0x00)});
        offset += chunk;
    }
    chunks.push_back({offset, length - offset, 0x02});
    return chunks;
}

int64_t SetDisplayMode(CKavixSocketIns& channel, uint8_t mode)
{
    const unsigned char command[] = {0xF0, 0xFE, 0x00, 0x02, 0x01, mode};
    return channel.Run(command, sizeof(command));
}

int64_t SignWithTokenHashing(uint32_t slot, CKavixSocketIns& channel, uint8_t keySlot, uint8_t algorithm,
                             uint8_t displayMode, const unsigned char* message, uint32_t length, unsigned char* out,
                             uint32_t* outLength)
{
    int64_t result = SetDisplayMode(channel, displayMode);
    if (result != 0)
        return result;
    const uint32_t chunk = QueryChunkSize(channel);

    result = SendKeyCommand(channel, KeyCommand({0xE0, 0x22, 0x41, 0xE6, 0x03, keySlot, algorithm, 0x00}));
    if (result != 0)
        return result == kWaitsForButton ? int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9001) : result;

    for (const MessageChunk& part : SplitMessage(length, chunk)) {
        KeyCommand command({0xE0, 0xC2, 0x00, part.p2});
        command.Lc3(part.length).Bytes(message + part.offset, part.length);
        result = SendKeyCommand(channel, command);
        if (result == kWaitsForButton && (part.p2 == 0x02 || part.p2 == 0x03)) {
            result = _PressKeyConfirm(slot, channel, CONFIRM_KIND_SIGN_HASHED, 6);
            if (result != 0)
                return result;
        } else if (result != 0) {
            return result == kWaitsForButton ? int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9001) : result;
        }
    }

    result = SendKeyCommand(channel, KeyCommand({0xE0, 0x2A, 0xEE, 0x9A, 0x00}));
    if (result != 0)
        return result;
    return CopyReply(channel, out, outLength);
}

int64_t VerifyOnToken(CKavixSocketIns& channel, uint8_t keySlot, uint32_t flags, const unsigned char* signature,
                      uint32_t signatureLength, unsigned char* hash, uint32_t* hashLength)
{
    const bool restore = (flags & HASH_ANY) != 0;
    KeyCommand handOver({0xE0, 0x2A, 0x90, 0x20});
    if (restore) {
        handOver.Lc1(0x23).Zeros(0x23);
    } else {
        const uint32_t n = *hashLength;
        if (n != 0 && hash == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        handOver.Lc1(n).Bytes(hash, n);
    }
    KeyCommand verify({0xE0, 0x2A, 0x00, 0xA8});
    verify.Lc(signatureLength).Bytes(signature, signatureLength);

    int64_t result = SendKeyCommand(channel, KeyCommand({0xE0, 0x22, 0x81, 0xB6, 0x03, keySlot, 0x00, 0x00}));
    if (result == 0)
        result = SendKeyCommand(channel, handOver);
    if (result != 0)
        return result == kWaitsForButton ? int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9001) : result;

    const int64_t status = channel.Execute(verify.Data(), verify.Size());
    if (status == kStatusSuccess)
        return 0;
    if (status != 0x9302)
        return channel.GetErrNo() != 0 ? channel.GetErrNo() : int64_t(KAVIX_ERR_FAILED);

    // The block restored from the signature: its data follows the first zero
    // byte from offset 2 on (00 01 FF .. FF 00 data).
    const uint32_t blockLength = channel.GetLength();
    if (blockLength > kMaxBlobSection)
        return KAVIX_ERR_INVAILDDATA;
    const unsigned char* block = channel.GetData();
    uint32_t start = 2;
    while (start < blockLength && block[start] != 0)
        ++start;
    if (start >= blockLength)
        return KAVIX_ERR_P11_SIGNATURE_INVALID;
    ++start;
    const uint32_t restoredLength = blockLength - start;

    if (restore) {
        const uint32_t room = *hashLength;
        *hashLength = restoredLength;
        if (hash == nullptr)
            return 0;
        if (restoredLength > room)
            return KAVIX_ERR_OUTMEMORY;
        std::memcpy(hash, block + start, restoredLength);
        return 0;
    }
    if (restoredLength == *hashLength && std::memcmp(block + start, hash, restoredLength) == 0)
        return 0;
    throw CVYRException(channel.GetErrNo(), "KavixT_Verify", __FILE__, __func__, __LINE__);
}

} // namespace Kavix

namespace Kavix {

int64_t LoadConfigFor(CKavixSocketIns& channel, _S_DEV_CONFIG* config, SlotState* state)
{
    std::memset(config, 0, sizeof(*config));
    config->ulSize = sizeof(*config);
    return Kavix_LoadConfigKept(channel, config, state);
}

bool ExtendedSigning(const _S_DEV_CONFIG& config)
{
    return (reinterpret_cast<const unsigned char*>(&config)[DevConfig::kOptionFlags] & OPTION_EXTENDED_SIGNING) != 0;
}

int64_t UnexpectedWait(int64_t result)
{
    return result == kWaitsForButton ? int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9001) : result;
}

int64_t SignGivenHash(uint32_t slot, uint32_t keySlot, uint32_t flags, uint8_t algorithm, const unsigned char* hash,
                      uint32_t length, unsigned char* out, uint32_t* outLength, uint32_t nullLength)
{
    if ((hash == nullptr && length != 0) || outLength == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    KeyCommand setUp({0xE0, 0x22, 0x41, 0xB6});
    setUp.Lc1(uint64_t(length) + 3).Byte(uint8_t(keySlot)).Byte(algorithm).Byte(0x00).Bytes(hash, length);

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG config;
    SlotState state;
    static const KeyCommand compute({0xE0, 0x2A, 0x9E, 0x9A, 0x00});
    auto operation = [&]() -> int64_t { return UnexpectedWait(SendKeyCommands(channel, setUp, compute)); };
    int64_t result = KAVIX_ERR_STATE_MOVED;
    // A signature in a token this process knows: the set-up goes with the
    // state the decisions below were made in, so the check that nothing
    // changed costs no exchange of its own. When the state moved nothing ran,
    // and the signature starts again from the service's state.
    std::memset(&config, 0, sizeof(config));
    if (out != nullptr && ConfigCache::LookupLatest(slot, &state, &config) &&
        (ExtendedSigning(config) || !(flags & HASH_MD5)) && X_LoginInStep(slot, state) &&
        channel.RunNextIfState(state))
        result = X_RunWithLogin(channel, &config, state, operation);
    if (result == KAVIX_ERR_STATE_MOVED) {
        result = LoadConfigFor(channel, &config, &state);
        if (result != 0)
            return result;
        if (!ExtendedSigning(config) && (flags & HASH_MD5))
            return KAVIX_ERR_NOTSUPPORTED;
        if (out == nullptr) {
            *outLength = nullLength;
            return 0;
        }
        result = X_RunWithLogin(channel, &config, state, operation);
    }
    if (result != 0) {
        ConfigCache::Forget(slot);
        return result;
    }
    return CopyReply(channel, out, outLength);
}

int64_t SignMessage(uint32_t slot, uint32_t keySlot, uint32_t flags, uint32_t refusedMask, uint8_t algorithm,
                    uint8_t displayMode, const unsigned char* message, uint32_t length, unsigned char* out,
                    uint32_t* outLength)
{
    if ((message == nullptr && length != 0) || outLength == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG config;
    int64_t result = LoadConfigFor(channel, &config, nullptr);
    if (result != 0)
        return result;
    if (!ExtendedSigning(config) && (flags & refusedMask))
        return KAVIX_ERR_NOTSUPPORTED;
    result = X_VerifyPin(channel, &config, 2, nullptr, 0);
    if (result != 0)
        return result;
    return SignWithTokenHashing(slot, channel, uint8_t(keySlot), algorithm, displayMode, message, length, out,
                                outLength);
}

int64_t VerifyExport(uint32_t slot, uint32_t keySlot, uint32_t flags, const unsigned char* signature,
                     uint32_t signatureLength, unsigned char* hash, uint32_t* hashLength)
{
    if (signature == nullptr || (hash == nullptr && hashLength == nullptr) || signatureLength > kMaxBlobSection)
        return KAVIX_ERR_INVAILDPARAM;
    if (hashLength == nullptr)
        return KAVIX_ERR_INVAILDPARAM;
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    return VerifyOnToken(channel, uint8_t(keySlot), flags, signature, signatureLength, hash, hashLength);
}

} // namespace Kavix
