// The token core's mechanism table.
#include "P11MechanismTable.h"

#include "KeyCryptoCommands.h"
#include "OsslHelpers.h"

#include <cstring>

namespace Kavix {

namespace {

// These capability sets are shared by the table rows. The static_assert after the table holds each
// set to its number, so changing either one breaks the build.
constexpr CK_FLAGS kKeyPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;                   // 0x10001
constexpr CK_FLAGS kRawAsym = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;   // 0x2B00
constexpr CK_FLAGS kHashSign = CKF_HW | CKF_SIGN | CKF_VERIFY;                     // 0x2801
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;                            // 0x300

// The array is sized by kP11MechanismCount, and P11Mechanisms reports the rows in this order. More
// initializers than that fail to compile, and fewer leave zero-filled rows at the end. Key-size
// units follow the header's rule: bits for asymmetric keys and DES3 key generation, bytes
// otherwise.
const P11MechanismEntry kTable[kP11MechanismCount] = {
    {CKM_EC_KEY_PAIR_GEN, 256, 512, kKeyPairGen},
    {0x80000001UL, 256, 512, kRawAsym}, // SM2 raw operation
    {0x80000002UL, 256, 512, kHashSign}, // SM2 signature with SM3
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, kKeyPairGen},
    {CKM_RSA_PKCS, 1024, 2048, kRawAsym},
    {CKM_MD5_RSA_PKCS, 1024, 2048, kHashSign},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kHashSign},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kHashSign},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, kHashSign},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kHashSign},
    {0x80130000UL, 1024, 2048, kHashSign}, // vendor RSA signature
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 192, 192, CKF_GENERATE},
    {0x80110000UL, 16, 16, CKF_GENERATE}, // vendor 16-byte cipher keys
    {0x80120000UL, 16, 16, CKF_GENERATE},
    {CKM_DES_CBC, 8, 8, kCipher},
    {CKM_DES_ECB, 8, 8, kCipher},
    {CKM_DES_CBC_PAD, 8, 8, kCipher},
    {CKM_DES3_CBC, 24, 24, kCipher},
    {CKM_DES3_ECB, 24, 24, kCipher},
    {CKM_DES3_CBC_PAD, 24, 24, kCipher},
    {0x80000009UL, 16, 16, kCipher}, // vendor 16-byte ciphers, computed on the token
    {0x80110102UL, 16, 16, kCipher},
    {0x80110101UL, 16, 16, kCipher},
    {0x8000000AUL, 16, 16, kCipher},
    {0x80120002UL, 16, 16, kCipher},
    {0x80120102UL, 16, 16, kCipher},
    {0x80120101UL, 16, 16, kCipher},
    {0x80120001UL, 16, 16, kCipher},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {0x80000003UL, 0, 0, CKF_DIGEST}, // SM3
};

static_assert(kKeyPairGen == 0x10001 && kRawAsym == 0x2B00 && kHashSign == 0x2801 && kCipher == 0x300,
              "capability flags");

// Each prefix is placed before the digest when signing. FindDigestInfo also compares against
// exactly these bytes, so editing one changes both what is signed and what is recognised.
const unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The total block length FindDigestInfo accepts is the prefix size plus the digest length. For
// example, SHA-256 gives 19 + 32 = 51 bytes, and MD5 gives 18 + 16 = 34. The five totals (34, 35,
// 51, 67, 83) all differ, so at most one entry can fit a given block.
const RsaHashMechanism kRsaHash[] = {
    {CKM_MD5_RSA_PKCS, HASH_MD5, OSSL_HASH_MD5, 16, kMd5Prefix, sizeof(kMd5Prefix)},
    {CKM_SHA1_RSA_PKCS, HASH_SHA1, OSSL_HASH_SHA1, 20, kSha1Prefix, sizeof(kSha1Prefix)},
    {CKM_SHA256_RSA_PKCS, HASH_SHA256, OSSL_HASH_SHA256, 32, kSha256Prefix, sizeof(kSha256Prefix)},
    {CKM_SHA384_RSA_PKCS, HASH_SHA384, OSSL_HASH_SHA384, 48, kSha384Prefix, sizeof(kSha384Prefix)},
    {CKM_SHA512_RSA_PKCS, HASH_SHA512, OSSL_HASH_SHA512, 64, kSha512Prefix, sizeof(kSha512Prefix)},
};

} // namespace

// This is a linear scan of the five entries. Plain CKM_RSA_PKCS and every other mechanism give
// null.
const RsaHashMechanism* FindRsaHashMechanism(CK_MECHANISM_TYPE type)
{
    for (const RsaHashMechanism& entry : kRsaHash)
        if (entry.type == type)
            return &entry;
    return nullptr;
}

const RsaHashMechanism* FindDigestInfo(const unsigned char* block, CK_ULONG length)
{
    if (block == nullptr)
        return nullptr;
    // The exact length test runs before memcmp, so the comparison never reads past the block's
    // stated length. A block of the right length whose prefix differs from every entry gives null.
    for (const RsaHashMechanism& entry : kRsaHash)
        if (length == entry.prefixLength + entry.digestLength &&
            std::memcmp(block, entry.prefix, entry.prefixLength) == 0)
            return &entry;
    return nullptr;
}

const P11MechanismEntry* P11Mechanisms()
{
    // The caller must stop after kP11MechanismCount entries; the pointer carries no end marker.
    return kTable;
}

const P11MechanismEntry* FindP11Mechanism(CK_MECHANISM_TYPE type)
{
    // If a type appeared twice, the earlier row would win.
    for (const P11MechanismEntry& entry : kTable)
        if (entry.type == type)
            return &entry;
    return nullptr;
}

} // namespace Kavix
