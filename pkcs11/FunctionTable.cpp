// The function table (the 68 standard entry points in their standard order,
// then the three vendor extensions), C_GetFunctionList, the extensions and
// the dual-function entry points, which are not supported.
#include "Provider.h"

using namespace p11;

extern "C" {

// Builds the pointer table that C_GetFunctionList hands out: the standard CK_FUNCTION_LIST filled
// in field order, followed directly by three vendor entry points. The vendor functions are
// declared first so the table can name them before their bodies. Every entry point defined here
// runs its body through RunEntry, which takes the provider lock and writes the trace lines. The
// four dual-function calls only answer CKR_FUNCTION_NOT_SUPPORTED. The vendor calls check their
// pointers and pass the work to the token core's P11_TOKEN_ functions.
CK_RV C_SignPKCS7(CK_BYTE_PTR pCert, CK_ULONG ulCertLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                  CK_BYTE_PTR pContent, CK_ULONG ulContentLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
CK_RV C_Base64Encode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
CK_RV C_Base64Decode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);

// The dual-function calls check nothing, not even initialisation, so they answer
// CKR_FUNCTION_NOT_SUPPORTED in every state.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_DigestEncryptUpdate", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_DecryptDigestUpdate", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_SignEncryptUpdate", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return RunEntry(__FILE__, __LINE__, "C_DecryptVerifyUpdate", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SignPKCS7(CK_BYTE_PTR pCert, CK_ULONG ulCertLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                  CK_BYTE_PTR pContent, CK_ULONG ulContentLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return RunEntry(__FILE__, __LINE__, "C_SignPKCS7", [&](ZEL::CTrace&) -> CK_RV {
        // There is no initialisation check here or in the two Base64 calls. The content may be
        // null only when its length is zero; pOut is passed on without a check.
        P11_REQUIRE_ARG(pCert != nullptr && pSignature != nullptr && pulOutLen != nullptr &&
                        (pContent != nullptr || ulContentLen == 0));
        const CK_RV code = P11_TOKEN_SignPKCS7(pCert, ulCertLen, pSignature, ulSignatureLen, pContent, ulContentLen,
                                               pOut, pulOutLen);
        // The token core's code 0xE011FFFF is reported as CKR_DATA_INVALID; every other code goes
        // through the general translation table.
        return code == 0xE011FFFF ? CK_RV(CKR_DATA_INVALID) : ErrToP11ErrConvert(code);
    });
}

CK_RV C_Base64Encode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Base64Encode", [&](ZEL::CTrace&) -> CK_RV {
        // Empty input may come with a null pointer, but the output length pointer is always
        // required.
        P11_REQUIRE_ARG((pIn != nullptr || ulInLen == 0) && pulOutLen != nullptr);
        return ErrToP11ErrConvert(P11_TOKEN_Base64Encode(pIn, ulInLen, pOut, pulOutLen));
    });
}

CK_RV C_Base64Decode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return RunEntry(__FILE__, __LINE__, "C_Base64Decode", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_ARG((pIn != nullptr || ulInLen == 0) && pulOutLen != nullptr);
        return ErrToP11ErrConvert(P11_TOKEN_Base64Decode(pIn, ulInLen, pOut, pulOutLen));
    });
}

} // extern "C"

namespace {

// The standard table followed by the vendor extensions, which callers reach
// by their position after C_WaitForSlotEvent.
struct FunctionTable {
    // The standard list comes first, so its address is also the address of the whole table.
    CK_FUNCTION_LIST standard;
    CK_RV (*C_SignPKCS7)(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                         CK_ULONG_PTR);
    CK_RV (*C_Base64Encode)(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    CK_RV (*C_Base64Decode)(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
};

// The initialisation is positional, so each pointer must sit at the same place as its field in
// CK_FUNCTION_LIST, or callers would reach the wrong function.
FunctionTable g_FunctionList = {
    {{1, 0},
     C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
     C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
     C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
     C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
     C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
     C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
     C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
     C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover,
     C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,
     C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus,
     C_CancelFunction, C_WaitForSlotEvent},
    C_SignPKCS7,
    C_Base64Encode,
    C_Base64Decode,
};

// Fails the build if padding separates the extensions from the standard list, which would move
// them away from the place callers count to.
static_assert(sizeof(FunctionTable) == sizeof(CK_FUNCTION_LIST) + 3 * sizeof(void*),
              "the extensions follow C_WaitForSlotEvent");

} // namespace

// Runs outside RunEntry, so it takes no lock, writes no trace and works before C_Initialize. It
// hands out only the standard part; callers reach the extensions by reading past its last field.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (ppFunctionList == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_FunctionList.standard;
    return CKR_OK;
}
