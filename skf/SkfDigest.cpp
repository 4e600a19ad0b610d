// SKF digests on the host: SM3 (with the signer's Z value when a public key
// and an ID are given), SHA-1 and SHA-256 behind hash handles.
#include "SkfCommon.h"

#include "OsslHelpers.h"

#include <cstring>

using namespace skf;

namespace {

// The ID length is bounded so that its bit count fits the two-byte ENTL: 830 × 8 = 6640.
constexpr ULONG kMaxId = 830;

// The SM2 curve parameters a, b, xG and yG.
const unsigned char kCurve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

struct Algorithm {
    ULONG id;
    int hostType;
    // The expected digest size. Final rejects any result of another length, and the Digest calls
    // report it as the required buffer size.
    uint32_t length;
};
// hostType is passed to Ossl_DigestInit as it stands. SM3's 8 is also the selector used for the Z
// hash.
const Algorithm kAlgorithms[] = {{SGD_SM3, 8, 32}, {SGD_SHA1, 3, 20}, {SGD_SHA256, 4, 32}};

ULONG Update(HashRecord* h, const BYTE* data, ULONG length)
{
    // Null or zero-length data is an error, not a no-op.
    if (data == nullptr || length == 0)
        return SAR_INVALIDPARAMERR;
    // Final sets digest to null, so updates after finishing fail.
    if (h->digest == nullptr)
        return SAR_FAIL; // finished: only closing is left
    return Ossl_DigestUpdate(h->digest, data, length) == 1 ? ULONG(SAR_OK) : ULONG(SAR_FAIL);
}

ULONG Final(HashRecord* h, BYTE* out, ULONG* length)
{
    if (h->digest == nullptr)
        return SAR_FAIL;
    // The size is checked before finishing, so a buffer that is too small leaves the hash open for
    // a retry with the length returned.
    if (*length < h->digestLength) {
        *length = h->digestLength;
        return SAR_BUFFER_TOO_SMALL;
    }
    unsigned char digest[64];
    unsigned int n = sizeof(digest);
    const int ok = Ossl_DigestFinal(h->digest, digest, &n);
    // Cleared whether or not the final step succeeded, so any Final call ends the hash.
    h->digest = nullptr;
    if (ok != 1 || n != h->digestLength)
        return SAR_FAIL;
    std::memcpy(out, digest, n);
    *length = n;
    return SAR_OK;
}

} // namespace

extern "C" {

SKF_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                       HANDLE* phHash)
{
    return Run("SKF_DigestInit", [&](ZEL::CTrace&) -> ULONG {
        if (FindAs<DeviceRecord>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (phHash == nullptr)
            return SAR_INVALIDPARAMERR;
        *phHash = nullptr;
        const Algorithm* a = nullptr;
        for (const auto& candidate : kAlgorithms)
            if (candidate.id == ulAlgID)
                a = &candidate;
        if (a == nullptr)
            return SAR_INVALIDPARAMERR;
        // Z is only used for SM3 when a key or an ID is given. For SHA-1 and SHA-256, both are
        // ignored.
        const bool withZ = ulAlgID == SGD_SM3 && (pPubKey != nullptr || pucID != nullptr);
        if (withZ && (pPubKey == nullptr || pucID == nullptr || ulIDLen == 0))
            return SAR_INVALIDPARAMERR;
        if (withZ && ulIDLen > kMaxId)
            return SAR_INVALIDPARAMERR;
        auto h = std::make_unique<HashRecord>();
        h->algorithm = ulAlgID;
        h->digestLength = a->length;
        if (Ossl_DigestInit(&h->digest, a->hostType) != 1 || h->digest == nullptr)
            return SAR_FAIL;
        if (withZ) {
            // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA)
            Bytes input;
            // ENTL is the ID length in bits, big-endian in two bytes. For example, a 16-byte ID
            // gives 128 bits, written as 0x00 0x80.
            const uint32_t bits = ulIDLen * 8;
            input.push_back(uint8_t(bits >> 8));
            input.push_back(uint8_t(bits));
            input.insert(input.end(), pucID, pucID + ulIDLen);
            input.insert(input.end(), kCurve, kCurve + sizeof(kCurve));
            // Only bytes 32 to 63 of each 64-byte coordinate are hashed.
            input.insert(input.end(), pPubKey->XCoordinate + 32, pPubKey->XCoordinate + 64);
            input.insert(input.end(), pPubKey->YCoordinate + 32, pPubKey->YCoordinate + 64);
            void* z = nullptr;
            unsigned int zLength = sizeof(h->z);
            if (Ossl_DigestInit(&z, 8) != 1 || Ossl_DigestUpdate(z, input.data(), unsigned(input.size())) != 1) {
                if (z != nullptr)
                    Ossl_DigestFinal(z, nullptr, nullptr);
                return SAR_FAIL;
            }
            unsigned char zOut[64];
            zLength = sizeof(zOut);
            if (Ossl_DigestFinal(z, zOut, &zLength) != 1 || zLength != 32)
                return SAR_FAIL;
            std::memcpy(h->z, zOut, 32);
            h->zLength = 32;
            h->publicKey = *pPubKey;
            // Z is fed to the message digest before any data, so the final result is SM3(Z ||
            // message).
            if (Ossl_DigestUpdate(h->digest, h->z, 32) != 1)
                return SAR_FAIL;
        }
        *phHash = AddHandle(std::move(h), hDev);
        return SAR_OK;
    });
}

SKF_API SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    return Run("SKF_DigestUpdate", [&](ZEL::CTrace&) -> ULONG {
        HashRecord* h = FindAs<HashRecord>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        return Update(h, pbData, ulDataLen);
    });
}

SKF_API SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    return Run("SKF_DigestFinal", [&](ZEL::CTrace&) -> ULONG {
        HashRecord* h = FindAs<HashRecord>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulHashLen == nullptr)
            return SAR_INVALIDPARAMERR;
        // A null output only reports the length; the hash stays open.
        if (pHashData == nullptr) {
            *pulHashLen = h->digestLength;
            return SAR_OK;
        }
        return Final(h, pHashData, pulHashLen);
    });
}

SKF_API SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    return Run("SKF_Digest", [&](ZEL::CTrace&) -> ULONG {
        HashRecord* h = FindAs<HashRecord>(hHash, Kind::Hash);
        if (h == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulHashLen == nullptr)
            return SAR_INVALIDPARAMERR;
        if (pbHashData == nullptr) {
            *pulHashLen = h->digestLength;
            return SAR_OK;
        }
        // Both checks come before Update, so a finished handle or a short buffer consumes no data.
        if (h->digest == nullptr)
            return SAR_FAIL;
        if (*pulHashLen < h->digestLength) {
            *pulHashLen = h->digestLength;
            return SAR_BUFFER_TOO_SMALL;
        }
        ULONG rv = Update(h, pbData, ulDataLen);
        // The data is added to whatever earlier SKF_DigestUpdate calls fed in, and the hash is
        // then finished.
        return rv != SAR_OK ? rv : Final(h, pbHashData, pulHashLen);
    });
}

} // extern "C"
