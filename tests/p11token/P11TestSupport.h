// Helpers of the token object interface tests: PKCS#11 templates whose
// values live as long as the template, RSA keys and signatures made with
// OpenSSL, and the public key blob the verification functions read.
#pragma once

#include "AttributeTemplate.h"
#include "P11TokenApi.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace p11test {

using Bytes = std::vector<unsigned char>;

constexpr CK_RV kInvalidParam = 0xE0110001;
constexpr CK_RV kNotSupported = 0xE0110003;
constexpr CK_RV kOutMemory = 0xE0110004;
constexpr CK_RV kMechanismInvalid = 0xE0110050;
constexpr CK_RV kSignatureInvalid = 0xE0110051;
constexpr CK_RV kHandleInvalid = 0xE0110052;
constexpr CK_RV kBufferTooSmall = 0xE0110055;
constexpr CK_RV kDataLenRange = 0xE0110057;
constexpr CK_RV kDataInvalid = 0xE0110061;
constexpr CK_RV kNoEvent = 0xE0110062;

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Message(size_t length)
{
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = uint8_t('a' + i % 26);
    return data;
}

inline Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

using Template = test::AttributeTemplate;

// An attribute's value through P11_TOKEN_GetAttribute; empty when absent.
inline Bytes Attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (P11_TOKEN_GetAttribute(handle, &query, 1) != 0 || query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    P11_TOKEN_GetAttribute(handle, &query, 1);
    return value;
}

// The public key blob of a modulus and exponent: "ME 3", the two lengths,
// the modulus at 256 and the exponent at 512.
inline Bytes PublicBlob(const Bytes& n, const Bytes& e)
{
    Bytes blob(768, 0);
    const unsigned char magic[4] = {0x4D, 0x45, 0x20, 0x33};
    std::memcpy(blob.data(), magic, 4);
    const uint32_t nLength = uint32_t(n.size()), eLength = uint32_t(e.size());
    for (int i = 0; i < 4; ++i) {
        blob[4 + i] = uint8_t(nLength >> (8 * i));
        blob[8 + i] = uint8_t(eLength >> (8 * i));
    }
    std::memcpy(blob.data() + 256, n.data(), n.size());
    std::memcpy(blob.data() + 512, e.data(), e.size());
    return blob;
}

// An RSA key pair on the host, for signatures the interface must accept.
class HostRsaKey {
public:
    explicit HostRsaKey(unsigned bits = 2048) { m_key = EVP_RSA_gen(bits); }
    ~HostRsaKey() { EVP_PKEY_free(m_key); }
    HostRsaKey(const HostRsaKey&) = delete;
    HostRsaKey& operator=(const HostRsaKey&) = delete;

    Bytes Modulus() const { return Number(OSSL_PKEY_PARAM_RSA_N); }
    Bytes Exponent() const { return Number(OSSL_PKEY_PARAM_RSA_E); }
    Bytes Blob() const { return PublicBlob(Modulus(), Exponent()); }

    // PKCS#1 v1.5 signature of a digest (md given) or of raw data (md null).
    Bytes Sign(const Bytes& input, const EVP_MD* md) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        if (md != nullptr)
            EVP_PKEY_CTX_set_signature_md(ctx, md);
        size_t length = 512;
        Bytes out(length);
        const int ok = EVP_PKEY_sign(ctx, out.data(), &length, input.data(), input.size());
        EVP_PKEY_CTX_free(ctx);
        out.resize(ok == 1 ? length : 0);
        return out;
    }

private:
    Bytes Number(const char* name) const
    {
        BIGNUM* value = nullptr;
        EVP_PKEY_get_bn_param(m_key, name, &value);
        Bytes out(size_t(BN_num_bytes(value)));
        BN_bn2bin(value, out.data());
        BN_free(value);
        return out;
    }
    EVP_PKEY* m_key = nullptr;
};

// The public exponent of the key pairs the tests generate.
inline const Bytes kExponent = {0x01, 0x00, 0x01};

// A key pair generated on the token (RSA of the given size with kExponent,
// or SM2 for 256): its key number and public value (the modulus, or X || Y).
inline CK_BYTE GenerateKeyPair(CK_SLOT_ID slot, unsigned bits, Bytes& publicValue)
{
    CK_BYTE keyNumber = 0;
    publicValue.assign(256, 0);
    CK_ULONG length = publicValue.size();
    const bool rsa = bits != 256;
    EXPECT_EQ(P11_TOKEN_GeneratePairKey(slot, bits, rsa ? const_cast<CK_BYTE_PTR>(kExponent.data()) : nullptr,
                                        rsa ? kExponent.size() : 0, &keyNumber, publicValue.data(), &length),
              0u);
    publicValue.resize(length);
    return keyNumber;
}

// Writes the public key given as OpenSSL parameters to a PEM file at path
// and returns the path.
inline std::string WritePublicPem(const char* type, OSSL_PARAM_BLD* build, const std::string& path)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EXPECT_NE(key, nullptr);
    FILE* file = std::fopen(path.c_str(), "w");
    EXPECT_EQ(PEM_write_PUBKEY(file, key), 1);
    std::fclose(file);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return path;
}

// An RSA public key with exponent kExponent as a PEM file.
inline std::string RsaPublicPem(const Bytes& modulus, const std::string& path)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(kExponent.data(), int(kExponent.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    const std::string written = WritePublicPem("RSA", build, path);
    BN_free(n);
    BN_free(e);
    return written;
}

// An SM2 public key as a PEM file, from X || Y or the point 04 || X || Y.
inline std::string Sm2PublicPem(const Bytes& xyOrPoint, const std::string& path)
{
    Bytes point = xyOrPoint;
    if (point.size() == 64)
        point.insert(point.begin(), 0x04);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return WritePublicPem("SM2", build, path);
}

} // namespace p11test
