#include "OsslAlgorithms.h"

#include <openssl/provider.h>

#include <array>

namespace Kavix {
namespace Ossl {
namespace {

// Everything is fetched once and kept until the library is unloaded (or the
// process ends): fetching on every call costs a method-store lookup under a
// lock. The table is made on first use, after OpenSSL has registered its own
// exit clean-up, so it is released before OpenSSL's clean-up runs; it is
// released as well when a dlopen caller unloads the library.
struct Algorithms {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* defaultProvider = nullptr;
    OSSL_PROVIDER* legacyProvider = nullptr;
    std::array<EVP_MD*, 9> digests{};
    std::array<EVP_CIPHER*, 25> ciphers{};
    std::array<EVP_CIPHER*, 6> aes{}; // ECB 128/192/256, CBC 128/192/256

    Algorithms()
    {
        context = OSSL_LIB_CTX_new();
        if (context == nullptr)
            return;
        defaultProvider = OSSL_PROVIDER_load(context, "default");
        legacyProvider = OSSL_PROVIDER_load(context, "legacy"); // without it DES, RC2, RC4 stay unavailable

        static const char* const digestNames[9] = {nullptr,   nullptr,   "MD5",     "SHA1",   "SHA256",
                                                   "SHA384",  "SHA512",  nullptr,   "SM3"};
        for (size_t i = 0; i < digests.size(); ++i)
            if (digestNames[i] != nullptr)
                digests[i] = EVP_MD_fetch(context, digestNames[i], nullptr);

        static const char* const cipherNames[25] = {
            nullptr,        "DES-CBC",      "DES-ECB",       "DES-OFB",      "DES-CFB",
            "DES-EDE-CBC",  "DES-EDE",      "DES-EDE-OFB",   "DES-EDE-CFB",  "DES-EDE3-CBC",
            "DES-EDE3",     "DES-EDE3-OFB", "DES-EDE3-CFB",  "RC2-CBC",      "RC2-ECB",
            "RC2-OFB",      "RC2-CFB",      "RC4",           nullptr,        nullptr,
            nullptr,        nullptr,        nullptr,         "SM4-CBC",      "SM4-ECB"};
        for (size_t i = 0; i < ciphers.size(); ++i)
            if (cipherNames[i] != nullptr)
                ciphers[i] = EVP_CIPHER_fetch(context, cipherNames[i], nullptr);

        static const char* const aesNames[6] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB",
                                                "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
        for (size_t i = 0; i < aes.size(); ++i)
            aes[i] = EVP_CIPHER_fetch(context, aesNames[i], nullptr);
    }

    ~Algorithms()
    {
        for (EVP_MD* md : digests)
            EVP_MD_free(md);
        for (EVP_CIPHER* cipher : ciphers)
            EVP_CIPHER_free(cipher);
        for (EVP_CIPHER* cipher : aes)
            EVP_CIPHER_free(cipher);
        // Unloaded one by one: freeing the context alone skips the legacy
        // provider's own clean-up.
        if (legacyProvider != nullptr)
            OSSL_PROVIDER_unload(legacyProvider);
        if (defaultProvider != nullptr)
            OSSL_PROVIDER_unload(defaultProvider);
        OSSL_LIB_CTX_free(context);
    }

    Algorithms(const Algorithms&) = delete;
    Algorithms& operator=(const Algorithms&) = delete;
};

const Algorithms& Table()
{
    static const Algorithms table;
    return table;
}

} // namespace

OSSL_LIB_CTX* LibraryContext() { return Table().context; }

const EVP_MD* X_EVP_md(int hashType)
{
    if (hashType < 0 || size_t(hashType) >= Table().digests.size())
        return nullptr;
    return Table().digests[size_t(hashType)];
}

const EVP_CIPHER* X_EVP_enc(int keyType)
{
    if (keyType < 0 || size_t(keyType) >= Table().ciphers.size())
        return nullptr;
    return Table().ciphers[size_t(keyType)];
}

const EVP_CIPHER* AesCipher(bool ecb, int keyLength)
{
    int size;
    switch (keyLength) {
    case 16: size = 0; break;
    case 24: size = 1; break;
    case 32: size = 2; break;
    default: return nullptr;
    }
    return Table().aes[size_t((ecb ? 0 : 3) + size)];
}

} // namespace Ossl
} // namespace Kavix
