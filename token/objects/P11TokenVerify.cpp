// P11_TOKEN_ verification and verify-recover of RSA PKCS#1 signatures, with a
// key pair on the token or with a public key blob on the host.
#include "P11TokenApi.h"

#include "ByteOrder.h"
#include "KavixToken.h"
#include "OsslHelpers.h"
#include "P11MechanismTable.h"
#include "P11TokenGuard.h"

#include <cstring>

using namespace Kavix;
namespace LE = ZEL::Helper::LittleEndian;

namespace {

constexpr uint32_t kSection = 256;        // a key blob's sections, and the largest modulus
constexpr uint32_t kRestoreFlags = 0xFF0000; // the token hands back the block the signature restores
constexpr unsigned kRecoverPkcs1 = 0x80000001; // public operation that strips PKCS#1 type 1 padding
const unsigned char kMagicPublic[4] = {0x4D, 0x45, 0x20, 0x33};  // "ME 3"
const unsigned char kMagicPrivate[4] = {0x4D, 0x45, 0x20, 0x34}; // "ME 4": the public part is the same

// The modulus and exponent of a public key blob, checked against its sections.
struct PublicKey {
    const unsigned char* n;
    uint32_t nLength;
    const unsigned char* e;
    uint32_t eLength;
};

PublicKey ReadBlob(const CK_BYTE* blob)
{
    if (std::memcmp(blob, kMagicPublic, 4) != 0 && std::memcmp(blob, kMagicPrivate, 4) != 0)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    PublicKey key{blob + kSection, LE::UInt32FromBytes(blob + 4), blob + 2 * kSection, LE::UInt32FromBytes(blob + 8)};
    if (key.nLength == 0 || key.nLength > kSection || key.eLength == 0 || key.eLength > kSection)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    return key;
}

// The public-key operation on the host; the recovered block's length, or
// -1 when the signature does not open to a PKCS#1 type 1 block.
int RecoverOnHost(const CK_BYTE* blob, const CK_BYTE* signature, uint32_t signatureLength,
                  unsigned char (&out)[kSection])
{
    const PublicKey key = ReadBlob(blob);
    if (signatureLength > key.nLength)
        return -1;
    return Ossl_RsaPublic_crypt(key.n, key.nLength, key.e, key.eLength, signature, signatureLength, out,
                                kRecoverPkcs1);
}

} // namespace

extern "C" {

ZEL_EXPORT CK_RV P11_TOKEN_Verify(CK_SLOT_ID slot, CK_ULONG keyNumber, const CK_BYTE* keyBlob,
                                  CK_MECHANISM_PTR mechanism, CK_BYTE_PTR signature, CK_ULONG signatureLength,
                                  CK_BYTE_PTR data, CK_ULONG dataLength)
{
    P11_TOKEN_GUARD("P11_TOKEN_Verify", {
        P11_REQUIRE(mechanism);
        const RsaHashMechanism* hash = FindRsaHashMechanism(mechanism->mechanism);
        if (hash == nullptr && mechanism->mechanism != CKM_RSA_PKCS)
            return KAVIX_ERR_P11_MECHANISM_INVALID;
        P11_REQUIRE(signature);
        if (data == nullptr && dataLength != 0)
            return KAVIX_ERR_INVAILDPARAM;
        if (signatureLength == 0 || signatureLength > kSection)
            return KAVIX_ERR_P11_SIGNATURE_INVALID;

        // What the signature must carry: the DigestInfo of the data taken as
        // the digest, or for CKM_RSA_PKCS the data itself.
        unsigned char expected[kSection];
        uint32_t expectedLength = 0;
        if (hash != nullptr) {
            if (dataLength > 64)
                return KAVIX_ERR_P11_DATA_LEN_RANGE;
            unsigned int length = sizeof(expected);
            if (Ossl_DigestEncode(hash->hostType, expected, &length, data, unsigned(dataLength)) != 1)
                return KAVIX_ERR_P11_FUNCTION_FAILED;
            expectedLength = length;
        } else {
            if (dataLength > kSection)
                return KAVIX_ERR_P11_DATA_LEN_RANGE;
            if (dataLength != 0)
                std::memcpy(expected, data, dataLength);
            expectedLength = uint32_t(dataLength);
        }

        if (keyNumber != 0)
            return KavixT_RsaVerify(P11Narrow(slot), P11Narrow(keyNumber), 0, signature, uint32_t(signatureLength),
                                    expected, &expectedLength);
        if (keyBlob == nullptr)
            return KAVIX_ERR_NOTSUPPORTED;
        unsigned char block[kSection];
        const int n = RecoverOnHost(keyBlob, signature, uint32_t(signatureLength), block);
        if (n < 0 || uint32_t(n) != expectedLength || std::memcmp(block, expected, expectedLength) != 0)
            return KAVIX_ERR_P11_SIGNATURE_INVALID;
        return 0;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_VerifyRecover(CK_SLOT_ID slot, CK_ULONG keyNumber, const CK_BYTE* keyBlob,
                                         CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR out,
                                         CK_ULONG_PTR outLength)
{
    P11_TOKEN_GUARD("P11_TOKEN_VerifyRecover", {
        P11_REQUIRE(signature);
        P11_REQUIRE(outLength);
        if (signatureLength == 0 || signatureLength > kSection)
            return KAVIX_ERR_P11_SIGNATURE_INVALID;

        unsigned char restored[kSection];
        uint32_t restoredLength = sizeof(restored);
        if (keyNumber != 0) {
            const int64_t result = KavixT_RsaVerify(P11Narrow(slot), P11Narrow(keyNumber), kRestoreFlags, signature,
                                                    uint32_t(signatureLength), restored, &restoredLength);
            if (result != 0)
                return result;
        } else {
            if (keyBlob == nullptr)
                return KAVIX_ERR_NOTSUPPORTED;
            const int n = RecoverOnHost(keyBlob, signature, uint32_t(signatureLength), restored);
            if (n <= 0)
                return KAVIX_ERR_P11_SIGNATURE_INVALID;
            restoredLength = uint32_t(n);
        }
        if (restoredLength > sizeof(restored))
            return KAVIX_ERR_INVAILDDATA;

        const CK_ULONG room = *outLength;
        *outLength = restoredLength;
        if (out == nullptr)
            return 0;
        if (room < restoredLength)
            return KAVIX_ERR_P11_BUFFER_TOO_SMALL;
        std::memcpy(out, restored, restoredLength);
        return 0;
    });
}

} // extern "C"
