// The token context, the slot list and the function table.
#include "ByteOrder.h"
#include "ExportGuard.h"
#include "KavixFunctionList.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "TokenTrace.h"

#include <cstring>

using namespace Kavix;

namespace {
constexpr uint32_t kSlotListMax = 128;
constexpr uint32_t kSlotListDefault = 10;
constexpr uint32_t kServiceHead = 3; // reply type byte and 2-byte length
} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_ContextInit(uint32_t* contextValue)
{
    KAVIX_EXPORT_BODY("KavixT_ContextInit", {
        if (contextValue == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 0);
        static const unsigned char command[] = {0x07, 0x00, 0x02, 0xFF, 0xFF};
        channel.RunOrThrow(command, sizeof(command), "Kavix_ContextInit");
        unsigned char value[4];
        if (!channel.GetData(value, kServiceHead, 4))
            KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "Kavix_ContextInit");
        *contextValue = ZEL::Helper::BigEndian::UInt32FromBytes(value);
        return 0;
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_ContextFinal(void*) { return 0; }

extern "C" ZEL_EXPORT int64_t KavixT_GetSlotList(int, uint32_t* slotList, uint32_t* count)
{
    KAVIX_EXPORT_BODY("KavixT_GetSlotList", {
        if (count == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        const uint32_t room = (*count >= 1 && *count <= kSlotListMax) ? *count : kSlotListDefault;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 0);
        static const unsigned char command[] = {0x00, 0x00, 0x02, 0xFF, 0xFF};
        channel.RunOrThrow(command, sizeof(command), "Kavix_GetReaderList");
        const uint32_t length = channel.GetLength();
        if (length < kServiceHead || (length - kServiceHead) % 4 != 0)
            KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "Kavix_GetReaderList");
        uint32_t available = (length - kServiceHead) / 4;
        uint32_t written = available < room ? available : room;
        if (slotList != nullptr)
            channel.GetData(reinterpret_cast<unsigned char*>(slotList), kServiceHead, written * 4);
        *count = slotList != nullptr ? written : available;
        return 0;
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_OpenDevice(void) { return 0; }

extern "C" ZEL_EXPORT int64_t KavixT_AddCertToSystem(void) { return 0; }

namespace {
template <typename F> void* Entry(F* function) { return reinterpret_cast<void*>(function); }

const KAVIX_FUNCTION_LIST g_functionList = [] {
    KAVIX_FUNCTION_LIST list{};
    list.version = 0x03010001;
    list.KavixT_ContextInit = Entry(&KavixT_ContextInit);
    list.KavixT_ContextFinal = Entry(&KavixT_ContextFinal);
    list.KavixT_AddCertToSystem = Entry(&KavixT_AddCertToSystem);
    list.KavixT_GetSlotList = Entry(&KavixT_GetSlotList);
    list.KavixT_AppendEventInfo = Entry(&KavixT_AppendEventInfo);
    list.KavixT_WaitForEvent = Entry(&KavixT_WaitForEvent);
    list.KavixT_InitToken = Entry(&KavixT_InitToken);
    list.KavixT_ClearToken = Entry(&KavixT_ClearToken);
    list.KavixT_ManTokenParam = Entry(&KavixT_ManTokenParam);
    list.KavixT_GetDeviceInfo = Entry(&KavixT_GetDeviceInfo);
    list.KavixT_Login = Entry(&KavixT_Login);
    list.KavixT_LoginEx = Entry(&KavixT_LoginEx);
    list.KavixT_Logout = Entry(&KavixT_Logout);
    list.KavixT_SetPin = Entry(&KavixT_SetPin);
    list.KavixT_ChangePin = Entry(&KavixT_ChangePin);
    list.KavixT_ReloadPin = Entry(&KavixT_ReloadPin);
    list.KavixT_OpenDevice = Entry(&KavixT_OpenDevice);
    list.KavixT_CancelWaitForDevEvent = Entry(&KavixT_CancelWaitForDevEvent);
    list.KavixT_GetDevName = Entry(&KavixT_GetDevName);
    list.KavixT_GetKeyType = Entry(&KavixT_GetKeyType);
    list.KavixT_GetObjectList = Entry(&KavixT_GetObjectList);
    list.KavixT_CreateObject = Entry(&KavixT_CreateObject);
    list.KavixT_ReadObject = Entry(&KavixT_ReadObject);
    list.KavixT_ReadObjectEx = Entry(&KavixT_ReadObjectEx);
    list.KavixT_UpdateObject = Entry(&KavixT_UpdateObject);
    list.KavixT_DeleteObject = Entry(&KavixT_DeleteObject);
    list.KavixT_RsaEncrypt = Entry(&KavixT_RsaEncrypt);
    list.KavixT_RsaDecrypt = Entry(&KavixT_RsaDecrypt);
    list.KavixT_RsaSign = Entry(&KavixT_RsaSign);
    list.KavixT_RsaSign_Crucial = Entry(&KavixT_RsaSign_Crucial);
    list.KavixT_RsaSign_HPD2G = Entry(&KavixT_RsaSign_HPD2G);
    list.KavixT_RsaVerify = Entry(&KavixT_RsaVerify);
    list.KavixT_EccSign = Entry(&KavixT_EccSign);
    list.KavixT_EccSignEx = Entry(&KavixT_EccSignEx);
    list.KavixT_EccVerify = Entry(&KavixT_EccVerify);
    list.KavixT_EccEncrypt = Entry(&KavixT_EccEncrypt);
    list.KavixT_EccDecrypt = Entry(&KavixT_EccDecrypt);
    list.KavixT_DevAlgCalcInit = Entry(&KavixT_DevAlgCalcInit);
    list.KavixT_DevAlgCalc = Entry(&KavixT_DevAlgCalc);
    list.KavixT_GetRandBytes = Entry(&KavixT_GetRandBytes);
    list.KavixT_GeneratePairKey = Entry(&KavixT_GeneratePairKey);
    list.KavixT_GeneratePairKeyEx = Entry(&KavixT_GeneratePairKeyEx);
    list.KavixT_GeneratePairKeyRZLD = Entry(&KavixT_GeneratePairKeyRZLD);
    list.KavixT_ImportPairKey = Entry(&KavixT_ImportPairKey);
    list.KavixT_ImportRSAPairKey = Entry(&KavixT_ImportRSAPairKey);
    list.KavixT_ImportECCPairKey = Entry(&KavixT_ImportECCPairKey);
    list.KavixT_ImportPlainKey = Entry(&KavixT_ImportPlainKey);
    list.KavixT_ExportPairKey = Entry(&KavixT_ExportPairKey);
    return list;
}();
} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_GetFunctionList(const KAVIX_FUNCTION_LIST** list)
{
    if (list == nullptr)
        return KAVIX_ERR_INVAILDPARAM;
    *list = &g_functionList;
    return 0;
}
