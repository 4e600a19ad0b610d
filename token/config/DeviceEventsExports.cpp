// Device events: waiting for the next event and posting one.
#include "ByteOrder.h"
#include "DeviceEvents.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "TokenTrace.h"

#include <cstring>

using namespace Kavix;

namespace {
// These reply bytes come before the event record and are skipped when copying.
constexpr uint32_t kServiceHead = 3;
// A reply whose first byte has this value means no event is waiting.
constexpr unsigned char kNoEventReply = 8;
// Records shorter than the fixed fields are no event at all.
constexpr uint32_t kEventFixedFields = 16;

// The polled wait leaves no trace lines, so it has no scoped trace either.
int64_t WaitOnce(uint32_t flags, uint32_t value, _KAVIX_EVENT_INFO* event, uint32_t* eventOffset)
{
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, 0);
    // The 12-byte command is the 3 head bytes, then value big-endian at bytes 3–6, the low byte of
    // flags at 7 and the event offset big-endian at 8–11. Events are asked on slot 0.
    unsigned char command[12] = {0x04, 0x00, 0x09};
    ZEL::Helper::BigEndian::UInt32ToBytes(value, command + 3);
    command[7] = uint8_t(flags);
    ZEL::Helper::BigEndian::UInt32ToBytes(*eventOffset, command + 8);
    channel.RunOrThrow(command, sizeof(command), "Kavix_WaitForEvent");

    const uint32_t length = channel.GetLength();
    // No event when the reply is empty, starts with 8, or is shorter than 19 bytes (3 head bytes
    // plus 16 fixed bytes).
    if (length == 0 || channel.GetData()[0] == kNoEventReply || length < kServiceHead + kEventFixedFields)
        return KAVIX_ERR_NO_EVENT;
    // The copy is capped at 332 bytes. For example, a 203-byte reply copies 200 bytes, and the
    // memset leaves the rest of the record zero.
    uint32_t size = length - kServiceHead;
    if (size > sizeof(_KAVIX_EVENT_INFO))
        size = sizeof(_KAVIX_EVENT_INFO);
    std::memset(event, 0, sizeof(*event));
    channel.GetData(reinterpret_cast<unsigned char*>(event), kServiceHead, size);
    *eventOffset = event->eventNumber;
    return 0;
}
} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_WaitForEvent(uint32_t flags, uint32_t value, _KAVIX_EVENT_INFO* event,
                                                  uint32_t* eventOffset)
{
    if (event == nullptr || eventOffset == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    return WaitOnce(flags, value, event, eventOffset);
}

// The first argument is unused. The command is 3 head bytes followed by the whole 332-byte record,
// sent on slot 0, and the result of Run is returned.
extern "C" ZEL_EXPORT int64_t KavixT_AppendEventInfo(uint32_t, const _KAVIX_EVENT_INFO* event)
{
    KAVIX_EXPORT_BODY("KavixT_AppendEventInfo", {
        if (event == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, 0);
        unsigned char command[3 + sizeof(_KAVIX_EVENT_INFO)] = {0x06, 0x01, 0x4C};
        std::memcpy(command + 3, event, sizeof(*event));
        return channel.Run(command, sizeof(command));
    });
}

// Returns 0 and does nothing.
extern "C" ZEL_EXPORT int64_t KavixT_CancelWaitForDevEvent(void) { return 0; }
