// token-sign: signs a file with new key pairs on a token, the way the PKCS#11
// provider will, through the token core's P11_TOKEN_ interface.
//
//   token-sign SLOT PIN MESSAGE OUTDIR
//
// Logs in, generates an RSA-2048 and an SM2 key pair on the token, writes
// their private-key objects to the token, and signs MESSAGE with each: RSA
// PKCS#1 v1.5 over its SHA-256 digest (computed on the host) and SM2 with SM3
// over Z and the message (user ID "1234567812345678"). Writes the public
// keys and signatures to OUTDIR (rsa.pem, rsa.sig, sm2.pem, sm2.sig) for the
// openssl tool to check. Exit status 0 on success, 1 on a failure, 2 on
// wrong usage.
#include "AttributeTemplate.h"
#include "P11TokenApi.h"
#include "P11VendorDefs.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

bool Check(CK_RV rv, const char* what)
{
    if (rv == 0)
        return true;
    std::fprintf(stderr, "token-sign: %s failed: %08lX\n", what, rv);
    return false;
}

bool WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(file);
}

// Writes a public key given as OpenSSL parameters as a PEM file.
bool WritePublicPem(const char* type, OSSL_PARAM_BLD* build, const std::string& path)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        FILE* file = std::fopen(path.c_str(), "w");
        ok = file != nullptr && PEM_write_PUBKEY(file, key) == 1;
        if (file != nullptr)
            ok = std::fclose(file) == 0 && ok;
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}


// Generates a key pair and writes its private-key object to the token.
// Returns the object's handle, or 0.
CK_OBJECT_HANDLE NewKey(CK_SLOT_ID slot, bool rsa, Bytes* publicValue)
{
    static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
    CK_BYTE keyNumber = 0;
    publicValue->assign(256, 0);
    CK_ULONG length = publicValue->size();
    if (!Check(P11_TOKEN_GeneratePairKey(slot, rsa ? 2048 : 256, rsa ? const_cast<CK_BYTE_PTR>(kExponent) : nullptr,
                                         rsa ? sizeof(kExponent) : 0, &keyNumber, publicValue->data(), &length),
               "key-pair generation"))
        return 0;
    publicValue->resize(length);
    if (!rsa)
        publicValue->insert(publicValue->begin(), 0x04); // the uncompressed point

    test::AttributeTemplate a;
    a.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, rsa ? CKK_RSA : CKK_EC);
    a.Byte(CKA_TOKEN, 1).Byte(CKA_PRIVATE, 1).Byte(CKA_VENDOR_KEY_NUMBER, keyNumber);
    a.Byte(CKA_VENDOR_KEY_USAGE, 2).Text(CKA_VENDOR_CONTAINER_NAME, rsa ? "demo-rsa" : "demo-sm2");
    a.Text(CKA_LABEL, rsa ? "demo RSA-2048 key" : "demo SM2 key");
    a.Raw(rsa ? CKA_MODULUS : CKA_EC_POINT, *publicValue);
    CK_OBJECT_HANDLE handle = 0;
    if (!Check(P11_TOKEN_CreateObjcet(slot, 1, a.Data(), a.Count(), &handle), "object creation") ||
        !Check(P11_TOKEN_WriteTokenObjectAndSetIndex(slot, &handle), "object write"))
        return 0;
    std::printf("%s key pair %u, private-key object %08lX\n", rsa ? "RSA-2048" : "SM2", unsigned(keyNumber), handle);
    return handle;
}

bool Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, const Bytes& data, const std::string& path)
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    Bytes signature(512);
    CK_ULONG length = signature.size();
    if (!Check(P11_TOKEN_Sign(key, &mechanism, const_cast<CK_BYTE_PTR>(data.data()), data.size(), signature.data(),
                              &length),
               "signing"))
        return false;
    signature.resize(length);
    return WriteFile(path, signature);
}

bool Sha256(const Bytes& message, Bytes* digest)
{
    void* handle = nullptr;
    if (!Check(P11_TOKEN_DigestInit(0, &handle, CKM_SHA256), "digest"))
        return false;
    digest->assign(64, 0);
    CK_ULONG length = digest->size();
    if (!Check(P11_TOKEN_Digest(0, handle, const_cast<CK_BYTE_PTR>(message.data()), message.size(), digest->data(),
                                &length),
               "digest"))
        return false;
    digest->resize(length);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: token-sign SLOT PIN MESSAGE OUTDIR\n");
        return 2;
    }
    const CK_SLOT_ID slot = std::strtoul(argv[1], nullptr, 10);
    const std::string pin = argv[2];
    std::ifstream in(argv[3], std::ios::binary);
    const Bytes message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string out = argv[4];

    if (!Check(P11_TOKEN_ContextInit(), "context") ||
        !Check(P11_TOKEN_Login(slot, 2, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size()),
               "login"))
        return 1;

    Bytes modulus, point, digest;
    const CK_OBJECT_HANDLE rsa = NewKey(slot, true, &modulus);
    const CK_OBJECT_HANDLE sm2 = rsa != 0 ? NewKey(slot, false, &point) : 0;
    if (rsa == 0 || sm2 == 0 || !Sha256(message, &digest))
        return 1;
    if (!Sign(rsa, CKM_SHA256_RSA_PKCS, digest, out + "/rsa.sig") ||
        !Sign(sm2, CKM_VENDOR_SM2_SM3, message, out + "/sm2.sig"))
        return 1;

    OSSL_PARAM_BLD* rsaKey = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD_push_BN(rsaKey, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(rsaKey, OSSL_PKEY_PARAM_RSA_E, e);
    const bool rsaPem = WritePublicPem("RSA", rsaKey, out + "/rsa.pem");
    BN_free(n);
    BN_free(e);
    OSSL_PARAM_BLD* sm2Key = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(sm2Key, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(sm2Key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    const bool sm2Pem = WritePublicPem("SM2", sm2Key, out + "/sm2.pem");
    if (!rsaPem || !sm2Pem) {
        std::fprintf(stderr, "token-sign: cannot write the public keys\n");
        return 1;
    }
    std::printf("signatures and public keys written to %s\n", out.c_str());
    return 0;
}
