// P11_TOKEN_ digests, computed on the host.
#include "P11TokenApi.h"

#include "OsslHelpers.h"
#include "P11TokenGuard.h"

#include <cstring>

using namespace Kavix;

namespace {

// The largest digest (SHA-512).
constexpr unsigned kDigestRoom = 64;

// Maps a PKCS#11 digest mechanism to the host hash type; 0 marks a mechanism with no mapping,
// which DigestInit answers with CKR_MECHANISM_INVALID.
int HostDigestType(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_MD5:
        return OSSL_HASH_MD5;
    case CKM_SHA_1:
        return OSSL_HASH_SHA1;
    case CKM_SHA256:
        return OSSL_HASH_SHA256;
    case CKM_SHA384:
        return OSSL_HASH_SHA384;
    case CKM_SHA512:
        return OSSL_HASH_SHA512;
    case CKM_VENDOR_SM3:
        return OSSL_HASH_SM3;
    default:
        return 0;
    }
}

// Finishes the digest (the handle is freed in every case) and copies it to
// the caller's buffer when it fits.
int64_t FinishInto(void* digest, CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    // A missing buffer is an error here, not a size query, and the digest is already ended, so the
    // caller cannot retry with the same handle.
    if (out == nullptr || outLength == nullptr) {
        Ossl_DigestFinal(digest, nullptr, nullptr);
        return KAVIX_ERR_INVAILDPARAM;
    }
    unsigned char value[kDigestRoom];
    unsigned int length = 0;
    // value holds 64 bytes, so a reported length of 0 or above 64 counts as a host failure.
    if (Ossl_DigestFinal(digest, value, &length) != 1 || length == 0 || length > kDigestRoom)
        return KAVIX_ERR_P11_FUNCTION_FAILED;
    // The needed length is written before the size check: SHA-256 into a 20-byte buffer sets
    // *outLength to 32 and returns BUFFER_TOO_SMALL, with the digest already finished.
    const CK_ULONG room = *outLength;
    *outLength = length;
    if (room < length)
        return KAVIX_ERR_P11_BUFFER_TOO_SMALL;
    std::memcpy(out, value, length);
    return 0;
}

// The data in pieces the host digest takes (32-bit lengths).
bool Feed(void* digest, const CK_BYTE* data, CK_ULONG length)
{
    while (length > 0) {
        // Pieces are at most 2^30 bytes, so a 3 GiB input goes in as three 1 GiB updates; the
        // first failing update stops the loop.
        const unsigned int piece = length > 0x40000000UL ? 0x40000000U : unsigned(length);
        if (Ossl_DigestUpdate(digest, data, piece) != 1)
            return false;
        data += piece;
        length -= piece;
    }
    return true;
}

} // namespace

extern "C" {

// On success *digest holds the new host handle, which Digest or DigestFinal later ends.
ZEL_EXPORT CK_RV P11_TOKEN_DigestInit(CK_SESSION_HANDLE, void** digest, CK_MECHANISM_TYPE mechanism)
{
    P11_TOKEN_GUARD("P11_TOKEN_DigestInit", {
        P11_REQUIRE(digest);
        const int type = HostDigestType(mechanism);
        if (type == 0)
            return CKR_MECHANISM_INVALID; // the PKCS#11 code, as the provider expects here
        *digest = nullptr;
        if (Ossl_DigestInit(digest, type) != 1 || *digest == nullptr)
            return KAVIX_ERR_P11_FUNCTION_FAILED;
        return 0;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_Digest(CK_SESSION_HANDLE, void* digest, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                                  CK_ULONG_PTR outLength)
{
    P11_TOKEN_GUARD("P11_TOKEN_Digest", {
        P11_REQUIRE(digest);
        if ((data == nullptr && length != 0) || !Feed(digest, data, length)) {
            // Any failure before finishing also ends the handle, so the one-shot call does not
            // leave it open on these paths.
            Ossl_DigestFinal(digest, nullptr, nullptr);
            return data == nullptr ? KAVIX_ERR_INVAILDPARAM : KAVIX_ERR_P11_FUNCTION_FAILED;
        }
        return FinishInto(digest, out, outLength);
    });
}

// Unlike Digest, a failure here leaves the handle open; only Digest and DigestFinal end it.
ZEL_EXPORT CK_RV P11_TOKEN_DigestUpdate(CK_SESSION_HANDLE, void* digest, CK_BYTE_PTR data, CK_ULONG length)
{
    P11_TOKEN_GUARD("P11_TOKEN_DigestUpdate", {
        P11_REQUIRE(digest);
        if (data == nullptr && length != 0)
            return KAVIX_ERR_INVAILDPARAM;
        return Feed(digest, data, length) ? 0 : int64_t(KAVIX_ERR_P11_FUNCTION_FAILED);
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_DigestFinal(CK_SESSION_HANDLE, void* digest, CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    P11_TOKEN_GUARD("P11_TOKEN_DigestFinal", {
        P11_REQUIRE(digest);
        return FinishInto(digest, out, outLength);
    });
}

} // extern "C"
