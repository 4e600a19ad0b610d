// The button poll of confirmation dialogs: asks the token over the device
// socket whether its OK or C key was pressed.
#pragma once

#include <cstdint>

namespace Pinpad {

enum : uint32_t {
    BUTTON_CHANNEL_FAILED = 0xA0120008,
    BUTTON_USER_CANCEL = 0xE011F001,
    BUTTON_TOKEN_TIMEOUT = 0xE011F002,
    BUTTON_FAILED = 0xE011FFFF,
};

// Maps the token's answer to the poll command to the dialog's result.
uint32_t MapButtonStatus(uint32_t status);

} // namespace Pinpad

// The callback handed to confirmation dialogs (buffer and length are ignored):
// 0 confirmed, 0xA0112002 still waiting, or an error code.
extern "C" uint32_t X_ButtonCoordinate(uint32_t deviceSocket, uint8_t* buffer, uint32_t length, uint32_t reserved);
