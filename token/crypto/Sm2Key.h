// SM2 key objects and encodings inside the library: what the exported SM2
// functions and the PKCS#7 verification are built on.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace Kavix {
namespace Gm {

using Bytes = std::vector<unsigned char>;

// The default user ID of SM2 signatures.
constexpr char kDefaultUserId[] = "1234567812345678";
constexpr size_t kFieldBytes = 32;
constexpr size_t kPointBytes = 65;      // 0x04 || X || Y
constexpr size_t kSignatureBytes = 64;  // r || s
constexpr size_t kCipherOverhead = 97;  // C1 (65) + C3 (32)
constexpr size_t kMaxIdBytes = 8191;    // ENTL is 16 bits of bit length

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Normalises public key octets (0x04 || X || Y, or X || Y) to 65 bytes.
bool PublicPoint(const unsigned char* octets, size_t length, unsigned char point[kPointBytes]);

// An SM2 key on the SM2 curve; null when the point is not on the curve or the
// private value is not in [1, n - 2].
PkeyPtr PublicKey(const unsigned char point[kPointBytes]);
PkeyPtr PrivateKey(const unsigned char point[kPointBytes], const unsigned char* d, size_t dLength);

// The public point of a certificate's key when it lies on the SM2 curve.
bool CertificateKeyPoint(EVP_PKEY* key, unsigned char point[kPointBytes]);

// Z of GM/T 0009 and e = SM3(Z || message).
bool ComputeZ(const unsigned char point[kPointBytes], const unsigned char* id, size_t idLength,
              unsigned char z[kFieldBytes]);
bool ComputeE(const unsigned char point[kPointBytes], const unsigned char* id, size_t idLength,
              const unsigned char* message, size_t messageLength, unsigned char e[kFieldBytes]);

// Signing and verification of a digest e (at most 32 bytes), DER signatures.
bool SignDigest(EVP_PKEY* key, const unsigned char* e, size_t eLength, Bytes& der);
bool VerifyDigest(EVP_PKEY* key, const unsigned char* e, size_t eLength, const unsigned char* der,
                  size_t derLength);

// Encryption to the DER cipher text.
bool EncryptDer(EVP_PKEY* key, const unsigned char* message, size_t length, Bytes& der);

// Conversions between raw and DER forms.
bool SignatureToDer(const unsigned char rs[kSignatureBytes], Bytes& der);
bool SignatureFromDer(const unsigned char* der, size_t derLength, unsigned char rs[kSignatureBytes]);
bool CipherToRaw(const unsigned char* der, size_t derLength, Bytes& raw);
bool CipherToDer(const unsigned char* raw, size_t rawLength, Bytes& der);

} // namespace Gm
} // namespace Kavix
