// The parts of the interface this token does not offer: device events,
// labels, device locking and authentication, creating and deleting
// applications, files, session keys, symmetric ciphers and MACs.
#include "SkfCommon.h"

using namespace skf;

// Defines an exported function with the given parameter list and unnamed parameters. #name turns
// the function's name into the label passed to Run. Whatever the arguments, it returns
// SAR_NOTSUPPORTYETERR without checking any handle or pointer.
#define SKF_UNSUPPORTED(name, params)                                                                                  \
    SKF_API name params                                                                                                \
    {                                                                                                                  \
        return Run(#name, [&](ZEL::CTrace&) -> ULONG { return SAR_NOTSUPPORTYETERR; });                                \
    }

extern "C" {

// Each entry answers not-supported for every call, and none touches its output parameters. Because
// they have C linkage, implementing one of these elsewhere means removing its entry here, or the
// two definitions clash when linking.
SKF_UNSUPPORTED(SKF_WaitForDevEvent, (LPSTR, ULONG*, ULONG*))
SKF_UNSUPPORTED(SKF_CancelWaitForDevEvent, (void))
SKF_UNSUPPORTED(SKF_SetLabel, (DEVHANDLE, LPSTR))
SKF_UNSUPPORTED(SKF_LockDev, (DEVHANDLE, ULONG))
SKF_UNSUPPORTED(SKF_UnlockDev, (DEVHANDLE))
SKF_UNSUPPORTED(SKF_DevAuth, (DEVHANDLE, BYTE*, ULONG))
SKF_UNSUPPORTED(SKF_ChangeDevAuthKey, (DEVHANDLE, BYTE*, ULONG))
SKF_UNSUPPORTED(SKF_CreateApplication, (DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*))
SKF_UNSUPPORTED(SKF_DeleteApplication, (DEVHANDLE, LPSTR))
SKF_UNSUPPORTED(SKF_CreateFile, (HAPPLICATION, LPSTR, ULONG, ULONG, ULONG))
SKF_UNSUPPORTED(SKF_DeleteFile, (HAPPLICATION, LPSTR))
SKF_UNSUPPORTED(SKF_EnumFiles, (HAPPLICATION, LPSTR, ULONG*))
SKF_UNSUPPORTED(SKF_GetFileInfo, (HAPPLICATION, LPSTR, FILEATTRIBUTE*))
SKF_UNSUPPORTED(SKF_ReadFile, (HAPPLICATION, LPSTR, ULONG, ULONG, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_WriteFile, (HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG))
SKF_UNSUPPORTED(SKF_RSAExportSessionKey, (HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*))
SKF_UNSUPPORTED(SKF_ECCExportSessionKey, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB, HANDLE*))
SKF_UNSUPPORTED(SKF_ImportSessionKey, (HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*))
SKF_UNSUPPORTED(SKF_SetSymmKey, (DEVHANDLE, BYTE*, ULONG, HANDLE*))
SKF_UNSUPPORTED(SKF_EncryptInit, (HANDLE, BLOCKCIPHERPARAM))
SKF_UNSUPPORTED(SKF_Encrypt, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_EncryptUpdate, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_EncryptFinal, (HANDLE, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_DecryptInit, (HANDLE, BLOCKCIPHERPARAM))
SKF_UNSUPPORTED(SKF_Decrypt, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_DecryptUpdate, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_DecryptFinal, (HANDLE, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_MacInit, (HANDLE, BLOCKCIPHERPARAM*, HANDLE*))
SKF_UNSUPPORTED(SKF_Mac, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SKF_UNSUPPORTED(SKF_MacUpdate, (HANDLE, BYTE*, ULONG))
SKF_UNSUPPORTED(SKF_MacFinal, (HANDLE, BYTE*, ULONG*))

// The token takes no raw commands from here; nothing is sent.
SKF_API SKF_Transmit(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*)
{
    // Every call reports SAR_OK. All arguments are ignored, so the response buffer and its length
    // stay as the caller left them.
    return Run("SKF_Transmit", [&](ZEL::CTrace&) -> ULONG { return SAR_OK; });
}

} // extern "C"
