// Confirmation on the token's display: while the token answers 9001 it waits
// for its OK or C key; the PIN pad daemon (or the PIN pad library in this
// process) shows a dialog and polls the token over the caller's socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kavix {

class CKavixSocketIns;

// Confirmation kinds shown by the dialog.
enum : uint32_t {
    CONFIRM_KIND_PARAMETER_301 = 0,
    CONFIRM_KIND_SIGN_HASHED = 1,
    CONFIRM_KIND_VERIFY_PIN = 4,
    CONFIRM_KIND_CHANGE_PIN = 5,
    CONFIRM_KIND_DELETE_KEY = 10,
    CONFIRM_KIND_INIT_TOKEN = 11,
    CONFIRM_KIND_SET_PIN = 12,
};

// Maps a failed confirmation's result to the system's code: cancelled stays
// 0xE011F001, the token's time-out becomes 0xE011000F, 0xA012xxxx the token
// status 0xE0E0xxxx, a missing token stays 0x8010002E, the rest 0xE011FFFF.
int64_t MapConfirmFailure(uint32_t result);

// Runs the confirmation through the PIN pad daemon with the channel's open
// socket; on failure ends the token's wait (FD 09) and maps the result.
int64_t _PressKeyConfirm(uint32_t slot, CKavixSocketIns& channel, uint32_t kind, uint8_t tries);

// The signing confirmation that shows the transaction: loads the PIN pad
// library into this process, which drives the token through
// X_ButtonCoordinate_Q6_7_Series. signData is the signing data record.
int64_t X_ButtonSign_KESL(uint32_t slot, CKavixSocketIns& channel, void* signData, uint32_t length, uint32_t flag);

// Whether data is GBK text (single bytes below 0x80, or a lead byte 81 to FE
// followed by a trail byte 40 to FE other than 7F).
bool isGBK(const unsigned char* data, size_t length);

} // namespace Kavix

// The callback through which the PIN pad library drives the token during a
// signing confirmation: event 1 polls, event 7 sends the key position,
// event 0x81 aborts the display.
extern "C" uint32_t X_ButtonCoordinate_Q6_7_Series(uint32_t socket, uint8_t* event, uint32_t length, uint32_t reserved);
