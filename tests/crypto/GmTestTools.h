// Helpers of the SM2 and PKCS#7 tests: the openssl program as the independent
// side, files in a temporary directory, keys and certificates it makes.
#pragma once

#include "HexBytes.h"
#include "TempDir.h"

#include <openssl/evp.h>

#include <string>

namespace gmtest {

using test::ByteString;

// Runs "openssl <arguments>" (output to <dir>/openssl.log); true on exit 0.
bool Openssl(const test::TempDir& dir, const std::string& arguments);
void WriteBytes(const std::string& path, const ByteString& bytes);
ByteString ReadBytes(const std::string& path);
ByteString Bytes(const std::string& text);

// A PEM private key file read back.
EVP_PKEY* LoadKey(const std::string& path);
// DER of a PEM certificate file.
ByteString CertificateDer(const std::string& pemPath);

// An SM2 key pair made by openssl, as raw values.
struct Sm2Pair {
    ByteString point; // 0x04 || X || Y
    ByteString d;     // 32 bytes
};
Sm2Pair ReadSm2Pair(const std::string& keyPath);

} // namespace gmtest
