// The host cryptography as other deliverables reach it: every Ossl_ and ALG_
// function found by name in libQ7Token_MPHVX, the internals hidden.
#include "HexBytes.h"
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

TEST(OsslLibrary, EveryFunctionIsExportedAndTheInternalsAreNot)
{
    const std::string path = std::string(ZEL::Paths::kAppDir) + "libQ7Token_MPHVX.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    for (const char* name :
         {"Ossl_DigestInit",      "Ossl_DigestUpdate",        "Ossl_DigestUpdateEx",      "Ossl_DigestFinal",
          "Ossl_DigestEncode",    "Ossl_DigestDecode",        "Ossl_GetHashNID",          "Ossl_EncryptInit",
          "Ossl_DecryptInit",     "Ossl_EncryptInitEx",       "Ossl_DecryptInitEx",       "Ossl_EncryptInitEx2",
          "Ossl_DecryptInitEx2",  "Ossl_EncryptUpdate",       "Ossl_DecryptUpdate",       "Ossl_EncryptFinal",
          "Ossl_DecryptFinal",    "Ossl_Cipher_SetPadding",   "Ossl_RC2_SetKey",          "Ossl_BytesToKey",
          "Ossl_GetBytes",        "Ossl_RsaPublic_crypt",     "Ossl_RsaPrivate_crypt",    "Ossl_RsaPublic_d2i",
          "Ossl_RsaPublic_i2d",   "Ossl_RsaPrivate_d2me",     "Ossl_GetCertPublicKeyN",   "Ossl_GetCertPublicKeyBer",
          "Ossl_GetCert_PubKey",  "Ossl_Base64Encode",        "Ossl_Base64Decode",        "ALG_Digest",
          "ALG_Encrypt",          "ALG_Decrypt"})
        EXPECT_NE(nullptr, dlsym(library, name)) << name;
    for (const char* name : {"Ossl_CipherInit_AES", "_ZN5Kavix4Ossl19Ossl_CipherInit_AESEPPviPKhiS4_ii",
                             "_ZN5Kavix4Ossl8X_EVP_mdEi", "_ZN5Kavix8CAlgCertC1EPKhi"})
        EXPECT_EQ(nullptr, dlsym(library, name)) << name;

    using Digest = unsigned int(const unsigned char*, unsigned int, unsigned char*, unsigned int);
    auto* digest = reinterpret_cast<Digest*>(dlsym(library, "ALG_Digest"));
    ASSERT_NE(nullptr, digest);
    unsigned char out[64];
    ASSERT_EQ(16u, digest(reinterpret_cast<const unsigned char*>("abc"), 3, out, 0));
    EXPECT_EQ(test::HexBytes("900150983cd24fb0d6963f7d28e17f72"), test::ByteString(out, out + 16));
    dlclose(library);
}
