// This process's copy of each slot's device status time, which tells a
// caller whether another process changed the token since it last looked.
#pragma once

#include <cstdint>

namespace Kavix {

class CKavixSocketIns;

namespace DeviceStatusTime {
// The copy kept for a slot; 0 when there is none.
uint64_t Get(uint32_t slot);
void Set(uint32_t slot, uint64_t value);
// Asks the service (11 11 0A) on a connected channel; false when it fails.
bool Query(CKavixSocketIns& channel, uint64_t* value);
} // namespace DeviceStatusTime

} // namespace Kavix
