/* The PIN pad request record: one per PIN or confirmation request, whether it
 * travels to the PIN pad daemon over its socket or goes straight into the
 * PIN pad library in the same process. Packed, little-endian, 248 bytes; every
 * offset is part of the daemon's wire format. Bytes not named are zero. */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 1)
typedef struct tagPADPARAM {
    uint32_t cbSize;          /* 248 */
    uint8_t reserved4[8];
    uint8_t bAttr1;           /* 108 for confirmations, 32 for PIN requests */
    uint8_t bAttr2;           /* 32 for confirmations, 28 for PIN requests */
    uint8_t bAttr3;           /* 1 */
    uint8_t bAttr4;           /* 7 */
    uint32_t dwOption;        /* meaning depends on the request */
    uint32_t dwTimeValue;     /* 500 by default, 50 in confirmations */
    uint32_t dwFunction;      /* PADPARAM_FUNC_* or PADPARAM_PAD_CONFIRM */
    uint8_t bFlag;
    uint32_t dwUserType;      /* 2: the user PIN */
    uint32_t dwSlotID;        /* slot (or device handle) for the token callback */
    uint8_t bMinLen;          /* 6 */
    uint8_t bMaxLen;          /* 20 */
    uint8_t bPinLen;
    uint8_t bNewPinLen;
    uint8_t abPin[64];        /* not terminated */
    uint8_t abNewPin[64];     /* not terminated */
    uint8_t reserved169[1];
    uint32_t dwConfirmFlag;
    uint8_t reserved174[12];
    uint8_t bRetryLeft;       /* user-PIN tries the caller knows of; 0 means locked */
    uint8_t reserved187[16];
    uint32_t dwSignDataLen;
    void* pSignData;          /* signature information; meaningful only inside one process */
    uint32_t dwExtParam;
    uint8_t reserved219[29];
} PADPARAM;
#pragma pack(pop)

/* The button poll callback of the confirmation dialogs: (handle, buffer,
 * buffer length, reserved) -> 0xA0112002 while the token waits, 0 when the
 * user confirmed, or an error code. */
typedef uint32_t (*PADPARAM_BUTTON_CALLBACK)(uint32_t handle, uint8_t* buffer, uint32_t length, uint32_t reserved);

} /* extern "C" */

namespace Pinpad {

constexpr uint32_t kPadParamSize = 248;

enum : uint32_t {
    PADPARAM_FUNC_VERIFY_PIN = 0x100001,
    PADPARAM_FUNC_CHANGE_PIN = 0x100002,
    PADPARAM_FUNC_INIT_TOKEN = 0x100004,
    PADPARAM_FUNC_RENAME_TOKEN = 0x100009,
    PADPARAM_FUNC_SET_PIN_FROM_DEFAULT = 0x100010,
    // Confirmation on the token's keys travels as this pad type instead of a function code.
    PADPARAM_PAD_CONFIRM = 999,
};

// Operation kinds of the operation-confirmation dialog (dwOption of a confirmation).
enum : uint32_t {
    CONFIRM_SIGNATURE_INFORMATION = 1,
    CONFIRM_VERIFY = 4,
    CONFIRM_CHANGE_PIN = 5,
    CONFIRM_DELETE_KEY_PAIR = 10,
    CONFIRM_CHANGE_PIN_ALT = 12,
};

// The wait result of the button poll while the user has not answered.
constexpr uint32_t kButtonStillWaiting = 0xA0112002;

} // namespace Pinpad

static_assert(sizeof(tagPADPARAM) == 248, "request record size");
static_assert(offsetof(tagPADPARAM, bAttr1) == 12, "bAttr1");
static_assert(offsetof(tagPADPARAM, bAttr2) == 13, "bAttr2");
static_assert(offsetof(tagPADPARAM, bAttr3) == 14, "bAttr3");
static_assert(offsetof(tagPADPARAM, bAttr4) == 15, "bAttr4");
static_assert(offsetof(tagPADPARAM, dwOption) == 16, "dwOption");
static_assert(offsetof(tagPADPARAM, dwTimeValue) == 20, "dwTimeValue");
static_assert(offsetof(tagPADPARAM, dwFunction) == 24, "dwFunction");
static_assert(offsetof(tagPADPARAM, bFlag) == 28, "bFlag");
static_assert(offsetof(tagPADPARAM, dwUserType) == 29, "dwUserType");
static_assert(offsetof(tagPADPARAM, dwSlotID) == 33, "dwSlotID");
static_assert(offsetof(tagPADPARAM, bMinLen) == 37, "bMinLen");
static_assert(offsetof(tagPADPARAM, bMaxLen) == 38, "bMaxLen");
static_assert(offsetof(tagPADPARAM, bPinLen) == 39, "bPinLen");
static_assert(offsetof(tagPADPARAM, bNewPinLen) == 40, "bNewPinLen");
static_assert(offsetof(tagPADPARAM, abPin) == 41, "abPin");
static_assert(offsetof(tagPADPARAM, abNewPin) == 105, "abNewPin");
static_assert(offsetof(tagPADPARAM, dwConfirmFlag) == 170, "dwConfirmFlag");
static_assert(offsetof(tagPADPARAM, bRetryLeft) == 186, "bRetryLeft");
static_assert(offsetof(tagPADPARAM, dwSignDataLen) == 203, "dwSignDataLen");
static_assert(offsetof(tagPADPARAM, pSignData) == 207, "pSignData");
static_assert(offsetof(tagPADPARAM, dwExtParam) == 215, "dwExtParam");
