// An RSA key pair held by a virtual token (OpenSSL 3).
#pragma once

#include "Bytes.h"

#include <memory>
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace devsvc {

class RsaKey {
public:
    // Throws std::runtime_error when OpenSSL cannot generate the key.
    static RsaKey Generate(int bits);
    // A private key in PEM form (PKCS#8 or traditional); nothing when unreadable.
    static std::optional<RsaKey> FromPem(const std::string& pem);

    std::string PrivatePem() const; // unencrypted PKCS#8
    size_t SizeInBytes() const;
    int Bits() const;
    Bytes Modulus() const;
    Bytes PublicExponent() const;

    // RSASSA-PKCS1-v1_5: digest the message with the named digest ("SHA256",
    // "SHA1", "MD5", ...) and sign its DigestInfo.
    std::optional<Bytes> SignMessage(const char* digest, const Bytes& message) const;
    // PKCS#1 v1.5 block type 1 padding over the bytes as given (they must fit
    // in the key size less 11 bytes), then the private-key operation.
    std::optional<Bytes> SignRaw(const Bytes& block) const;
    // RSAES-PKCS1-v1_5 decryption with the private key; nothing when the
    // block does not decrypt to a well-formed type 2 block.
    std::optional<Bytes> Decrypt(const Bytes& cipher) const;
    bool VerifyMessage(const char* digest, const Bytes& message, const Bytes& signature) const;

private:
    explicit RsaKey(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> m_key;
};

} // namespace devsvc
