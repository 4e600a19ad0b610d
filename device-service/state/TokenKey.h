// A key pair in one of the token's key slots (OpenSSL 3): RSA 1024 or 2048
// bits, or an SM2 key on the 256-bit SM2 curve. The private half never leaves
// this class except as the PEM the token stores in its own folder.
#pragma once

#include "Bytes.h"

#include <memory>
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace devsvc {

class TokenKey {
public:
    enum class Kind { Rsa, Sm2 };

    // The user ID the token puts into SM2's Z value when it digests a message itself.
    static const char* const kSm2DefaultId;

    // Throw std::runtime_error when OpenSSL fails.
    static TokenKey GenerateRsa(int bits);
    static TokenKey GenerateSm2();
    // RSA from its two primes and the public exponent; nothing when they make no key.
    static std::optional<TokenKey> RsaFromPrimes(const Bytes& p, const Bytes& q, const Bytes& e);
    // SM2 from its private scalar (32 bytes); the public point is derived.
    static std::optional<TokenKey> Sm2FromPrivate(const Bytes& d);
    // A private key in PEM form; nothing when unreadable or of another kind.
    static std::optional<TokenKey> FromPem(const std::string& pem);

    Kind GetKind() const { return m_kind; }
    int Bits() const;
    size_t SizeInBytes() const; // RSA: modulus bytes
    std::string PrivatePem() const;

    // RSA: modulus and public exponent (big-endian, no leading zeros).
    // SM2: the point 04 X Y (65 bytes); the exponent is empty.
    Bytes PublicPart() const;
    Bytes PublicExponent() const;

    // RSA: PKCS#1 v1.5 block type 1 over the bytes as given (a DigestInfo
    // when the caller built one), then the private-key operation.
    std::optional<Bytes> RsaSignBlock(const Bytes& block) const;
    // RSA: the public-key operation without padding (the whole block).
    std::optional<Bytes> RsaRecover(const Bytes& signature) const;
    // SM2: sign the digest as given; r || s, 32 bytes each.
    std::optional<Bytes> Sm2SignDigest(const Bytes& digest) const;
    // SM2: Z (with kSm2DefaultId) and SM3 over Z || message, then sign.
    std::optional<Bytes> Sm2SignMessage(const Bytes& message) const;
    bool Sm2VerifyDigest(const Bytes& digest, const Bytes& rs) const;

    // RSA: RSAES-PKCS1-v1_5. SM2: C1 || C2 || C3 (C1 = 04 X Y, C3 the SM3 value).
    std::optional<Bytes> Encrypt(const Bytes& plain) const;
    std::optional<Bytes> Decrypt(const Bytes& cipher) const;

private:
    TokenKey(EVP_PKEY* key, Kind kind);
    std::shared_ptr<EVP_PKEY> m_key;
    Kind m_kind;
};

} // namespace devsvc
