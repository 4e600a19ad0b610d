// The system's result codes. 0 is success; 0xE011xxxx are the token core's
// own failures, 0xE0E0xxxx a token status word xxxx, 0x8010002E a missing token.
#pragma once

#include <cstdint>

namespace Kavix {

enum : int64_t {
    KAVIX_OK = 0,
    KAVIX_ERR_INVAILDPARAM = 0xE0110001,
    KAVIX_ERR_INVAILDDATA = 0xE0110002,
    KAVIX_ERR_NOTSUPPORTED = 0xE0110003,
    KAVIX_ERR_OUTMEMORY = 0xE0110004,
    KAVIX_ERR_PINPAD_BUSY_LOGIN = 0xE0110008,
    KAVIX_ERR_PINPAD_FAILED = 0xE011000F,
    KAVIX_ERR_PIN_INCORRECT = 0xE0110010,
    KAVIX_ERR_P11_MECHANISM_INVALID = 0xE0110050,
    KAVIX_ERR_P11_SIGNATURE_INVALID = 0xE0110051,
    KAVIX_ERR_P11_HANDLE_INVALID = 0xE0110052,
    KAVIX_ERR_P11_FUNCTION_FAILED = 0xE0110053,
    KAVIX_ERR_P11_OPERATION_NOT_INITIALIZED = 0xE0110054,
    KAVIX_ERR_P11_BUFFER_TOO_SMALL = 0xE0110055,
    KAVIX_ERR_P11_ENCRYPTED_DATA_INVALID = 0xE0110056,
    KAVIX_ERR_P11_DATA_LEN_RANGE = 0xE0110057,
    KAVIX_ERR_P11_HOST_MEMORY = 0xE0110058,
    KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID = 0xE0110059,
    KAVIX_ERR_P11_DEVICE_MEMORY = 0xE0110060,
    KAVIX_ERR_P11_DATA_INVALID = 0xE0110061,
    KAVIX_ERR_NO_EVENT = 0xE0110062,
    // Inside the token core only: a command sent under a kept slot state was
    // not run, because the state moved or the service does not take such
    // commands; the caller asks for the state and decides again.
    KAVIX_ERR_STATE_MOVED = 0xE0110063,
    KAVIX_ERR_USER_CANCEL = 0xE011F001,
    KAVIX_ERR_PINPAD_TIMEOUT = 0xE011F002,
    KAVIX_ERR_PINPAD_BUSY = 0xE011F004,
    KAVIX_ERR_FAILED = 0xE011FFFF,
    KAVIX_ERR_TOKEN_STATUS = 0xE0E00000, // plus the status word
    KAVIX_ERR_TOKEN_ABSENT = 0x8010002E,
};

// Status words the token core looks at.
enum : uint32_t {
    SW_SUCCESS = 0x9000,
    SW_WAIT_BUTTON = 0x9001,
};

} // namespace Kavix
