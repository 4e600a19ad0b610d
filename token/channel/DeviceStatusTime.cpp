/*
 * Holds this process's device status time for each slot in a process-wide slot map, and asks the
 * service for the current value.
 */
#include "DeviceStatusTime.h"

#include "ByteOrder.h"
#include "Immortal.h"
#include "KavixSocketIns.h"
#include "SlotMap.h"

namespace Kavix::DeviceStatusTime {

namespace {
CSlotMap<uint64_t>& Times() { return ZEL::Immortal<CSlotMap<uint64_t>>(); }
} // namespace

uint64_t Get(uint32_t slot) { return Times().Get(slot); }

void Set(uint32_t slot, uint64_t value) { Times().Set(slot, value); }

bool Query(CKavixSocketIns& channel, uint64_t* value)
{
    static const unsigned char command[] = {0x11, 0x11, 0x0A};
    unsigned char bytes[8];
    if (channel.Run(command, sizeof(command)) != 0 || !channel.GetData(bytes, 8))
        return false;
    *value = ZEL::Helper::BigEndian::UInt64FromBytes(bytes);
    return true;
}

} // namespace Kavix::DeviceStatusTime
