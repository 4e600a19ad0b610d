// The client's side of the PIN commands, built with OpenSSL from what the
// token tells: its key 0x1B read with E0 B4, the RSA-protected PIN block, the
// SO PIN cryptogram and the MD5 digest of hashed PINs.
#pragma once

#include "DeviceServiceProcess.h"
#include "ServiceBytes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace test {

using PublicKey = std::shared_ptr<EVP_PKEY>;

inline ByteString Ascii(const std::string& text)
{
    return ByteString(text.begin(), text.end());
}

// An RSA public key from its modulus and exponent (big-endian).
inline PublicKey MakePublicKey(const ByteString& n, const ByteString& e)
{
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(BN_bin2bn(n.data(), int(n.size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> be(BN_bin2bn(e.data(), int(e.size()), nullptr), BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bn || !be || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
        throw std::runtime_error("cannot build the key parameters");
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                               EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw std::runtime_error("cannot make the public key");
    return PublicKey(key, EVP_PKEY_free);
}

// The token's key 0x1B as the client reads it.
inline PublicKey ReadTokenKey(DeviceServiceProcess::Channel& channel)
{
    ByteString n = channel.Exchange(HexBytes("E0 B4 01 1B 02 20 00"));
    ByteString e = channel.Exchange(HexBytes("E0 B4 02 1B 02 20 00"));
    if (StatusOf(n) != 0x9000 || StatusOf(e) != 0x9000)
        throw std::runtime_error("cannot read the token key: " + HexText(n) + " / " + HexText(e));
    return MakePublicKey(DataOf(n), DataOf(e));
}

// RSAES-PKCS1-v1_5 with the token key.
inline ByteString Encrypt(const PublicKey& key, const ByteString& plain)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1)
        throw std::runtime_error("cannot encrypt");
    ByteString cipher(length);
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, plain.data(), plain.size()) != 1)
        throw std::runtime_error("cannot encrypt");
    cipher.resize(length);
    return cipher;
}

inline ByteString Md5(const ByteString& data)
{
    ByteString digest(16);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length != 16)
        throw std::runtime_error("cannot digest");
    return digest;
}

// The first 4 bytes of the challenge's first 8 bytes encrypted with two-key
// triple DES (ECB) under the SO PIN padded with 5A to 16 bytes.
inline ByteString SoCryptogram(ByteString pin, const ByteString& challenge)
{
    pin.resize(16, 0x5A);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    ByteString out(16);
    int length = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, pin.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &length, challenge.data(), 8) != 1 || length != 8)
        throw std::runtime_error("cannot encrypt the challenge");
    return ByteString(out.begin(), out.begin() + 4);
}

inline ByteString Challenge(DeviceServiceProcess::Channel& channel, unsigned char size = 8)
{
    ByteString reply = channel.Exchange(HexBytes("00 84 00 00") + ByteString{size});
    if (StatusOf(reply) != 0x9000 || reply.size() != size + 2u)
        throw std::runtime_error("GET CHALLENGE answered " + HexText(reply));
    return DataOf(reply);
}

inline ByteString VerifyCommand(const ByteString& cipher)
{
    return HexBytes("84 20 00 00") + ByteString{static_cast<unsigned char>(cipher.size())} + cipher;
}

// GET CHALLENGE, then VERIFY of the PIN (as the token stores it) with it.
inline ByteString VerifyPin(DeviceServiceProcess::Channel& channel, const PublicKey& key, const ByteString& pin)
{
    ByteString cipher = Encrypt(key, pin + Challenge(channel));
    return channel.Exchange(VerifyCommand(cipher));
}

inline ByteString AuthenticateSo(DeviceServiceProcess::Channel& channel, const ByteString& pin)
{
    ByteString cryptogram = SoCryptogram(pin, Challenge(channel));
    return channel.Exchange(HexBytes("00 82 00 00 04") + cryptogram);
}

inline ByteString UserPinState(DeviceServiceProcess::Channel& channel)
{
    return channel.Exchange(HexBytes("10 F6 00 10 04"));
}

inline uint64_t StatusTime(uint32_t slot)
{
    return Be64(DeviceServiceProcess::Exchange(slot, HexBytes("11 11 0A")).data());
}

} // namespace test
