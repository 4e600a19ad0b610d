// What every operation through a container handle checks before it uses the
// key numbers and keys the handle caches: the token in the slot is still the
// one the handle was opened on, and the container still holds those keys.
#pragma once

#include "SkfCommon.h"

namespace skf {

constexpr uint8_t kUsageExchange = 1, kUsageSign = 2;

// The cached key of a usage with its 0x04 prefix taken off, as the records keep it.
Bytes NormalisedPoint(Bytes key);

// The container of the handle, once it still stands for what it was opened
// for. A null or unknown handle, or a container whose keys were deleted or
// replaced on the token: SAR_INVALIDHANDLEERR. Another token, or none, in
// the handle's slot: SAR_DEVICE_REMOVED. Nothing is signed or written by a
// caller that stops at an error here.
ULONG CheckedContainer(HCONTAINER h, ContainerRecord** c);

} // namespace skf
