// Building the token commands of the key-pair operations, and the pieces the
// signing, verification and encryption exports share.
#pragma once

#include "ConfigCache.h"
#include "DeviceConfig.h"
#include "KavixSocketIns.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace Kavix {

// Hash selection flags set by the callers.
enum : uint32_t {
    HASH_MD5 = 0x10000,
    HASH_SHA1 = 0x20000,
    HASH_SHA256 = 0x40000,
    HASH_SHA384 = 0x80000,
    HASH_SHA512 = 0x100000,
    HASH_OTHER = 0x200000,
    HASH_RAW_PKCS1 = 0x400000,
    HASH_SM3 = 0x800000,
    HASH_DATA_WRAPPED = 0x20000000,
    HASH_ANY = 0xFF0000,       // any hash flag: a verification restores the block
    HASH_EXTENDED = 0xBF0000,  // hashes that need the extended-signing option
};

// The largest command the channel takes, and the largest reply a caller's
// blob section holds.
constexpr uint32_t kMaxCommand = 8192;
constexpr uint32_t kMaxBlobSection = 256;

// A command under construction. Lengths that do not fit their field, or a
// command longer than kMaxCommand, throw CVYRException 0xE0110001.
class KeyCommand {
public:
    KeyCommand(std::initializer_list<unsigned char> head) : m_bytes(head) {}
    KeyCommand& Byte(unsigned char value);
    KeyCommand& Bytes(const unsigned char* data, uint32_t length);
    KeyCommand& Zeros(uint32_t count);
    // One-byte length field (0 to 255).
    KeyCommand& Lc1(uint64_t length);
    // 00 and a two-byte length (0 to 0xFFFF).
    KeyCommand& Lc3(uint64_t length);
    // Lc1 when the length fits one byte, else Lc3.
    KeyCommand& Lc(uint64_t length);
    // A two-byte length without the leading 00.
    KeyCommand& Length2(uint64_t length);
    const unsigned char* Data() const { return m_bytes.data(); }
    uint32_t Size() const;

private:
    std::vector<unsigned char> m_bytes;
};

// Sends a command: 0 on 0x9000, else the error number. Status 0x9001 is
// returned as the status word itself (kWaitsForButton).
constexpr int64_t kWaitsForButton = 0x9001;
int64_t SendKeyCommand(CKavixSocketIns& channel, const KeyCommand& command);
// Two commands, the second only after 90 00 to the first (in one exchange
// when the channel runs its next command under a kept state); the result as
// SendKeyCommand gives it for the one that answered last.
int64_t SendKeyCommands(CKavixSocketIns& channel, const KeyCommand& first, const KeyCommand& second);

// Hands the channel's reply to an in-out output: a reply longer than a blob
// section gives 0xE0110002; *length too small gets the needed length and
// 0xE0110004; a null out only reports the length. Returns 0 or the error.
int64_t CopyReply(const CKavixSocketIns& channel, unsigned char* out, uint32_t* length, uint32_t limit = kMaxBlobSection);

// Hash code of the RSA signing algorithm byte (SHA-1 0, MD5 1, SHA-256 2,
// SHA-384 3, SHA-512 4, SM3 6; anything else 0).
uint8_t RsaHashCode(uint32_t flags);
// Algorithm byte for signing a given hash with an RSA key.
uint8_t RsaSignAlgorithm(uint32_t flags);
// Algorithm byte for the on-token hashing with an RSA or elliptic-curve key.
uint8_t RsaHashingAlgorithm(uint32_t flags);
uint8_t EccHashingAlgorithm(uint32_t flags);

// The largest message chunk the token takes; 128 when the query fails or the
// answer is out of range (0, or more than a command can carry).
uint32_t QueryChunkSize(CKavixSocketIns& channel);

// Message chunks of E0 C2 for a message of the given length and chunk size:
// offsets, lengths and P2 values, in order.
struct MessageChunk {
    uint32_t offset;
    uint32_t length;
    uint8_t p2;
};
std::vector<MessageChunk> SplitMessage(uint32_t length, uint32_t chunk);

// Signing with on-token hashing after the set-up (algorithm byte given):
// display mode, chunk size, set-up, chunks, the button and the fetch.
int64_t SignWithTokenHashing(uint32_t slot, CKavixSocketIns& channel, uint8_t keySlot, uint8_t algorithm,
                             uint8_t displayMode, const unsigned char* message, uint32_t length, unsigned char* out,
                             uint32_t* outLength);

// Verification shared by RSA and elliptic-curve keys.
int64_t VerifyOnToken(CKavixSocketIns& channel, uint8_t keySlot, uint32_t flags, const unsigned char* signature,
                      uint32_t signatureLength, unsigned char* hash, uint32_t* hashLength);

// Display mode (device parameter 22).
int64_t SetDisplayMode(CKavixSocketIns& channel, uint8_t mode);

// Clears the record and fills it, from this process's kept copy while the
// token is unchanged (Kavix_LoadConfigKept); state (optional) gets the slot state.
int64_t LoadConfigFor(CKavixSocketIns& channel, _S_DEV_CONFIG* config, SlotState* state);

// Whether the token offers the extended signing algorithms (option 0x04).
bool ExtendedSigning(const _S_DEV_CONFIG& config);
// A result of SendKeyCommand where no button wait is expected: 0x9001
// becomes the token status error.
int64_t UnexpectedWait(int64_t result);

// The exports' bodies shared by the RSA and elliptic-curve keys.
// Signing a given hash: option check (MD5 needs the extended signing), silent
// login, set-up with the algorithm byte, compute signature. A null out gets
// nullLength.
int64_t SignGivenHash(uint32_t slot, uint32_t keySlot, uint32_t flags, uint8_t algorithm, const unsigned char* hash,
                      uint32_t length, unsigned char* out, uint32_t* outLength, uint32_t nullLength);
// Signing a whole message hashed on the token: hash flags in refusedMask are
// refused without the extended signing; silent login; then
// SignWithTokenHashing.
int64_t SignMessage(uint32_t slot, uint32_t keySlot, uint32_t flags, uint32_t refusedMask, uint8_t algorithm,
                    uint8_t displayMode, const unsigned char* message, uint32_t length, unsigned char* out,
                    uint32_t* outLength);
// The verification export: argument checks (returned, not thrown), then
// VerifyOnToken.
int64_t VerifyExport(uint32_t slot, uint32_t keySlot, uint32_t flags, const unsigned char* signature,
                     uint32_t signatureLength, unsigned char* hash, uint32_t* hashLength);

} // namespace Kavix
