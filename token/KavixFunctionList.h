/* The token core's function table, returned by KavixT_GetFunctionList: a
 * 64-bit version word followed by 48 entry addresses in a fixed order. An
 * entry is null while this build does not provide that function. */
#pragma once

#include <stdint.h>

extern "C" {

struct _KAVIX_FUNCTION_LIST {
    uint64_t version; /* 0x03010001 */
    void* KavixT_ContextInit;
    void* KavixT_ContextFinal;
    void* KavixT_AddCertToSystem;
    void* KavixT_GetSlotList;
    void* KavixT_AppendEventInfo;
    void* KavixT_WaitForEvent;
    void* KavixT_InitToken;
    void* KavixT_ClearToken;
    void* KavixT_GetRandBytes;
    void* KavixT_ManTokenParam;
    void* KavixT_GetDeviceInfo;
    void* KavixT_GetObjectList;
    void* KavixT_CreateObject;
    void* KavixT_ReadObject;
    void* KavixT_ReadObjectEx;
    void* KavixT_UpdateObject;
    void* KavixT_DeleteObject;
    void* KavixT_Login;
    void* KavixT_LoginEx;
    void* KavixT_Logout;
    void* KavixT_SetPin;
    void* KavixT_ChangePin;
    void* KavixT_ReloadPin;
    void* KavixT_GeneratePairKey;
    void* KavixT_GeneratePairKeyEx;
    void* KavixT_ImportPairKey;
    void* KavixT_ExportPairKey;
    void* KavixT_RsaEncrypt;
    void* KavixT_RsaDecrypt;
    void* KavixT_RsaSign;
    void* KavixT_RsaSign_Crucial;
    void* KavixT_RsaSign_HPD2G;
    void* KavixT_RsaVerify;
    void* KavixT_DevAlgCalc;
    void* KavixT_EccSignEx;
    void* KavixT_EccVerify;
    void* KavixT_EccEncrypt;
    void* KavixT_EccDecrypt;
    void* KavixT_ImportECCPairKey;
    void* KavixT_ImportRSAPairKey;
    void* KavixT_DevAlgCalcInit;
    void* KavixT_OpenDevice;
    void* KavixT_CancelWaitForDevEvent;
    void* KavixT_EccSign;
    void* KavixT_GetDevName;
    void* KavixT_GetKeyType;
    void* KavixT_GeneratePairKeyRZLD;
    void* KavixT_ImportPlainKey;
};

typedef struct _KAVIX_FUNCTION_LIST KAVIX_FUNCTION_LIST;

} /* extern "C" */

static_assert(sizeof(_KAVIX_FUNCTION_LIST) == 8 + 48 * 8, "version word and 48 entries");
