// Verification of the bank's signed transaction-data messages, with the
// trusted roots taken from a file the caller names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kavix {
namespace Pkcs7 {

using Bytes = std::vector<unsigned char>;

struct TransactionValues {
    Bytes value21;
    Bytes value22;
};

// Verifies a DER SignedData. When caBundle names an existing file, each
// signer's chain must verify against the roots in it; otherwise chain errors
// up to depth 5 are ignored. Returns true when every signer verifies; values
// are filled only then.
bool VerifySignedData(const unsigned char* der, size_t length, const std::string& caBundle,
                      TransactionValues& values);

// Base64 with line breaks and blanks allowed, padding only at the end;
// false on anything else.
bool DecodeBase64(const char* text, size_t length, Bytes& out);

// DER SignedData around a finished signature: one signer with the given
// digest and signature algorithms (NULL parameters), the signer certificate,
// no attributes; content embedded when given (non-null, length > 0), else
// detached.
bool BuildSignedData(const unsigned char* cert, size_t certLength, const unsigned char* signature,
                     size_t signatureLength, const unsigned char* content, size_t contentLength, int digestNid,
                     int signatureNid, Bytes& der);

// Where Ossl_PKCS7_Verify looks for its trusted roots.
std::string CaBundlePath();

} // namespace Pkcs7
} // namespace Kavix
