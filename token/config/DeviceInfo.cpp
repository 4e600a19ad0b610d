// Device information: the configuration record, the device name, the key type.
#include "ConfigCache.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "TokenTrace.h"

using namespace Kavix;

namespace {
// Copies the reply into a caller's buffer whose room is *length; too small a
// room gets nothing and the needed length.
int64_t CopyReplyOut(const CKavixSocketIns& channel, unsigned char* out, uint32_t* length)
{
    // *length always gets the reply length, even when the room is too small, so the caller learns
    // what to allocate. For example, a 40-byte reply with room 32 sets *length to 40, copies
    // nothing and returns KAVIX_ERR_OUTMEMORY.
    const uint32_t needed = channel.GetLength();
    const uint32_t room = *length;
    *length = needed;
    if (needed > room)
        return KAVIX_ERR_OUTMEMORY;
    channel.GetData(out, needed);
    return 0;
}
} // namespace

// The second argument is unused. The kept copy is used, so repeated calls on an unchanged token
// avoid reading the record again.
extern "C" ZEL_EXPORT int64_t KavixT_GetDeviceInfo(uint32_t slot, uint32_t, _S_DEV_CONFIG* record)
{
    KAVIX_EXPORT_BODY("KavixT_GetDeviceInfo", {
        if (record == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        return Kavix_LoadConfigKept(channel, record, nullptr);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_GetDevName(uint32_t slot, unsigned char* name, uint32_t* length)
{
    // Null pointers here return the error code, while KavixT_GetDeviceInfo throws it.
    KAVIX_EXPORT_BODY("KavixT_GetDevName", {
        if (name == nullptr || length == nullptr)
            return KAVIX_ERR_INVAILDPARAM;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        static const unsigned char command[] = {0x11, 0x11, 0x05};
        int64_t result = channel.Run(command, sizeof(command));
        return result != 0 ? result : CopyReplyOut(channel, name, length);
    });
}

// The fixed command's reply is handed out unchanged through CopyReplyOut, under the same room rule
// as the device name.
extern "C" ZEL_EXPORT int64_t KavixT_GetKeyType(uint32_t slot, unsigned char* buffer, uint32_t* length)
{
    KAVIX_EXPORT_BODY("KavixT_GetKeyType", {
        if (buffer == nullptr || length == nullptr)
            return KAVIX_ERR_INVAILDPARAM;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        static const unsigned char command[] = {0xF0, 0xF8, 0x00, 0x00, 0x0A, 0xDF, 0x20, 0x00,
                                                0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
        int64_t result = channel.Run(command, sizeof(command));
        return result != 0 ? result : CopyReplyOut(channel, buffer, length);
    });
}
