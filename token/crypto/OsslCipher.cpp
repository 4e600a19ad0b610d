// Symmetric cipher handles over OpenSSL cipher contexts, RC2 key set-up,
// password-based key derivation and random bytes.
#include "OsslAlgorithms.h"
#include "OsslHelpers.h"

#include <openssl/rand.h>

using Kavix::Ossl::Guard;

namespace {

int InitContext(EVP_CIPHER_CTX* context, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                int padding, int encrypt)
{
    const EVP_CIPHER* cipher = Kavix::Ossl::X_EVP_enc(type);
    if (context == nullptr || cipher == nullptr || key == nullptr)
        return 0;
    if (iv == nullptr && EVP_CIPHER_get_iv_length(cipher) > 0 && EVP_CIPHER_get_mode(cipher) != EVP_CIPH_ECB_MODE)
        return 0;
    if (EVP_CipherInit_ex(context, cipher, nullptr, key, iv, encrypt) != 1)
        return 0;
    EVP_CIPHER_CTX_set_padding(context, padding != 0 ? 1 : 0);
    return 1;
}

int InitHandle(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv, int padding,
               int encrypt)
{
    if (handle == nullptr)
        return 0;
    *handle = nullptr;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr)
        return 0;
    if (InitContext(context, type, key, iv, padding, encrypt) != 1) {
        EVP_CIPHER_CTX_free(context);
        return 0;
    }
    *handle = context;
    return 1;
}

int Update(void* handle, unsigned char* out, int* outLength, const unsigned char* in, int inLength, bool encrypt)
{
    if (handle == nullptr || out == nullptr || outLength == nullptr || inLength < 0 ||
        (in == nullptr && inLength != 0))
        return 0;
    EVP_CIPHER_CTX* context = static_cast<EVP_CIPHER_CTX*>(handle);
    if (inLength == 0) { // OpenSSL treats an empty update as an error for some ciphers
        *outLength = 0;
        return 1;
    }
    return encrypt ? EVP_EncryptUpdate(context, out, outLength, in, inLength)
                   : EVP_DecryptUpdate(context, out, outLength, in, inLength);
}

} // namespace

extern "C" {

ZEL_EXPORT int Ossl_EncryptInitEx(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                                  int padding)
{
    return Guard(0, [&] { return InitHandle(handle, type, key, iv, padding, 1); });
}

ZEL_EXPORT int Ossl_DecryptInitEx(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                                  int padding)
{
    return Guard(0, [&] { return InitHandle(handle, type, key, iv, padding, 0); });
}

ZEL_EXPORT int Ossl_EncryptInit(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv)
{
    return Ossl_EncryptInitEx(handle, type, key, iv, 0);
}

ZEL_EXPORT int Ossl_DecryptInit(void** handle, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv)
{
    return Ossl_DecryptInitEx(handle, type, key, iv, 0);
}

ZEL_EXPORT int Ossl_EncryptInitEx2(void* context, OSSL_KEYTYPE type, const unsigned char* key,
                                   const unsigned char* iv, int padding)
{
    return Guard(0, [&] { return InitContext(static_cast<EVP_CIPHER_CTX*>(context), type, key, iv, padding, 1); });
}

ZEL_EXPORT int Ossl_DecryptInitEx2(void* context, OSSL_KEYTYPE type, const unsigned char* key,
                                   const unsigned char* iv, int padding)
{
    return Guard(0, [&] { return InitContext(static_cast<EVP_CIPHER_CTX*>(context), type, key, iv, padding, 0); });
}

ZEL_EXPORT int Ossl_EncryptUpdate(void* handle, unsigned char* out, int* outLength, const unsigned char* in,
                                  int inLength)
{
    return Guard(0, [&] { return Update(handle, out, outLength, in, inLength, true); });
}

ZEL_EXPORT int Ossl_DecryptUpdate(void* handle, unsigned char* out, int* outLength, const unsigned char* in,
                                  int inLength)
{
    return Guard(0, [&] { return Update(handle, out, outLength, in, inLength, false); });
}

ZEL_EXPORT int Ossl_EncryptFinal(void* handle, unsigned char* out, int* outLength)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr)
            return 0;
        EVP_CIPHER_CTX* context = static_cast<EVP_CIPHER_CTX*>(handle);
        int result = 1;
        if (out != nullptr && outLength != nullptr)
            result = EVP_EncryptFinal_ex(context, out, outLength);
        EVP_CIPHER_CTX_free(context); // also wipes the key schedule
        return result;
    });
}

ZEL_EXPORT int Ossl_DecryptFinal(void* handle, unsigned char* out, int* outLength)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr)
            return 0;
        EVP_CIPHER_CTX* context = static_cast<EVP_CIPHER_CTX*>(handle);
        int result = 1;
        if (out != nullptr && outLength != nullptr && *outLength != 0)
            result = EVP_DecryptFinal_ex(context, out, outLength);
        EVP_CIPHER_CTX_free(context);
        return result;
    });
}

ZEL_EXPORT int Ossl_Cipher_SetPadding(void* handle, int padding)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr)
            return 0;
        EVP_CIPHER_CTX_set_padding(static_cast<EVP_CIPHER_CTX*>(handle), padding != 0 ? 1 : 0);
        return 1;
    });
}

ZEL_EXPORT int Ossl_RC2_SetKey(void* handle, int keyLength, const unsigned char* key, int effectiveBits)
{
    return Guard(0, [&]() -> int {
        if (handle == nullptr || key == nullptr || keyLength <= 0)
            return 0;
        EVP_CIPHER_CTX* context = static_cast<EVP_CIPHER_CTX*>(handle);
        if (EVP_CIPHER_CTX_set_key_length(context, keyLength) != 1 ||
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_SET_RC2_KEY_BITS, effectiveBits, nullptr) <= 0 ||
            EVP_CipherInit_ex(context, nullptr, nullptr, key, nullptr, -1) != 1)
            return 0;
        return 1;
    });
}

ZEL_EXPORT int Ossl_BytesToKey(OSSL_KEYTYPE type, const unsigned char* data, int dataLength, unsigned char* key,
                               unsigned char* iv)
{
    return Guard(0, [&]() -> int {
        const EVP_CIPHER* cipher = Kavix::Ossl::X_EVP_enc(type);
        const EVP_MD* md5 = Kavix::Ossl::X_EVP_md(OSSL_HASH_MD5);
        if (cipher == nullptr || md5 == nullptr || key == nullptr || dataLength < 0 ||
            (data == nullptr && dataLength != 0))
            return 0;
        return EVP_BytesToKey(cipher, md5, nullptr, data, dataLength, 1, key, iv);
    });
}

ZEL_EXPORT int Ossl_GetBytes(const unsigned char* seed, int seedLength, unsigned char* out, int outLength)
{
    return Guard(0, [&]() -> int {
        if (seed != nullptr && seedLength > 0)
            RAND_seed(seed, seedLength);
        if (out != nullptr) {
            if (outLength < 0)
                return 0;
            return RAND_bytes(out, outLength) == 1 ? 1 : 0;
        }
        return 1;
    });
}

} // extern "C"
