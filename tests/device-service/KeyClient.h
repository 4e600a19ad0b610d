// The host's side of the key-pair commands, built with OpenSSL from what the
// token exports: public keys, signature checks, SM2 cipher texts in the
// token's C1 || C2 || C3 layout and SM4 for the symmetric engine.
#pragma once

#include "PinClient.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

namespace test {

inline PublicKey MakeSm2PublicKey(const ByteString& point)
{
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        throw std::runtime_error("cannot build the SM2 parameters");
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                               EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw std::runtime_error("cannot make the SM2 public key");
    return PublicKey(key, EVP_PKEY_free);
}

inline ByteString Digest(const char* name, const ByteString& data)
{
    std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
    ByteString out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &length, md.get(), nullptr) != 1)
        throw std::runtime_error("cannot digest");
    out.resize(length);
    return out;
}

// RSASSA-PKCS1-v1_5 over a digest computed by the caller.
inline bool RsaVerifiesDigest(const PublicKey& key, const char* md, const ByteString& digest, const ByteString& sig)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> type(EVP_MD_fetch(nullptr, md, nullptr), EVP_MD_free);
    return ctx && type && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), type.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// The bytes a PKCS#1 v1.5 type 1 signature carries (no DigestInfo expected).
inline ByteString RsaRecover(const PublicKey& key, const ByteString& sig)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    ByteString out(sig.size());
    size_t length = out.size();
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, sig.data(), sig.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

inline ByteString RsSignatureToDer(const ByteString& rs)
{
    if (rs.size() != 64)
        throw std::runtime_error("an SM2 signature has 64 bytes");
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    ByteString out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// SM2 over a digest as given (the caller computed it).
inline bool Sm2VerifiesDigest(const PublicKey& key, const ByteString& digest, const ByteString& rs)
{
    ByteString der = RsSignatureToDer(rs);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// SM2 over a message: SM3 of Z (with the user ID) and the message.
inline bool Sm2VerifiesMessage(const PublicKey& key, const ByteString& message, const ByteString& rs,
                               const std::string& id = "1234567812345678")
{
    ByteString der = RsSignatureToDer(rs);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || !md || EVP_PKEY_CTX_set1_id(ctx.get(), id.data(), id.size()) != 1)
        return false;
    EVP_MD_CTX_set_pkey_ctx(md.get(), ctx.get());
    bool ok = EVP_DigestVerifyInit_ex(md.get(), nullptr, "SM3", nullptr, nullptr, key.get(), nullptr) == 1 &&
              EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    md.reset(); // before ctx, which it borrows
    return ok;
}

// OpenSSL's SM2 cipher text (DER: x, y, C3, C2) in the token's order C1 || C2 || C3.
inline ByteString Sm2Encrypt(const PublicKey& key, const ByteString& plain)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1)
        throw std::runtime_error("cannot SM2-encrypt");
    ByteString der(length);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &length, plain.data(), plain.size()) != 1)
        throw std::runtime_error("cannot SM2-encrypt");
    der.resize(length);
    // Walk the DER by hand: 30 L { 02 L x } { 02 L y } { 04 20 C3 } { 04 L C2 }.
    size_t pos = 0;
    auto take = [&](unsigned char tag) {
        if (der.at(pos++) != tag)
            throw std::runtime_error("unexpected SM2 cipher text");
        size_t n = der.at(pos++);
        if (n & 0x80) {
            size_t count = n & 0x7F;
            n = 0;
            while (count--)
                n = n << 8 | der.at(pos++);
        }
        return n;
    };
    take(0x30);
    auto fixed = [&](size_t n) {
        ByteString v(der.begin() + pos, der.begin() + pos + n);
        pos += n;
        while (v.size() > 32 && v[0] == 0)
            v.erase(v.begin());
        v.insert(v.begin(), 32 - v.size(), 0);
        return v;
    };
    ByteString x = fixed(take(0x02));
    ByteString y = fixed(take(0x02));
    size_t n3 = take(0x04);
    ByteString c3(der.begin() + pos, der.begin() + pos + n3);
    pos += n3;
    size_t n2 = take(0x04);
    ByteString c2(der.begin() + pos, der.begin() + pos + n2);
    return ByteString{0x04} + x + y + c2 + c3;
}

inline ByteString Sm4(bool cbc, bool encrypt, const ByteString& key, const ByteString& iv, const ByteString& data)
{
    std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER*)> cipher(EVP_CIPHER_fetch(nullptr, cbc ? "SM4-CBC" : "SM4-ECB", nullptr),
                                                              EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    ByteString out(data.size() + 16);
    int length = 0;
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(), int(data.size())) != 1)
        throw std::runtime_error("cannot run SM4");
    out.resize(size_t(length));
    return out;
}

inline ByteString RandomBytes(size_t n)
{
    ByteString out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(i * 37 + 11);
    return out;
}

// Short Lc when it fits, else the extended form.
inline ByteString WithData(const ByteString& head, const ByteString& data)
{
    if (data.size() <= 255)
        return head + ByteString{static_cast<unsigned char>(data.size())} + data;
    return head + ByteString{0x00, static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())} +
           data;
}

} // namespace test
