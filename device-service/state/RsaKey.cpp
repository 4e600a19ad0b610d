/*
 * Wraps an OpenSSL EVP_PKEY holding an RSA private key: generation, PEM import and unencrypted
 * PKCS#8 export, the modulus and exponent as big-endian bytes, and PKCS#1 v1.5 signing, raw block
 * signing, decryption and verification. Each operation builds its own short-lived context, freed
 * through unique_ptr with CtxFree. Only Generate and PrivatePem throw; the rest report failure as
 * an empty result or false.
 */
#include "RsaKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace devsvc {

namespace {

// One deleter type with an overload for each OpenSSL handle, so every unique_ptr here can share
// it.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// Fetches a named key parameter as minimal big-endian bytes, e.g. a public exponent of 65537 gives
// 01 00 01; a missing parameter gives an empty result.
Bytes BigNumber(EVP_PKEY* key, const char* name)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return {};
    std::unique_ptr<BIGNUM, CtxFree> bn(raw);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

} // namespace

// m_key takes ownership and frees the key with EVP_PKEY_free.
RsaKey::RsaKey(EVP_PKEY* key) : m_key(key, EVP_PKEY_free) {}

RsaKey RsaKey::Generate(int bits)
{
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        throw std::runtime_error("cannot generate an RSA key");
    return RsaKey(key);
}

std::optional<RsaKey> RsaKey::FromPem(const std::string& pem)
{
    std::unique_ptr<BIO, CtxFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr)
        return std::nullopt;
    // Keys of any other type are freed and refused, so every RsaKey holds an RSA key.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return RsaKey(key);
}

std::string RsaKey::PrivatePem() const
{
    std::unique_ptr<BIO, CtxFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot encode the RSA key");
    char* data = nullptr;
    // The memory BIO's buffer belongs to the BIO, so it is copied into the string before the BIO
    // is freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

size_t RsaKey::SizeInBytes() const
{
    return static_cast<size_t>(EVP_PKEY_get_size(m_key.get()));
}

int RsaKey::Bits() const
{
    return EVP_PKEY_get_bits(m_key.get());
}

Bytes RsaKey::Modulus() const
{
    return BigNumber(m_key.get(), OSSL_PKEY_PARAM_RSA_N);
}

Bytes RsaKey::PublicExponent() const
{
    return BigNumber(m_key.get(), OSSL_PKEY_PARAM_RSA_E);
}

std::optional<Bytes> RsaKey::SignMessage(const char* digest, const Bytes& message) const
{
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // digest names the hash for EVP_DigestSignInit_ex, and the padding is set on the key context
    // that call hands back.
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, m_key.get(), nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    size_t length = 0;
    // The first call with a null buffer only reports the maximum length; the second one signs, and
    // the resize keeps the actual length.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        return std::nullopt;
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        return std::nullopt;
    signature.resize(length);
    return signature;
}

std::optional<Bytes> RsaKey::SignRaw(const Bytes& block) const
{
    // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus, e.g. a 256-byte key accepts
    // blocks of up to 245 bytes.
    if (block.size() + 11 > SizeInBytes())
        return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    // No digest is set, so the block is padded and signed as given, without hashing.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    size_t length = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, block.data(), block.size()) != 1)
        return std::nullopt;
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, block.data(), block.size()) != 1)
        return std::nullopt;
    signature.resize(length);
    return signature;
}

std::optional<Bytes> RsaKey::Decrypt(const Bytes& cipher) const
{
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, cipher.data(), cipher.size()) != 1)
        return std::nullopt;
    Bytes plain(length);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, cipher.data(), cipher.size()) != 1) {
        // The buffer is wiped on failure so no decrypted bytes linger in freed memory.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    plain.resize(length);
    return plain;
}

bool RsaKey::VerifyMessage(const char* digest, const Bytes& message, const Bytes& signature) const
{
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, m_key.get(), nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return false;
    // Only a result of exactly 1 counts as valid; 0 and negative error codes both give false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace devsvc
