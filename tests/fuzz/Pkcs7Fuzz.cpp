// Fuzz target: the signed bank messages and certificates the host
// cryptography reads. The first byte chooses the parser:
//   0  Ossl_PKCS7_Verify on Base64 text (the whole path a caller takes)
//   1  the DER SignedData verification behind it
//   2  Base64 decoding (Ossl_Base64Decode)
//   3  a certificate: its serial number, issuer, subject and public key
//   4  the certificate of a key in a SignedData (Ossl_GetCertFromP7)
//   5  a DigestInfo (Ossl_DigestDecode)
// Run it through run-isolated: Ossl_PKCS7_Verify looks for its trusted roots
// in the application directory.
#include "OsslCertificate.h"
#include "OsslHelpers.h"
#include "OsslPkcs7.h"
#include "Pkcs7Verify.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void VerifyText(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> value21(4096), value22(4096);
    unsigned int length21 = unsigned(value21.size()), length22 = unsigned(value22.size());
    if (Ossl_PKCS7_Verify(text.c_str(), value21.data(), &length21, value22.data(), &length22) == 1)
        Check(length21 <= value21.size() && length22 <= value22.size());
    // Too little room for the values: buffers of exactly that room, so that
    // a write past them shows.
    std::vector<unsigned char> small21(1), small22(1);
    length21 = 1, length22 = 1;
    (void)Ossl_PKCS7_Verify(text.c_str(), small21.data(), &length21, small22.data(), &length22);
}

void VerifyDer(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> der(data, data + size);
    Kavix::Pkcs7::TransactionValues values;
    if (!Kavix::Pkcs7::VerifySignedData(der.data(), der.size(), std::string(), values))
        Check(values.value21.empty() && values.value22.empty());
}

void Base64(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> in(data, data + size);
    unsigned int needed = 0;
    const int sized = Ossl_Base64Decode(in.data(), unsigned(in.size()), nullptr, &needed);
    std::vector<unsigned char> out(size + 1);
    unsigned int length = unsigned(out.size());
    const int decoded = Ossl_Base64Decode(in.data(), unsigned(in.size()), out.data(), &length);
    if (decoded == 1) {
        Check(length <= size * 3 / 4 + 3);
        Check(sized == 1 && needed >= length);
    }
    // A buffer one byte too small gets nothing written.
    if (decoded == 1 && length > 0) {
        std::vector<unsigned char> small(length - 1, 0xEE);
        unsigned int room = length - 1;
        Ossl_Base64Decode(in.data(), unsigned(in.size()), small.data(), &room);
        for (unsigned char byte : small)
            Check(byte == 0xEE);
    }
}

void Certificate(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> der(data, data + size);
    Kavix::CAlgCert cert(der.data(), int(der.size()));
    for (int field : {Kavix::CAlgCert::FIELD_SERIAL, Kavix::CAlgCert::FIELD_ISSUER, Kavix::CAlgCert::FIELD_SUBJECT}) {
        ZEL::CBufferT<unsigned char> out;
        (void)cert.GetField(field, out);
    }
    unsigned char key[1024];
    unsigned int length = sizeof(key);
    if (Ossl_GetCertPublicKeyN(der.data(), unsigned(der.size()), key, &length) == 1)
        Check(length <= sizeof(key));
    length = sizeof(key);
    if (Ossl_GetCertPublicKeyBer(der.data(), unsigned(der.size()), key, &length) == 1)
        Check(length <= sizeof(key));
    std::vector<unsigned char> small(16); // too small for any key
    length = unsigned(small.size());
    (void)Ossl_GetCertPublicKeyN(der.data(), unsigned(der.size()), small.data(), &length);
    length = unsigned(small.size());
    (void)Ossl_GetCertPublicKeyBer(der.data(), unsigned(der.size()), small.data(), &length);
}

void CertificateOfKey(const uint8_t* data, size_t size)
{
    // The key value first (64 bytes), the SignedData or certificate after it.
    unsigned char key[64] = {};
    const size_t keyPart = size < sizeof(key) ? size : sizeof(key);
    std::memcpy(key, data, keyPart);
    std::vector<unsigned char> rest(data + keyPart, data + size);
    std::vector<unsigned char> cert(8192);
    unsigned int length = unsigned(cert.size());
    if (Ossl_GetCertFromP7(rest.data(), unsigned(rest.size()), key, sizeof(key), cert.data(), &length) == 1)
        Check(length <= cert.size());
}

void DigestInfo(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> der(data, data + size);
    for (unsigned int room : {64u, 20u}) {
        std::vector<unsigned char> digest(room);
        unsigned int length = room;
        if (Ossl_DigestDecode(OSSL_HASH_SHA1, digest.data(), &length, der.data(), unsigned(der.size())) == 1)
            Check(length <= room);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Without a trust bundle the verification still loads the system's
    // default roots for every message; they are not what is fuzzed here, and
    // reading them would slow every input down to a few a second.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* rest = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 6) {
    case 0: VerifyText(rest, length); break;
    case 1: VerifyDer(rest, length); break;
    case 2: Base64(rest, length); break;
    case 3: Certificate(rest, length); break;
    case 4: CertificateOfKey(rest, length); break;
    default: DigestInfo(rest, length); break;
    }
    return 0;
}
