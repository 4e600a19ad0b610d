// Digest handles, DigestInfo encoding and the signature NIDs of the hash
// flags.
//
// MD5, SHA-1 and SHA-2 run on OpenSSL's block functions rather than EVP so
// that Ossl_DigestUpdateEx can read the chaining state; SM3, whose state
// OpenSSL 3 does not expose at all, runs on our own implementation (Sm3.h).
#define OPENSSL_SUPPRESS_DEPRECATED // MD5_CTX, SHA_CTX, SHA256_CTX, SHA512_CTX

#include "OsslAlgorithms.h"
#include "OsslHelpers.h"
#include "Sm3.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

using Kavix::Ossl::Guard;

namespace {

struct DigestHandle {
    int type;
    union {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256;
        SHA512_CTX sha512;
        Kavix::Ossl::Sm3 sm3;
    } block;
};

void FreeHandle(DigestHandle* handle)
{
    OPENSSL_cleanse(handle, sizeof(*handle)); // the block buffer holds message bytes
    delete handle;
}

bool Feed(DigestHandle* handle, const unsigned char* data, size_t length)
{
    if (length == 0)
        return true;
    switch (handle->type) {
    case OSSL_HASH_MD5: return MD5_Update(&handle->block.md5, data, length) == 1;
    case OSSL_HASH_SHA1: return SHA1_Update(&handle->block.sha1, data, length) == 1;
    case OSSL_HASH_SHA256: return SHA256_Update(&handle->block.sha256, data, length) == 1;
    case OSSL_HASH_SHA384: return SHA384_Update(&handle->block.sha512, data, length) == 1;
    case OSSL_HASH_SHA512: return SHA512_Update(&handle->block.sha512, data, length) == 1;
    case OSSL_HASH_SM3: handle->block.sm3.Update(data, length); return true;
    default: return false;
    }
}

void PutWord32(unsigned char* out, uint32_t word)
{
    out[0] = uint8_t(word >> 24);
    out[1] = uint8_t(word >> 16);
    out[2] = uint8_t(word >> 8);
    out[3] = uint8_t(word);
}

void PutWord64(unsigned char* out, uint64_t word)
{
    PutWord32(out, uint32_t(word >> 32));
    PutWord32(out + 4, uint32_t(word));
}

// Chaining state, words big-endian; returns the byte count.
unsigned int ChainingState(const DigestHandle* handle, unsigned char* out)
{
    switch (handle->type) {
    case OSSL_HASH_MD5: {
        const MD5_CTX& c = handle->block.md5;
        const uint32_t words[4] = {c.A, c.B, c.C, c.D};
        for (int i = 0; i < 4; ++i)
            PutWord32(out + 4 * i, words[i]);
        return 16;
    }
    case OSSL_HASH_SHA1: {
        const SHA_CTX& c = handle->block.sha1;
        const uint32_t words[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
        for (int i = 0; i < 5; ++i)
            PutWord32(out + 4 * i, words[i]);
        return 20;
    }
    case OSSL_HASH_SHA256:
        for (int i = 0; i < 8; ++i)
            PutWord32(out + 4 * i, handle->block.sha256.h[i]);
        return 32;
    case OSSL_HASH_SHA384: // the full state, not just the 48 output bytes
    case OSSL_HASH_SHA512:
        for (int i = 0; i < 8; ++i)
            PutWord64(out + 8 * i, handle->block.sha512.h[i]);
        return 64;
    case OSSL_HASH_SM3: {
        uint32_t words[8];
        handle->block.sm3.State(words);
        for (int i = 0; i < 8; ++i)
            PutWord32(out + 4 * i, words[i]);
        OPENSSL_cleanse(words, sizeof(words));
        return 32;
    }
    default: return 0;
    }
}

} // namespace

extern "C" {

ZEL_EXPORT int Ossl_DigestInit(void** handle, OSSL_HASHTYPE type)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr)
            return 0;
        *handle = nullptr;
        if (Kavix::Ossl::X_EVP_md(type) == nullptr)
            return 0;
        DigestHandle* h = new (std::nothrow) DigestHandle;
        if (h == nullptr)
            return 0;
        std::memset(static_cast<void*>(h), 0, sizeof(*h));
        h->type = type;
        bool started = false;
        switch (type) {
        case OSSL_HASH_MD5: started = MD5_Init(&h->block.md5) == 1; break;
        case OSSL_HASH_SHA1: started = SHA1_Init(&h->block.sha1) == 1; break;
        case OSSL_HASH_SHA256: started = SHA256_Init(&h->block.sha256) == 1; break;
        case OSSL_HASH_SHA384: started = SHA384_Init(&h->block.sha512) == 1; break;
        case OSSL_HASH_SHA512: started = SHA512_Init(&h->block.sha512) == 1; break;
        case OSSL_HASH_SM3:
            h->block.sm3.Init();
            started = true;
            break;
        }
        if (!started) {
            FreeHandle(h);
            return 0;
        }
        *handle = h;
        return 1;
    });
}

ZEL_EXPORT int Ossl_DigestUpdate(void* handle, const unsigned char* data, unsigned int length)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr || (data == nullptr && length != 0))
            return 0;
        return Feed(static_cast<DigestHandle*>(handle), data, length) ? 1 : 0;
    });
}

ZEL_EXPORT int Ossl_DigestUpdateEx(void* handle, const unsigned char* data, unsigned int length, unsigned char* state,
                                   unsigned int* stateLength)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr || (data == nullptr && length != 0) || state == nullptr || stateLength == nullptr)
            return 0;
        DigestHandle* h = static_cast<DigestHandle*>(handle);
        if (!Feed(h, data, length))
            return 0;
        *stateLength = ChainingState(h, state);
        return 1;
    });
}

ZEL_EXPORT int Ossl_DigestFinal(void* handle, unsigned char* out, unsigned int* outLength)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr)
            return 0;
        DigestHandle* h = static_cast<DigestHandle*>(handle);
        int result = 1;
        if (out != nullptr && outLength != nullptr) {
            unsigned int length = 0;
            switch (h->type) {
            case OSSL_HASH_MD5: result = MD5_Final(out, &h->block.md5); length = MD5_DIGEST_LENGTH; break;
            case OSSL_HASH_SHA1: result = SHA1_Final(out, &h->block.sha1); length = SHA_DIGEST_LENGTH; break;
            case OSSL_HASH_SHA256: result = SHA256_Final(out, &h->block.sha256); length = SHA256_DIGEST_LENGTH; break;
            case OSSL_HASH_SHA384: result = SHA384_Final(out, &h->block.sha512); length = SHA384_DIGEST_LENGTH; break;
            case OSSL_HASH_SHA512: result = SHA512_Final(out, &h->block.sha512); length = SHA512_DIGEST_LENGTH; break;
            case OSSL_HASH_SM3:
                h->block.sm3.Final(out);
                length = Kavix::Ossl::Sm3::kDigestBytes;
                break;
            default: result = 0; break;
            }
            result = result == 1 ? 1 : 0;
            *outLength = result == 1 ? length : 0;
        }
        FreeHandle(h);
        return result;
    });
}

ZEL_EXPORT int Ossl_DigestEncode(OSSL_HASHTYPE type, unsigned char* out, unsigned int* outLength,
                                 const unsigned char* digest, unsigned int digestLength)
{
    return Guard(0, [&]() -> int {
        const EVP_MD* md = Kavix::Ossl::X_EVP_md(type);
        if (md == nullptr || outLength == nullptr || (digest == nullptr && digestLength != 0) ||
            digestLength > INT_MAX / 2)
            return 0;
        ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
        if (oid == nullptr || OBJ_length(oid) == 0)
            return 0;
        X509_SIG* sig = X509_SIG_new();
        if (sig == nullptr)
            return 0;
        X509_ALGOR* algorithm = nullptr;
        ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_getm(sig, &algorithm, &octets);
        int length = 0;
        if (X509_ALGOR_set0(algorithm, oid, V_ASN1_NULL, nullptr) == 1 &&
            ASN1_OCTET_STRING_set(octets, digest, int(digestLength)) == 1)
            length = i2d_X509_SIG(sig, nullptr);
        if (length > 0 && out != nullptr) {
            unsigned char* p = out;
            length = i2d_X509_SIG(sig, &p);
        }
        X509_SIG_free(sig);
        if (length <= 0)
            return 0;
        *outLength = unsigned(length);
        return 1;
    });
}

ZEL_EXPORT int Ossl_DigestDecode(OSSL_HASHTYPE, unsigned char* digest, unsigned int* digestLength,
                                 const unsigned char* der, unsigned int derLength)
{
    return Guard(0, [&]() -> int {
        if (digestLength == nullptr || der == nullptr || derLength == 0 || derLength > INT_MAX)
            return 0;
        const unsigned char* p = der;
        X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(derLength));
        if (sig == nullptr)
            return 0;
        if (p != der + derLength) { // trailing bytes: not a DigestInfo
            X509_SIG_free(sig);
            return 0;
        }
        const X509_ALGOR* algorithm = nullptr;
        const ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_get0(sig, &algorithm, &octets);
        const unsigned int needed = unsigned(ASN1_STRING_length(octets));
        int result = 1;
        if (digest != nullptr) {
            if (needed > *digestLength)
                result = 0;
            else
                std::memcpy(digest, ASN1_STRING_get0_data(octets), needed);
        }
        *digestLength = needed;
        X509_SIG_free(sig);
        return result;
    });
}

ZEL_EXPORT int Ossl_GetHashNID(unsigned int hashFlag)
{
    return Guard(0, [&]() -> int {
        switch (hashFlag) {
        case 0x10000: return NID_md5WithRSAEncryption;
        case 0x20000: return NID_sha1WithRSAEncryption;
        case 0x40000: return NID_sha256WithRSAEncryption;
        case 0x80000: return NID_sha384WithRSAEncryption;
        case 0x100000: return NID_sha512WithRSAEncryption;
        default: return OBJ_txt2nid("1.2.156.10197.1.501"); // SM2 with SM3, also for 0x800000
        }
    });
}

} // extern "C"
