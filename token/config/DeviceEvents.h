// The event record the device service hands out and accepts.
#pragma once

#include <cstdint>

extern "C" {
typedef struct _KAVIX_EVENT_INFO {
    uint32_t type;        // 1 token arrived, 2 token left; 101/102 posted by processes
    uint32_t reserved;
    uint32_t eventNumber; // the offset to wait from next time
    uint32_t slotId;
    unsigned char data[316];
} KAVIX_EVENT_INFO;
}
static_assert(sizeof(_KAVIX_EVENT_INFO) == 332, "event record is 332 bytes");

namespace Kavix {
enum : uint32_t {
    EVENT_TOKEN_ARRIVED = 1,
    EVENT_TOKEN_LEFT = 2,
    EVENT_CERTIFICATES_ADDED = 101,
    EVENT_CERTIFICATES_REMOVED = 102,
};
// Flag of KavixT_WaitForEvent: answer at once when no event is waiting.
constexpr uint32_t EVENT_WAIT_DONT_BLOCK = 1;
} // namespace Kavix
