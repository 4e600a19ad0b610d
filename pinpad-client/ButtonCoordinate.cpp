#include "ButtonCoordinate.h"

#include "PadParam.h"
#include "PinpadSocketIo.h"

namespace Pinpad {

uint32_t MapButtonStatus(uint32_t status)
{
    // Anything above a status word is a service error or a failed exchange.
    if (status > 0xFFFF)
        return BUTTON_CHANNEL_FAILED;
    // The token reports a confirmed key press with 9000, 900A or 63Cx.
    if ((status & 0xFFF0) == 0x63C0 || status == 0x9000 || status == 0x900A)
        return 0;
    switch (status) {
    case 0x9001:
        return kButtonStillWaiting;
    case 0x900C:
        return BUTTON_USER_CANCEL;
    case 0x900F:
        return BUTTON_TOKEN_TIMEOUT;
    default:
        return BUTTON_FAILED;
    }
}

} // namespace Pinpad

extern "C" uint32_t X_ButtonCoordinate(uint32_t deviceSocket, uint8_t*, uint32_t, uint32_t)
{
    static const uint8_t poll[] = {0xFD, 0x00, 0x00, 0x00, 0x00};
    return Pinpad::MapButtonStatus(
        Pinpad::sendToAndRecvFromSocket(int(deviceSocket), poll, sizeof(poll), nullptr, nullptr));
}
