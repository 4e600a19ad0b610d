// Code-to-algorithm tables of the host cryptography and the library context
// its ciphers and digests come from, plus the guard every exported function
// runs its body in.
#pragma once

#include <openssl/evp.h>

#include <exception>

namespace Kavix {
namespace Ossl {

// The library's own OpenSSL library context, with the default and legacy
// providers loaded (single DES, RC2 and RC4 live in the legacy one). Kept
// apart from the application's default context, which is left untouched.
OSSL_LIB_CTX* LibraryContext();

// Digest of an OSSL_HASHTYPE code; null when the code has none.
const EVP_MD* X_EVP_md(int hashType);
// Cipher of an OSSL_KEYTYPE code; null when the code has none (also for the
// AES codes 25 and 26, which only the AES stream functions understand).
const EVP_CIPHER* X_EVP_enc(int keyType);
// AES in ECB (ecb true) or CBC mode for a key of 16, 24 or 32 bytes.
const EVP_CIPHER* AesCipher(bool ecb, int keyLength);

// Runs the body of an exported function: no exception leaves it; anything
// thrown becomes the failure value.
template <typename Result, typename Body> Result Guard(Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

} // namespace Ossl
} // namespace Kavix
