#include "GmTestTools.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace gmtest {

bool Openssl(const test::TempDir& dir, const std::string& arguments)
{
    const std::string command = "cd '" + dir.Path() + "' && " OPENSSL_PROGRAM " " + arguments +
                                " >>'" + dir.File("openssl.log") + "' 2>&1";
    return std::system(command.c_str()) == 0;
}

void WriteBytes(const std::string& path, const ByteString& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

ByteString ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return ByteString(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ByteString Bytes(const std::string& text)
{
    return ByteString(text.begin(), text.end());
}

EVP_PKEY* LoadKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

ByteString CertificateDer(const std::string& pemPath)
{
    FILE* f = std::fopen(pemPath.c_str(), "r");
    if (f == nullptr)
        return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr)
        return {};
    const int length = i2d_X509(cert, nullptr);
    ByteString der(size_t(length > 0 ? length : 0));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    return der;
}

Sm2Pair ReadSm2Pair(const std::string& keyPath)
{
    Sm2Pair pair;
    EVP_PKEY* key = LoadKey(keyPath);
    if (key == nullptr)
        return pair;
    BIGNUM* d = nullptr;
    unsigned char point[65];
    size_t length = 0;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point), &length) == 1 &&
        length == sizeof(point)) {
        pair.d.resize(32);
        BN_bn2binpad(d, pair.d.data(), 32);
        pair.point.assign(point, point + sizeof(point));
    }
    BN_clear_free(d);
    EVP_PKEY_free(key);
    return pair;
}

} // namespace gmtest
