// Exporting public keys as "ME 3" blobs and processing "ME*3" wrapped data
// with a key on the token.
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "KeyPublicCache.h"
#include "KeySlots.h"
#include "TokenTrace.h"

#include "ByteOrder.h"

#include <cstring>
#include <vector>

using namespace Kavix;
namespace LE = ZEL::Helper::LittleEndian;

namespace {

// EXPORT_PRIVATE is refused at the end of KavixT_ExportPairKey, even after other work has been
// done. EXPORT_PUBLIC, EXPORT_WRAPPED and EXPORT_CURVE select which branch runs.
enum : uint32_t {
    EXPORT_PRIVATE = 0x10000,
    EXPORT_PUBLIC = 0x20000,
    EXPORT_WRAPPED = 0x40000,
    EXPORT_CURVE = 0x80000,
};

// For curve keys this value goes into the header's length field, and no exponent section is
// written.
constexpr uint32_t kCurvePointLength = 64;
const unsigned char kMagicPublic[4] = {0x4D, 0x45, 0x20, 0x33};
const unsigned char kMagicWrapped[4] = {0x4D, 0x45, 0x2A, 0x33};
// The header is 4 bytes of magic, a 4-byte little-endian value at offset 4 and a 4-byte
// little-endian data length at offset 8.
constexpr uint32_t kWrappedHeader = 12;

// The blob is zeroed, then filled in this layout: header at 0, modulus part at kBlobSection and,
// for RSA, exponent at 2 × kBlobSection. The magic is written only after the first part has been
// read successfully.
int64_t BuildPublicBlob(CKavixSocketIns& channel, uint8_t keySlot, bool curve, unsigned char* blob)
{
    using KeySlot::kBlobSection;
    std::memset(blob, 0, KeySlot::kPublicBlobSize);
    uint32_t modulus = 0;
    int64_t result = ExportPublicPart(channel, 1, keySlot, blob + kBlobSection, kBlobSection, &modulus);
    if (result != 0)
        return result;
    std::memcpy(blob, kMagicPublic, 4);
    if (curve) {
        LE::UInt32ToBytes(kCurvePointLength, blob + 4);
        return 0;
    }
    uint32_t exponent = 0;
    if ((result = ExportPublicPart(channel, 2, keySlot, blob + 2 * kBlobSection, kBlobSection, &exponent)) != 0)
        return result;
    LE::UInt32ToBytes(modulus, blob + 4);
    LE::UInt32ToBytes(exponent, blob + 8);
    return 0;
}

// The wrapped data is replaced in place by the token's answer. The value at offset 4 is left as
// given, and the length at offset 8 is rewritten.
int64_t ProcessWrapped(CKavixSocketIns& channel, uint8_t keySlot, unsigned char* blob, uint32_t* length)
{
    if (*length < kWrappedHeader)
        return KAVIX_ERR_INVAILDPARAM;
    const uint32_t value = LE::UInt32FromBytes(blob + 4);
    const uint32_t dataLength = LE::UInt32FromBytes(blob + 8);
    // The data goes with two more bytes behind a one-byte Lc.
    if (dataLength > *length - kWrappedHeader || dataLength + 2 > 0xFF)
        return KAVIX_ERR_INVAILDPARAM;
    const unsigned char setUp[] = {0xE0, 0x22, 0x41, 0xE8, 0x03, uint8_t(value), 0x20, 0x00};
    int64_t result = channel.Run(setUp, sizeof(setUp));
    if (result != 0)
        return result;
    std::vector<unsigned char> command = {0xE0, 0x2A, 0xC6, 0xC0, uint8_t(dataLength + 2), 0x00, keySlot};
    command.insert(command.end(), blob + kWrappedHeader, blob + kWrappedHeader + dataLength);
    if ((result = channel.Run(command.data(), uint32_t(command.size()))) != 0)
        return result;
    const uint32_t answer = channel.GetLength();
    // If the answer does not fit, the blob is left untouched and *length reports the size needed.
    if (answer + kWrappedHeader > *length) {
        *length = answer + kWrappedHeader;
        return KAVIX_ERR_OUTMEMORY;
    }
    std::memcpy(blob, kMagicWrapped, 4);
    LE::UInt32ToBytes(answer, blob + 8);
    channel.GetData(blob + kWrappedHeader, answer);
    *length = answer + kWrappedHeader;
    return 0;
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_ExportPairKey(uint32_t slot, uint32_t keySlot, uint32_t flags, unsigned char* blob,
                                                   uint32_t* length)
{
    KAVIX_EXPORT_BODY("KavixT_ExportPairKey", {
        if (length == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        const uint32_t needed = (flags & EXPORT_PRIVATE) ? KeySlot::kPrivateBlobSize : KeySlot::kPublicBlobSize;
        if (blob == nullptr) {
            *length = needed;
            return 0;
        }
        int64_t result = 0;
        if (!(flags & EXPORT_PUBLIC)) {
            // Without EXPORT_PUBLIC the token is not contacted: only header bytes 4–11 are
            // cleared, and the final check then decides the result.
            if (*length < kWrappedHeader) {
                *length = kWrappedHeader;
                return KAVIX_ERR_OUTMEMORY;
            }
            std::memset(blob + 4, 0, 8);
        } else if (!(flags & EXPORT_WRAPPED)) {
            if (*length < KeySlot::kPublicBlobSize) {
                *length = KeySlot::kPublicBlobSize;
                return KAVIX_ERR_OUTMEMORY;
            }
            CKavixSocketIns channel;
            CSlotAutoConnectAndLock scope(channel, slot);
            const bool curve = (flags & EXPORT_CURVE) != 0;
            // The public half is read once per token state: the state is
            // asked first, so a change while the key is read leaves the blob
            // kept under the older times, which no later call matches.
            const bool keepable = !(flags & EXPORT_PRIVATE);
            SlotState state;
            // The slot state is read before the key so that a blob cached under it can never be
            // newer than the state it is filed under.
            if (keepable)
                ConfigCache::QuerySlotState(channel, &state);
            if (keepable && KeyPublicCache::Lookup(slot, state, uint8_t(keySlot), curve, blob)) {
                *length = KeySlot::kPublicBlobSize;
                return 0;
            }
            if ((result = BuildPublicBlob(channel, uint8_t(keySlot), curve, blob)) != 0)
                return result;
            *length = KeySlot::kPublicBlobSize;
            if (keepable)
                KeyPublicCache::Store(slot, state, uint8_t(keySlot), curve, blob);
        } else if (!(flags & EXPORT_CURVE)) {
            CKavixSocketIns channel;
            CSlotAutoConnectAndLock scope(channel, slot);
            if ((result = ProcessWrapped(channel, uint8_t(keySlot), blob, length)) != 0)
                return result;
        }
        // Private keys never leave the token.
        if (flags & EXPORT_PRIVATE)
            return KAVIX_ERR_INVAILDPARAM;
        return 0;
    });
}
