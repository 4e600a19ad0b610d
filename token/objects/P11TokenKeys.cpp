// P11_TOKEN_ key pairs: generation with the public value handed back, the
// generation variants, public-key export and key import.
#include "P11TokenApi.h"

#include "ByteOrder.h"
#include "KavixToken.h"
#include "KeySlotReclaim.h"
#include "P11TokenGuard.h"
#include "ObjectCacheSeen.h"

#include <cstring>

using namespace Kavix;
namespace LE = ZEL::Helper::LittleEndian;

namespace {

// The three key-pair functions and the export log under one name.
constexpr const char* kKeyPairLog = "P11_TOKEN_GeneratePairKey";

// Buffer size for the export; a reported length above it is refused as invalid data.
constexpr uint32_t kExportRoom = 2304;
// Export flag used when the pair was generated with parameters.
constexpr uint32_t kExportPublic = 0x20000;
constexpr uint32_t kExportCurvePoint = 0xA0000; // public part, the curve point only
// Upper bound on the public value handed back; a larger count in the blob is refused.
constexpr uint32_t kMaxPublicValue = 256;
// An export whose first four bytes differ is refused as invalid data.
const unsigned char kPublicBlobMagic[4] = {0x4D, 0x45, 0x20, 0x33}; // "ME 3"

// An in-out 32-bit value of the token core behind a CK_ULONG pointer.
class InOut32 {
public:
    // The caller's value is narrowed on construction, so one above 32 bits throws before the token
    // core is called. A null pointer starts at 0.
    explicit InOut32(CK_ULONG_PTR pointer) : m_pointer(pointer), m_value(pointer ? P11Narrow(*pointer) : 0) {}
    uint32_t* Ptr() { return &m_value; }
    // Hands the token core's answer back to the caller.
    void Store() const
    {
        if (m_pointer != nullptr)
            *m_pointer = m_value;
    }

private:
    // Null when the caller gave no pointer; Store then writes nothing.
    CK_ULONG_PTR m_pointer;
    uint32_t m_value;
};

} // namespace

extern "C" {

ZEL_EXPORT CK_RV P11_TOKEN_GeneratePairKey(CK_SLOT_ID slot, CK_ULONG bits, CK_BYTE_PTR parameters,
                                           CK_ULONG parameterLength, CK_BYTE_PTR keyNumber, CK_BYTE_PTR publicValue,
                                           CK_ULONG_PTR publicLength)
{
    // Error= lines carry the shared key-pair name; Error!!! lines carry this function's name.
    return P11Guard(kKeyPairLog, "P11_TOKEN_GeneratePairKey", P11_GUARD_QUIET, __LINE__, [&]() -> int64_t {
        P11_REQUIRE(keyNumber);
        P11_REQUIRE(publicValue);
        P11_REQUIRE(publicLength);
        if (parameters == nullptr && parameterLength != 0)
            return KAVIX_ERR_INVAILDPARAM;
        const uint32_t tokenSlot = P11Narrow(slot);
        // Held for the rest of the body, so it spans both the generation and the export.
        ObjectCacheSeen::COwnChange change(tokenSlot);
        uint32_t keySlot = 0;
        // The caller writes the pair's objects next: a slot left holding a
        // pair no object names may be taken back.
        int64_t result = GenerateKeyPairReclaiming(tokenSlot, &keySlot, P11Narrow(bits), parameters,
                                                   P11Narrow(parameterLength));
        // On a failed generation neither keyNumber nor publicValue has been written.
        if (result != 0)
            return result;
        *keyNumber = CK_BYTE(keySlot);

        // An RSA pair (with its exponent given) exports modulus and exponent;
        // an elliptic-curve pair its point, whose 04 prefix is skipped.
        const bool curve = parameters == nullptr;
        unsigned char blob[kExportRoom] = {};
        uint32_t length = kExportRoom;
        // Whether the pair is a curve is judged only by parameters being null.
        result = KavixT_ExportPairKey(tokenSlot, keySlot, curve ? kExportCurvePoint : kExportPublic, blob, &length);
        if (result != 0)
            return result;
        // At least 12 bytes: the 4-byte magic, the 4-byte little-endian value length n, and data.
        if (length < 12 || length > kExportRoom || std::memcmp(blob, kPublicBlobMagic, 4) != 0)
            return KAVIX_ERR_INVAILDDATA;
        const uint32_t n = LE::UInt32FromBytes(blob + 4);
        // The value starts a third of the way into the blob, one byte later for a curve point. A
        // 195-byte export gives start 65, or 66 for a curve, and needs start + n <= 195.
        const uint32_t start = length / 3 + (curve ? 1 : 0);
        if (n == 0 || n > kMaxPublicValue || start + n > length)
            return KAVIX_ERR_INVAILDDATA;
        // The needed length is written before the check, so n = 65 with room 64 returns
        // BUFFER_TOO_SMALL and 65. The generated pair and *keyNumber remain.
        const CK_ULONG room = *publicLength;
        *publicLength = n;
        if (room < n)
            return KAVIX_ERR_P11_BUFFER_TOO_SMALL;
        std::memcpy(publicValue, blob + start, n);
        return 0;
    });
}

// keyNumber is in-out: its value goes to the token core, and the answer is written back even when
// generation fails.
ZEL_EXPORT CK_RV P11_TOKEN_GeneratePairKey_1(CK_SLOT_ID slot, CK_ULONG_PTR keyNumber, CK_ULONG bits, CK_BYTE_PTR data,
                                             CK_ULONG length)
{
    return P11Guard(kKeyPairLog, "P11_TOKEN_GeneratePairKey_1", P11_GUARD_QUIET, __LINE__, [&]() -> int64_t {
        P11_REQUIRE(keyNumber);
        InOut32 keySlot(keyNumber);
        ObjectCacheSeen::COwnChange change(P11Narrow(slot));
        const int64_t result =
            KavixT_GeneratePairKey(P11Narrow(slot), keySlot.Ptr(), P11Narrow(bits), data, P11Narrow(length));
        keySlot.Store();
        return result;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_GeneratePairKeyEx(CK_SLOT_ID slot, CK_ULONG count, void* records, CK_ULONG_PTR firstKey,
                                             CK_ULONG_PTR secondKey)
{
    // records is required, but either key pointer may be null, in which case that answer is
    // dropped.
    return P11Guard(kKeyPairLog, "P11_TOKEN_GeneratePairKeyEx", P11_GUARD_QUIET, __LINE__, [&]() -> int64_t {
        P11_REQUIRE(records);
        InOut32 first(firstKey);
        InOut32 second(secondKey);
        ObjectCacheSeen::COwnChange change(P11Narrow(slot));
        const int64_t result = KavixT_GeneratePairKeyEx(P11Narrow(slot), P11Narrow(count), records, first.Ptr(), second.Ptr());
        first.Store();
        second.Store();
        return result;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_ExportPairKey(CK_SLOT_ID slot, CK_ULONG keyNumber, CK_ULONG flags, CK_BYTE_PTR blob,
                                         CK_ULONG_PTR length)
{
    return P11Guard(kKeyPairLog, "P11_TOKEN_ExportPairKey", P11_GUARD_QUIET, __LINE__, [&]() -> int64_t {
        P11_REQUIRE(length);
        // The caller's room is clamped to 32 bits, and the length the token core reports is
        // written back whatever the result.
        uint32_t room = *length > UINT32_MAX ? UINT32_MAX : uint32_t(*length);
        const int64_t result = KavixT_ExportPairKey(P11Narrow(slot), P11Narrow(keyNumber), P11Narrow(flags), blob, &room);
        *length = room;
        return result;
    });
}

// The key slot comes back through keyNumber, written back whatever the result.
ZEL_EXPORT CK_RV P11_TOKEN_ImportPlainKey(CK_SLOT_ID slot, CK_ULONG_PTR keyNumber, CK_BYTE_PTR blob, CK_ULONG length)
{
    P11_TOKEN_GUARD("P11_TOKEN_ImportPlainKey", {
        P11_REQUIRE(keyNumber);
        P11_REQUIRE(blob);
        InOut32 keySlot(keyNumber);
        ObjectCacheSeen::COwnChange change(P11Narrow(slot));
        const int64_t result = KavixT_ImportPlainKey(P11Narrow(slot), keySlot.Ptr(), blob, P11Narrow(length));
        keySlot.Store();
        return result;
    });
}

// Same shape as ImportPlainKey, with flags forwarded to the token core's pair import.
ZEL_EXPORT CK_RV P11_TOKEN_ImportCipherKey(CK_SLOT_ID slot, CK_ULONG_PTR keyNumber, CK_ULONG flags, CK_BYTE_PTR blob,
                                           CK_ULONG length)
{
    P11_TOKEN_GUARD("P11_TOKEN_ImportCipherKey", {
        P11_REQUIRE(keyNumber);
        P11_REQUIRE(blob);
        InOut32 keySlot(keyNumber);
        ObjectCacheSeen::COwnChange change(P11Narrow(slot));
        const int64_t result =
            KavixT_ImportPairKey(P11Narrow(slot), keySlot.Ptr(), P11Narrow(flags), blob, P11Narrow(length));
        keySlot.Store();
        return result;
    });
}

} // extern "C"
