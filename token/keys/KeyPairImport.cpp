// Importing key pairs into key slots of the token.
//
// As with generation, the object-store lock is held from choosing a slot in
// the usage mask until the import's outcome is written back.
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "KeySlots.h"
#include "ObjectBlocks.h"
#include "ObjectStoreLock.h"
#include "TokenTrace.h"

#include "Api.h"
#include "ByteOrder.h"

#include <cstring>
#include <vector>

using namespace Kavix;
namespace LE = ZEL::Helper::LittleEndian;

namespace {

constexpr int64_t kSlotTaken = KAVIX_ERR_TOKEN_STATUS + 0x6401;

enum : uint32_t {
    IMPORT_SEND = 0x10,
    IMPORT_PRIVATE_ONLY = 0x10000,
    IMPORT_NO_RECORD = 0x20000,
    IMPORT_TLV = 0x10000000,
};

constexpr uint32_t kPrivateLengthOffset = 16; // the "ME 9" header's length of the private part
constexpr uint32_t kPrivateSection = 4;       // its fifth section
constexpr uint32_t kPointSection = 1;         // its second section
constexpr uint32_t kPointLength = 65;         // 04 X Y
constexpr uint32_t kScalarLength = 32;

struct Part {
    const unsigned char* data;
    uint32_t length;
};

// How an import command is built for a chosen slot; returns 0 or
// KAVIX_ERR_INVAILDPARAM when a length does not fit.
using CommandBuilder = int64_t (*)(const void* context, uint32_t keySlot, std::vector<unsigned char>* command);

// Chooses the lowest free slot from `from`, sends the import and records the
// outcome in the usage mask. recordSlot: also store the slot at offset 4.
int64_t ImportIntoFreeSlot(uint32_t slot, uint32_t from, bool login, bool recordSlot, uint32_t* keySlot,
                           const void* context, CommandBuilder build)
{
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG record;
    int64_t result = Kavix_LoadFreshConfig(channel, &record);
    if (result != 0)
        return result;
    if (login && (result = SilentLogin(channel, &record)) != 0)
        return result;

    CObjectStoreLock lock(slot);
    CObjectDirectory directory;
    if ((result = ReadObjectDirectory(channel, 1, &record, &directory)) != 0)
        return result;
    const uint32_t chosen = FindFreeKeySlot(directory.KeyPairMask(), KeySlotCount(&record), from);
    if (chosen == 0)
        return KAVIX_ERR_OUTMEMORY;
    std::vector<unsigned char> command;
    if ((result = build(context, chosen, &command)) != 0)
        return result;
    if (command.size() > KeySlot::kMaxCommand)
        return KAVIX_ERR_INVAILDPARAM;
    result = channel.Run(command.data(), uint32_t(command.size()));
    ZEL::API::memzero(command.data(), command.size());
    if (result == kSlotTaken)
        MarkKeySlots(channel, directory, KeySlotBit(chosen));
    if (result != 0)
        return result;
    if (recordSlot) {
        unsigned char* word = directory.Bytes() + ObjDir::kKeySlotOffset;
        word[0] = uint8_t(chosen);
        word[1] = 0;
    }
    MarkKeySlots(channel, directory, KeySlotBit(chosen));
    *keySlot = chosen;
    return 0;
}

// E0 49 P1 kid 00 Lc(2) t1 t2, then each part with a 16-bit length.
struct PairImport {
    uint8_t p1;
    uint8_t t1;
    uint8_t t2;
    std::vector<Part> parts;
};

int64_t BuildPairImport(const void* context, uint32_t keySlot, std::vector<unsigned char>* command)
{
    const PairImport& pair = *static_cast<const PairImport*>(context);
    uint32_t lc = 2;
    for (const Part& part : pair.parts) {
        if (part.length > 0xFFFF)
            return KAVIX_ERR_INVAILDPARAM;
        lc += 2 + part.length;
    }
    if (lc > 0xFFFF || 7 + lc > KeySlot::kMaxCommand)
        return KAVIX_ERR_INVAILDPARAM;
    *command = {0xE0, 0x49, pair.p1, uint8_t(keySlot), 0x00};
    AppendLength16(*command, lc);
    command->push_back(pair.t1);
    command->push_back(pair.t2);
    for (const Part& part : pair.parts) {
        AppendLength16(*command, part.length);
        command->insert(command->end(), part.data, part.data + part.length);
    }
    return 0;
}

// A key blob for the E0 48 forms: the blob as given, its high key byte and
// import flags.
struct KeyImport {
    const unsigned char* blob;
    uint32_t length;
    uint32_t flags;
    uint8_t keyHigh;
    bool withPoint;
};

// The private scalar of an "ME 9"-style blob, left-padded to 32 bytes.
int64_t PrivateScalar(const KeyImport& key, unsigned char out[kScalarLength])
{
    const uint32_t section = key.length / 9;
    if (key.length < kPrivateLengthOffset + 4)
        return KAVIX_ERR_INVAILDPARAM;
    const uint32_t length = LE::UInt32FromBytes(key.blob + kPrivateLengthOffset);
    if (length > kScalarLength || length > section)
        return KAVIX_ERR_INVAILDPARAM;
    std::memset(out, 0, kScalarLength);
    std::memcpy(out + kScalarLength - length, key.blob + kPrivateSection * section, length);
    return 0;
}

// E0 48 00 00 00 Lc(2) kid A [01 00 41 point] 04 00 20 scalar.
int64_t BuildTlvImport(const void* context, uint32_t keySlot, std::vector<unsigned char>* command)
{
    const KeyImport& key = *static_cast<const KeyImport*>(context);
    unsigned char scalar[kScalarLength];
    int64_t result = PrivateScalar(key, scalar);
    if (result != 0)
        return result;
    std::vector<unsigned char> body = {uint8_t(keySlot), 0x84};
    if (key.withPoint) {
        const uint32_t section = key.length / 9;
        if (section < kPointLength)
            return KAVIX_ERR_INVAILDPARAM;
        body.insert(body.end(), {0x01, 0x00, uint8_t(kPointLength)});
        body.insert(body.end(), key.blob + kPointSection * section, key.blob + kPointSection * section + kPointLength);
    }
    body.insert(body.end(), {0x04, 0x00, uint8_t(kScalarLength)});
    body.insert(body.end(), scalar, scalar + kScalarLength);
    ZEL::API::memzero(scalar, sizeof(scalar));
    *command = {0xE0, 0x48, 0x00, 0x00, 0x00};
    command->reserve(7 + body.size());
    AppendLength16(*command, uint32_t(body.size()));
    command->insert(command->end(), body.begin(), body.end());
    ZEL::API::memzero(body.data(), body.size());
    return 0;
}

// A whole key pair from an "ME 9" blob in TLV form: the tag of each part is
// the number of its section (RSA 01 n, 02 e, 03 d, 04 p, 05 q, 06 dP, 07 dQ,
// 08 qInv; SM2 01 the point, 04 the scalar), A from the length of section 1:
// 64 (X Y) or 65 (04 X Y) SM2 (84), 128 RSA 1024 (10), 256 RSA 2048 (20).
constexpr uint32_t kMe9Sections = 9;
constexpr uint32_t kMe9Header = 4 + 4 * (kMe9Sections - 1);

int64_t BuildPairTlvImport(const void* context, uint32_t keySlot, std::vector<unsigned char>* command)
{
    const KeyImport& key = *static_cast<const KeyImport*>(context);
    const uint32_t section = key.length / kMe9Sections;
    if (section < kMe9Header)
        return KAVIX_ERR_INVAILDPARAM;
    auto length = [&](uint32_t part) { return LE::UInt32FromBytes(key.blob + 4 * part); };
    const uint32_t first = length(1);
    if (first > section)
        return KAVIX_ERR_INVAILDPARAM;
    std::vector<unsigned char> body = {uint8_t(keySlot), 0};
    body.reserve(key.length + 64); // no reallocation leaves key bytes behind
    if (first == kPointLength - 1 || first == kPointLength) {
        body[1] = 0x84;
        if (first == kPointLength && key.blob[section] != 0x04)
            return KAVIX_ERR_INVAILDPARAM;
        body.insert(body.end(), {0x01, 0x00, uint8_t(kPointLength)});
        if (first == kPointLength - 1)
            body.push_back(0x04);
        body.insert(body.end(), key.blob + section, key.blob + section + first);
        unsigned char scalar[kScalarLength];
        int64_t result = PrivateScalar(key, scalar);
        if (result != 0)
            return result;
        body.insert(body.end(), {0x04, 0x00, uint8_t(kScalarLength)});
        body.insert(body.end(), scalar, scalar + kScalarLength);
        ZEL::API::memzero(scalar, sizeof(scalar));
    } else if (first == 128 || first == 256) {
        body[1] = first == 128 ? 0x10 : 0x20;
        for (uint32_t part = 1; part < kMe9Sections; ++part) {
            const uint32_t n = length(part);
            if (n == 0 || n > section) {
                ZEL::API::memzero(body.data(), body.size());
                return KAVIX_ERR_INVAILDPARAM;
            }
            body.push_back(uint8_t(part));
            AppendLength16(body, n);
            body.insert(body.end(), key.blob + part * section, key.blob + part * section + n);
        }
    } else {
        return KAVIX_ERR_INVAILDPARAM;
    }
    *command = {0xE0, 0x48, 0x00, 0x00, 0x00};
    command->reserve(7 + body.size());
    AppendLength16(*command, uint32_t(body.size()));
    command->insert(command->end(), body.begin(), body.end());
    ZEL::API::memzero(body.data(), body.size());
    return 0;
}

// E0 48 02 kid Lc kidHigh blob.
int64_t BuildPlainImport(const void* context, uint32_t keySlot, std::vector<unsigned char>* command)
{
    const KeyImport& key = *static_cast<const KeyImport*>(context);
    if (key.length + 1 > 0xFF)
        return KAVIX_ERR_INVAILDPARAM;
    *command = {0xE0, 0x48, 0x02, uint8_t(keySlot), uint8_t(key.length + 1), key.keyHigh};
    command->insert(command->end(), key.blob, key.blob + key.length);
    return 0;
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_ImportPairKey(uint32_t slot, uint32_t* keySlot, uint32_t flags,
                                                   const unsigned char* blob, uint32_t length)
{
    KAVIX_EXPORT_BODY("KavixT_ImportPairKey", {
        if (keySlot == nullptr || blob == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        // Without the send flag nothing would reach the token: refused rather
        // than reported as a successful import.
        if (!(flags & IMPORT_SEND))
            return KAVIX_ERR_NOTSUPPORTED;
        if (flags & IMPORT_PRIVATE_ONLY)
            flags |= IMPORT_NO_RECORD;
        KeyImport key{blob, length, flags, uint8_t(*keySlot >> 8), false};
        // TLV form: the private scalar alone (0x10000), or the whole pair of
        // an "ME 9" blob; plain form: the blob as it is.
        CommandBuilder build = BuildPlainImport;
        if (flags & IMPORT_TLV)
            build = (flags & IMPORT_PRIVATE_ONLY) ? BuildTlvImport : BuildPairTlvImport;
        return ImportIntoFreeSlot(slot, KeySlot::kFirstImportSlot, true, !(flags & IMPORT_NO_RECORD), keySlot, &key,
                                  build);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_ImportRSAPairKey(uint32_t slot, uint32_t t1, uint32_t* keySlot, uint32_t t2,
                                                      const unsigned char* part1, uint32_t length1,
                                                      const unsigned char* part2, uint32_t length2)
{
    KAVIX_EXPORT_BODY("KavixT_ImportRSAPairKey", {
        if (keySlot == nullptr || part1 == nullptr || part2 == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        PairImport pair{0x81, uint8_t(t1), uint8_t(t2), {{part1, length1}, {part2, length2}}};
        return ImportIntoFreeSlot(slot, *keySlot, false, false, keySlot, &pair, BuildPairImport);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_ImportECCPairKey(uint32_t slot, uint32_t t1, uint32_t* keySlot, uint32_t t2,
                                                      const unsigned char* part1, uint32_t length1,
                                                      const unsigned char* part2, uint32_t length2, uint32_t length3,
                                                      const unsigned char* part3)
{
    KAVIX_EXPORT_BODY("KavixT_ImportECCPairKey", {
        if (keySlot == nullptr || part1 == nullptr || part2 == nullptr || part3 == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        PairImport pair{0x01, uint8_t(t1), uint8_t(t2), {{part1, length1}, {part2, length2}, {part3, length3}}};
        return ImportIntoFreeSlot(slot, *keySlot, true, false, keySlot, &pair, BuildPairImport);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_ImportPlainKey(uint32_t slot, uint32_t* keySlot, const unsigned char* blob,
                                                    uint32_t length)
{
    KAVIX_EXPORT_BODY("KavixT_ImportPlainKey", {
        if (keySlot == nullptr || blob == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        KeyImport key{blob, length, 0, 0, true};
        return ImportIntoFreeSlot(slot, KeySlot::kFirstImportSlot, true, false, keySlot, &key, BuildTlvImport);
    });
}
