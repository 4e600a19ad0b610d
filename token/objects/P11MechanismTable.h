// The token core's mechanism table: the 35 mechanisms the token object
// interface reports, with their key sizes and capability flags; and the
// hash-and-sign RSA mechanisms with their hash flags and DigestInfo prefixes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

namespace Kavix {

struct P11MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize; // bits for asymmetric keys and DES3 key generation, bytes otherwise
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

constexpr size_t kP11MechanismCount = 35;

// The table in its fixed order.
const P11MechanismEntry* P11Mechanisms();
// The first entry with that mechanism, or null.
const P11MechanismEntry* FindP11Mechanism(CK_MECHANISM_TYPE type);

// A hash-and-sign RSA mechanism: the token's hash flag, the host digest and
// the PKCS#1 DigestInfo prefix that goes before the digest.
struct RsaHashMechanism {
    CK_MECHANISM_TYPE type;
    uint32_t hashFlag;
    int hostType; // OSSL_HASHTYPE
    uint32_t digestLength;
    const unsigned char* prefix;
    uint32_t prefixLength;
};

// The five hash-and-sign RSA mechanisms (MD5, SHA-1, SHA-256, SHA-384,
// SHA-512 with RSA PKCS), or null for any other.
const RsaHashMechanism* FindRsaHashMechanism(CK_MECHANISM_TYPE type);
// The hash whose DigestInfo the block is exactly (prefix and digest), or null.
const RsaHashMechanism* FindDigestInfo(const unsigned char* block, CK_ULONG length);

} // namespace Kavix
