// Helpers of the token object interface tests: PKCS#11 templates whose
// values live as long as the template, RSA keys and signatures made with
// OpenSSL, and the public key blob the verification functions read.
#pragma once

#include "AttributeTemplate.h"
#include "P11TokenApi.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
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

} // namespace p11test
