// P11_TOKEN_ signing with a key pair on the token: RSA PKCS#1 with or
// without a hash chosen by the mechanism, and SM2 with SM3 over Z and the
// message; the SM2 signature comes back DER-encoded.
#include "P11TokenApi.h"

#include "KavixToken.h"
#include "KeyCryptoCommands.h"
#include "OsslHelpers.h"
#include "OsslSm2.h"
#include "P11MechanismTable.h"
#include "P11ObjectList.h"
#include "P11TokenGuard.h"
#include "P11VendorDefs.h"

#include <cstring>

using namespace Kavix;

namespace {

constexpr CK_ULONG kMaxPublicValue = 256; // a 2048-bit modulus
constexpr CK_ULONG kSm2SignatureRoom = 72; // the longest DER r and s
constexpr CK_ULONG kUncompressedPointLength = 65;
constexpr unsigned char kUncompressedPoint = 0x04;
constexpr uint32_t kSm2DigestLength = 32;
constexpr uint32_t kExportPublic = 0x20000;
constexpr uint32_t kExportCurvePoint = 0xA0000;
// The signer's ID that goes into Z when the caller names none.
const unsigned char kDefaultUserId[] = "1234567812345678";
constexpr uint32_t kDefaultUserIdLength = 16;

// The key's public value (modulus, or curve point): from the object, or
// from the key pair on the token when the object lacks it.
ZEL::CBufferT<unsigned char> PublicValue(const CP11ObjectNode& key, uint32_t slot, CK_BYTE keyNumber, bool curve)
{
    ZEL::CBufferT<unsigned char> value;
    if (key.GetValue(curve ? CKA_EC_POINT : CKA_MODULUS, value) && !value.IsEmpty())
        return value;
    unsigned char blob[CP11ObjectList::kKeyBlobRoom] = {};
    uint32_t length = sizeof(blob);
    const int64_t result =
        KavixT_ExportPairKey(slot, keyNumber, curve ? kExportCurvePoint : kExportPublic, blob, &length);
    if (result != 0)
        KAVIX_THROW(result, "KavixT_ExportPairKey");
    if (length > sizeof(blob))
        KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "KAVIX_ERR_INVAILDDATA");
    return P11KeyValueFromBlob(blob, length, nullptr);
}

// The first 32-bit word of the mechanism's parameter says the data is
// already wrapped; a parameter shorter than that says nothing.
bool DataAlreadyWrapped(const CK_MECHANISM& mechanism)
{
    if (mechanism.pParameter == nullptr || mechanism.ulParameterLen < sizeof(uint32_t))
        return false;
    uint32_t word = 0;
    std::memcpy(&word, mechanism.pParameter, sizeof(word));
    return word != 0;
}

// e = SM3(Z || data), Z over the key's point and the default user ID.
void Sm2Digest(const ZEL::CBufferT<unsigned char>& point, const CK_BYTE* data, CK_ULONG length,
               unsigned char (&e)[kSm2DigestLength])
{
    unsigned char z[kSm2DigestLength];
    unsigned int zLength = 0;
    if (Ossl_Z_SM3(point.GetData(), unsigned(point.GetLength()), kDefaultUserId, kDefaultUserIdLength, z, &zLength) !=
            1 ||
        zLength != sizeof(z))
        KAVIX_THROW(KAVIX_ERR_P11_FUNCTION_FAILED, "Ossl_Z_SM3");
    void* digest = nullptr;
    if (Ossl_DigestInit(&digest, OSSL_HASH_SM3) != 1 || digest == nullptr)
        KAVIX_THROW(KAVIX_ERR_P11_FUNCTION_FAILED, "Ossl_DigestInit");
    bool fed = Ossl_DigestUpdate(digest, z, sizeof(z)) == 1;
    for (CK_ULONG done = 0; fed && done < length;) {
        const unsigned int piece = length - done > 0x40000000UL ? 0x40000000U : unsigned(length - done);
        fed = Ossl_DigestUpdate(digest, data + done, piece) == 1;
        done += piece;
    }
    unsigned char value[64];
    unsigned int valueLength = 0;
    if (!fed) {
        Ossl_DigestFinal(digest, nullptr, nullptr);
        KAVIX_THROW(KAVIX_ERR_P11_FUNCTION_FAILED, "Ossl_DigestUpdate");
    }
    if (Ossl_DigestFinal(digest, value, &valueLength) != 1 || valueLength != kSm2DigestLength)
        KAVIX_THROW(KAVIX_ERR_P11_FUNCTION_FAILED, "Ossl_DigestFinal");
    std::memcpy(e, value, kSm2DigestLength);
}

int64_t SignSm2(uint32_t slot, CK_BYTE keyNumber, CK_MECHANISM_TYPE mechanism, const ZEL::CBufferT<unsigned char>& point,
                const CK_BYTE* data, CK_ULONG length, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength)
{
    unsigned char e[kSm2DigestLength];
    if (mechanism == CKM_VENDOR_SM2) {
        if (length != kSm2DigestLength)
            return KAVIX_ERR_P11_DATA_LEN_RANGE;
        std::memcpy(e, data, kSm2DigestLength);
    } else {
        Sm2Digest(point, data, length, e);
    }
    unsigned char rs[kMaxPublicValue];
    uint32_t rsLength = sizeof(rs);
    const int64_t result = KavixT_EccSign(slot, keyNumber, HASH_SM3, e, kSm2DigestLength, rs, &rsLength);
    if (result != 0)
        return result;
    if (rsLength != 64)
        return KAVIX_ERR_INVAILDDATA;
    unsigned int derLength = unsigned(*signatureLength > kSm2SignatureRoom ? kSm2SignatureRoom : *signatureLength);
    if (Ossl_ConvertFormat_SM2(rs, rsLength, signature, &derLength) != 1) {
        *signatureLength = derLength;
        return derLength > 0 && derLength <= kSm2SignatureRoom ? int64_t(KAVIX_ERR_P11_BUFFER_TOO_SMALL)
                                                               : int64_t(KAVIX_ERR_P11_FUNCTION_FAILED);
    }
    *signatureLength = derLength;
    return 0;
}

int64_t SignRsa(uint32_t slot, CK_BYTE keyNumber, const CK_MECHANISM& mechanism, const CK_BYTE* data, CK_ULONG length,
                CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength)
{
    const uint32_t wrapped = DataAlreadyWrapped(mechanism) ? uint32_t(HASH_DATA_WRAPPED) : 0;
    uint32_t flags = 0;
    const CK_BYTE* input = data;
    CK_ULONG inputLength = length;
    if (const RsaHashMechanism* hash = FindRsaHashMechanism(mechanism.mechanism)) {
        // The data is the digest of that hash.
        flags = hash->hashFlag | wrapped;
    } else if (mechanism.mechanism == CKM_RSA_PKCS) {
        if (const RsaHashMechanism* info = FindDigestInfo(data, length)) {
            // A DigestInfo: the token adds the prefix again to the digest.
            flags = info->hashFlag;
            input = data + info->prefixLength;
            inputLength = info->digestLength;
        } else {
            flags = HASH_RAW_PKCS1 | wrapped;
        }
    } else {
        return KAVIX_ERR_P11_MECHANISM_INVALID;
    }
    if (inputLength > kMaxPublicValue)
        return KAVIX_ERR_P11_DATA_LEN_RANGE;

    unsigned char out[kMaxPublicValue];
    uint32_t outLength = sizeof(out);
    const int64_t result =
        KavixT_RsaSign(slot, keyNumber, flags, input, uint32_t(inputLength), out, &outLength);
    if (result != 0)
        return result;
    if (outLength == 0 || outLength > sizeof(out))
        return KAVIX_ERR_INVAILDDATA;
    const CK_ULONG room = *signatureLength;
    *signatureLength = outLength;
    if (room < outLength)
        return KAVIX_ERR_P11_BUFFER_TOO_SMALL;
    std::memcpy(signature, out, outLength);
    return 0;
}

} // namespace

extern "C" {

ZEL_EXPORT CK_RV P11_TOKEN_Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_PTR mechanism, CK_BYTE_PTR data, CK_ULONG length,
                                CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength)
{
    P11_TOKEN_GUARD("P11_TOKEN_Sign", {
        P11_REQUIRE(mechanism);
        P11_REQUIRE(signatureLength);
        if (data == nullptr && length != 0)
            return KAVIX_ERR_INVAILDPARAM;

        const ZEL::CSmartPtr<CP11ObjectNode> node = g_p11ObjectList.GetObject(key);
        const CK_BYTE keyNumber = node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0);
        if (keyNumber == 0)
            return KAVIX_ERR_NOTSUPPORTED; // not a key on the token
        const uint32_t slot = P11Narrow(node->GetSlotID());
        // A key whose object carries a curve point and no modulus is a curve
        // key even when its key type was left at the RSA default (the cache
        // fills in the point of such keys when it loads them).
        ZEL::CBufferT<unsigned char> probe;
        const bool pointOnly = !node->GetValue(CKA_MODULUS, probe) && node->GetValue(CKA_EC_POINT, probe);
        const bool curveKeyType = node->GetValue_ULong(CKA_KEY_TYPE, CKK_RSA) == CKK_EC || pointOnly;
        ZEL::CBufferT<unsigned char> publicValue = PublicValue(*node, slot, keyNumber, curveKeyType);
        const CK_ULONG valueLength = CK_ULONG(publicValue.GetLength());
        // An SM2 key: its object says so, or its value is an uncompressed
        // point 04 || X || Y. Bare coordinates (64 bytes) are a point only for
        // a curve key: for an RSA object they are a 512-bit modulus.
        const bool curve =
            curveKeyType || (valueLength == kUncompressedPointLength && publicValue.GetData()[0] == kUncompressedPoint);
        if (!curve && valueLength > kMaxPublicValue)
            return KAVIX_ERR_INVAILDDATA;

        if (!curve && FindRsaHashMechanism(mechanism->mechanism) == nullptr && mechanism->mechanism != CKM_RSA_PKCS)
            return KAVIX_ERR_P11_MECHANISM_INVALID;

        const CK_ULONG needed = curve ? kSm2SignatureRoom : valueLength;
        if (signature == nullptr) {
            *signatureLength = needed;
            return 0;
        }
        if (*signatureLength < needed) {
            *signatureLength = needed;
            return KAVIX_ERR_P11_BUFFER_TOO_SMALL;
        }
        if (curve) {
            // An SM2 key signs SM3(Z || data), or with the raw mechanism e itself.
            const CK_MECHANISM_TYPE sm2 =
                mechanism->mechanism == CKM_VENDOR_SM2 ? CKM_VENDOR_SM2 : CKM_VENDOR_SM2_SM3;
            return SignSm2(slot, keyNumber, sm2, publicValue, data, length, signature, signatureLength);
        }
        return SignRsa(slot, keyNumber, *mechanism, data, length, signature, signatureLength);
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_Sign_KESL(void)
{
    return CK_RV(uint32_t(KAVIX_ERR_NOTSUPPORTED));
}

} // extern "C"
