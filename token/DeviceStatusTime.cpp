#include "DeviceStatusTime.h"

#include "ByteOrder.h"
#include "CriticalSection.h"
#include "KavixSocketIns.h"
#include "ZelMap.h"

namespace Kavix::DeviceStatusTime {

namespace {
struct Times {
    ZEL::CCriticalSection lock;
    ZEL::CZelMap<uint32_t, uint64_t> bySlot;
};
Times& Store()
{
    static Times* times = new Times; // lives until the process ends
    return *times;
}
} // namespace

uint64_t Get(uint32_t slot)
{
    Times& times = Store();
    ZEL::CCriticalSectionLock hold(times.lock);
    uint64_t value = 0;
    return times.bySlot.Lookup(slot, value) ? value : 0;
}

void Set(uint32_t slot, uint64_t value)
{
    Times& times = Store();
    ZEL::CCriticalSectionLock hold(times.lock);
    times.bySlot.SetAt(slot, value);
}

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
