// The request to the PIN pad daemon: a PIN pad request record followed by
// the pad type, the function type and whether a device socket follows.
// 257 bytes on the wire, packed, little-endian.
#pragma once

#include "PadParam.h"

#include <cstring>

namespace Pinpad {

enum : uint32_t {
    DAEMON_PIN_REQUEST = 1,
    DAEMON_CONFIRMATION = 2,
    DAEMON_OPEN_WAIT_DIALOG = 3,
    DAEMON_CLOSE_WAIT_DIALOG = 4,
    DAEMON_CHOOSE_FILE = 5,
    DAEMON_CHOOSE_FILE_ALT = 6,
};

#pragma pack(push, 1)
struct tagPinpadDaemonParam {
    tagPADPARAM padParam;
    uint32_t nPadType;      // function code of a PIN request, or 999 for a confirmation
    uint32_t nFunctionType; // DAEMON_*
    uint8_t bShareSocket;   // 1 when a device socket descriptor follows

    tagPinpadDaemonParam() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); padParam.cbSize = kPadParamSize; }
};
#pragma pack(pop)

static_assert(sizeof(tagPinpadDaemonParam) == 257, "daemon request size");
static_assert(offsetof(tagPinpadDaemonParam, nPadType) == 248, "nPadType");
static_assert(offsetof(tagPinpadDaemonParam, nFunctionType) == 252, "nFunctionType");
static_assert(offsetof(tagPinpadDaemonParam, bShareSocket) == 256, "bShareSocket");

constexpr uint32_t kDaemonRequestSize = sizeof(tagPinpadDaemonParam);

} // namespace Pinpad
