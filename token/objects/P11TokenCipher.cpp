// P11_TOKEN_ encryption and decryption entry points. The PKCS#11 provider
// encrypts and decrypts itself; the token object interface only answers.
#include "P11TokenApi.h"

#include "KavixErrors.h"

extern "C" {

ZEL_EXPORT CK_RV P11_TOKEN_EncryptInit(void*, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return 0;
}

ZEL_EXPORT CK_RV P11_TOKEN_EncryptUpdate(void*, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return 0;
}

ZEL_EXPORT CK_RV P11_TOKEN_EncryptFinal(void*, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return 0;
}

ZEL_EXPORT CK_RV P11_TOKEN_DecryptInit(void*, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return 0;
}

ZEL_EXPORT CK_RV P11_TOKEN_Decrypt(void*, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return 0;
}

ZEL_EXPORT CK_RV P11_TOKEN_DecryptUpdate(void*, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CK_RV(uint32_t(Kavix::KAVIX_ERR_NOTSUPPORTED));
}

ZEL_EXPORT CK_RV P11_TOKEN_DecryptFinal(void*, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CK_RV(uint32_t(Kavix::KAVIX_ERR_NOTSUPPORTED));
}

} // extern "C"
