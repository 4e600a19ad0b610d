// Public keys of certificates (Ossl_GetCertPublicKeyN/Ber) and the
// certificate holder CAlgCert.
#define OPENSSL_SUPPRESS_DEPRECATED // d2i_RSAPublicKey

#include "OsslCertificate.h"
#include "OpensslPtr.h"

#include "OsslAlgorithms.h"
#include "OsslHelpers.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

using Kavix::Ossl::Guard;

namespace {

using CertPtr = Kavix::Ossl::OsslPtr<X509, X509_free>;

CertPtr ParseCertificate(const unsigned char* data, long length)
{
    if (data == nullptr || length <= 0)
        return nullptr;
    const unsigned char* p = data;
    return CertPtr(d2i_X509(nullptr, &p, length));
}

// Copies bytes into a caller's buffer whose incoming length is its capacity.
int CopyOut(const unsigned char* bytes, unsigned int size, unsigned char* out, unsigned int* outLength)
{
    int result = 1;
    if (out != nullptr) {
        if (size > *outLength)
            result = 0;
        else
            std::memcpy(out, bytes, size);
    }
    *outLength = size;
    return result;
}

} // namespace

namespace Kavix {

CAlgCert::CAlgCert(const unsigned char* data, int length)
{
    m_cert = ParseCertificate(data, length).release();
}

CAlgCert::~CAlgCert() { X509_free(m_cert); }

int CAlgCert::GetField(int type, ZEL::CBufferT<unsigned char>& out) const
{
    if (m_cert == nullptr)
        return 0;
    unsigned char* der = nullptr;
    int length = 0;
    switch (type) {
    case FIELD_SERIAL: length = i2d_ASN1_INTEGER(X509_get0_serialNumber(m_cert), &der); break;
    case FIELD_ISSUER: length = i2d_X509_NAME(X509_get_issuer_name(m_cert), &der); break;
    case FIELD_SUBJECT: length = i2d_X509_NAME(X509_get_subject_name(m_cert), &der); break;
    default: return 0;
    }
    if (length <= 0) {
        OPENSSL_free(der);
        return 0;
    }
    try {
        out.SetCBuffer(der, length);
    } catch (...) {
        OPENSSL_free(der);
        throw;
    }
    OPENSSL_free(der);
    return 1;
}

} // namespace Kavix

extern "C" {

ZEL_EXPORT int Ossl_GetCertPublicKeyN(const unsigned char* cert, unsigned int certLength, unsigned char* out,
                                      unsigned int* outLength)
{
    return Guard(0, [&]() -> int {
        if (outLength == nullptr || certLength > INT_MAX)
            return 0;
        CertPtr x509 = ParseCertificate(cert, long(certLength));
        if (x509 == nullptr)
            return 0;
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509.get());
        if (bits == nullptr)
            return 0;
        const unsigned char* data = ASN1_STRING_get0_data(bits);
        const int size = ASN1_STRING_length(bits);
        if (size == 65) // an uncompressed SM2 point 04 || X || Y
            return CopyOut(data + 1, 64, out, outLength);
        const unsigned char* p = data;
        RSA* rsa = d2i_RSAPublicKey(nullptr, &p, size);
        if (rsa == nullptr)
            return 0;
        const BIGNUM* n = RSA_get0_n(rsa);
        std::vector<unsigned char> modulus(size_t(BN_num_bytes(n)));
        BN_bn2bin(n, modulus.data());
        RSA_free(rsa);
        if (modulus.empty())
            return 0;
        return CopyOut(modulus.data(), unsigned(modulus.size()), out, outLength);
    });
}

ZEL_EXPORT int Ossl_GetCertPublicKeyBer(const unsigned char* cert, unsigned int certLength, unsigned char* out,
                                        unsigned int* outLength)
{
    return Guard(0, [&]() -> int {
        if (outLength == nullptr || certLength > INT_MAX)
            return 0;
        CertPtr x509 = ParseCertificate(cert, long(certLength));
        if (x509 == nullptr)
            return 0;
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509.get());
        if (bits == nullptr || ASN1_STRING_length(bits) <= 0)
            return 0;
        return CopyOut(ASN1_STRING_get0_data(bits), unsigned(ASN1_STRING_length(bits)), out, outLength);
    });
}

ZEL_EXPORT int Ossl_GetCert_PubKey(const unsigned char*, unsigned int, unsigned char*, unsigned int*, unsigned char*,
                                   unsigned int*)
{
    return 0;
}

} // extern "C"
