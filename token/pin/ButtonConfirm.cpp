/*
 * Waits for the user to confirm on the token's buttons and turns the outcome into Kavix error
 * codes. _PressKeyConfirm hands a confirmation request to the PIN pad daemon over the channel's
 * socket. X_ButtonSign_KESL runs a CKavixPinpad that calls X_ButtonCoordinate_Q6_7_Series for each
 * event to build the command sent to the token. A failed wait sends kEndWait on the same socket
 * before MapConfirmFailure picks the error, except when X_ButtonSign_KESL sees its channel fail.
 * isGBK checks bytes against a lead/trail double-byte rule.
 */
#include "ButtonConfirm.h"

#include "TraceLineGroup.h"

#include "ButtonCoordinate.h"
#include "KavixErrors.h"
#include "KavixPinpad.h"
#include "KavixSocketIns.h"
#include "PinpadDaemonClient.h"
#include "PinpadDaemonParam.h"
#include "PinpadSocketIo.h"
#include "TokenTrace.h"

#include <algorithm>

namespace Kavix {

namespace {
constexpr uint8_t kEndWait[] = {0xFD, 0x09, 0x00, 0x00, 0x00};

void EndWait(int socket)
{
    Pinpad::sendToAndRecvFromSocket(socket, kEndWait, sizeof(kEndWait), nullptr, nullptr);
}
} // namespace

// Checked in this order: cancel, timeout, channel failure, then any 0xA012xxxx result, which keeps
// its low 16 bits as a token status, e.g. 0xA0120008 becomes KAVIX_ERR_TOKEN_STATUS + 8. A
// passed-through KAVIX_ERR_TOKEN_ABSENT stays as it is; anything else becomes KAVIX_ERR_FAILED.
int64_t MapConfirmFailure(uint32_t result)
{
    if (result == Pinpad::BUTTON_USER_CANCEL)
        return KAVIX_ERR_USER_CANCEL;
    if (result == Pinpad::BUTTON_TOKEN_TIMEOUT)
        return KAVIX_ERR_PINPAD_FAILED;
    // The poll could not reach the token (pulled out while it waited): the
    // token is gone, not a status word 0008 of the token's.
    if (result == Pinpad::BUTTON_CHANNEL_FAILED)
        return KAVIX_ERR_TOKEN_ABSENT;
    if ((result & 0xFFFF0000u) == 0xA0120000u)
        return KAVIX_ERR_TOKEN_STATUS + (result & 0xFFFF);
    if (result == uint32_t(KAVIX_ERR_TOKEN_ABSENT))
        return KAVIX_ERR_TOKEN_ABSENT;
    return KAVIX_ERR_FAILED;
}

// Returns 0 only when the daemon reports 0; kind and tries travel as the pad option and the
// retries left.
int64_t _PressKeyConfirm(uint32_t slot, CKavixSocketIns& channel, uint32_t kind, uint8_t tries)
{
    // The user may take minutes: what the call wrote so far goes out now.
    ZEL::CTraceLineGroup::FlushThread();
    // The connection may be handed to the PIN pad daemon: it is not kept.
    channel.DoNotKeep();
    Pinpad::tagPinpadDaemonParam request;
    request.padParam.dwTimeValue = 50;
    request.padParam.dwSlotID = slot;
    request.padParam.dwFunction = Pinpad::PADPARAM_PAD_CONFIRM;
    request.padParam.dwOption = kind;
    request.padParam.bRetryLeft = tries;
    request.nFunctionType = Pinpad::DAEMON_CONFIRMATION;
    request.nPadType = Pinpad::PADPARAM_PAD_CONFIRM;

    const int socket = int(channel.GetSocketID());
    uint32_t result = Pinpad::sendToAndRecvFromPinpadDaemon(socket, reinterpret_cast<uint8_t*>(&request),
                                                            Pinpad::kDaemonRequestSize, true);
    ZEL_TRACE(TokenTrace(), 5, "_PressKeyConfirm kind %u result %08X\n", kind, result);
    if (result == 0)
        return 0;
    EndWait(socket);
    return MapConfirmFailure(result);
}

int64_t X_ButtonSign_KESL(uint32_t slot, CKavixSocketIns& channel, void* signData, uint32_t length, uint32_t flag)
{
    ZEL::CTrace trace(__FILE__, __LINE__, TokenTrace());
    trace.Entry(ZEL::TRACE_LEVEL_INFO, "X_ButtonSign_KESL begin");
    constexpr uint32_t kSignPad = 204;
    const int socket = int(channel.GetSocketID());
    Pinpad::CKavixPinpad pinpad(Pinpad::kPinpadLibrary);
    // Without signData the pad keeps its own parameters, and only the sign-pad function number
    // reaches CreateKey.
    if (signData != nullptr) {
        tagPADPARAM& param = pinpad.GetParam();
        param.dwFunction = kSignPad;
        param.dwTimeValue = 50;
        param.dwSlotID = slot;
        param.pSignData = signData;
        param.dwSignDataLen = length;
        param.dwExtParam = flag;
    }
    uint32_t result = pinpad.CreateKey(uint32_t(socket), X_ButtonCoordinate_Q6_7_Series, kSignPad, nullptr);
    if (result == 0) {
        trace("X_ButtonSign_KESL confirmed");
        return 0;
    }
    // A failed channel returns at once, skipping the end-wait that would go out over the same
    // socket.
    if (result == Pinpad::BUTTON_CHANNEL_FAILED)
        return KAVIX_ERR_TOKEN_ABSENT;
    EndWait(socket);
    // Only a timeout also shows dialog 14 before the mapping.
    if (result == Pinpad::BUTTON_TOKEN_TIMEOUT) {
        Pinpad::CKavixDialog dialog(Pinpad::kPinpadLibrary);
        dialog.ShowDialog(14, nullptr);
    }
    return MapConfirmFailure(result);
}

// Bytes below 0x80 stand alone; any other must be a lead byte 0x81..0xFE followed by a trail
// 0x40..0xFE other than 0x7F. E.g. {0x41, 0xB0, 0xA1} passes, while a lone trailing 0xB0 or a 0x80
// fails; null data passes only with length 0.
bool isGBK(const unsigned char* data, size_t length)
{
    if (data == nullptr)
        return length == 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] < 0x80)
            continue;
        if (data[i] < 0x81 || data[i] > 0xFE || i + 1 >= length)
            return false;
        unsigned char trail = data[++i];
        if (trail < 0x40 || trail > 0xFE || trail == 0x7F)
            return false;
    }
    return true;
}

} // namespace Kavix

// Any event that sends nothing, whether short or unknown, returns kButtonStillWaiting so the wait
// goes on. Event 0x81 sends its command yet still returns that value. Events 1 and 7 return the
// socket reply as mapped by MapButtonStatus.
extern "C" uint32_t X_ButtonCoordinate_Q6_7_Series(uint32_t socket, uint8_t* event, uint32_t length, uint32_t)
{
    ZEL::CTrace trace(__FILE__, __LINE__, Kavix::TokenTrace());
    trace.Entry(ZEL::TRACE_LEVEL_INFO, "X_ButtonCoordinate_Q6_7_Series begin");
    if (event == nullptr || length == 0)
        return Pinpad::kButtonStillWaiting;
    // Nine bytes: room for the longest command, the one built for event 7.
    uint8_t command[9];
    uint32_t size = 0;
    switch (event[0]) {
    case 1: {
        const uint8_t poll[] = {0xFD, 0x00, 0x00, 0x00, 0x00};
        std::copy(poll, poll + sizeof(poll), command);
        size = sizeof(poll);
        break;
    }
    case 7: {
        // Event 7 needs the two bytes after its type, which are copied into the command, so
        // shorter events are ignored.
        if (length < 3)
            return Pinpad::kButtonStillWaiting;
        const uint8_t position[] = {0xEB, 0x1E, 0x01, 0xE4, 0x04, 0x00, event[1], event[2], 0x00};
        std::copy(position, position + sizeof(position), command);
        size = sizeof(position);
        break;
    }
    case 0x81: {
        const uint8_t abort[] = {0xFD, 0x00, 0x00, 0xDA, 0x00};
        Pinpad::sendToAndRecvFromSocket(int(socket), abort, sizeof(abort), nullptr, nullptr);
        return Pinpad::kButtonStillWaiting;
    }
    default:
        return Pinpad::kButtonStillWaiting;
    }
    return Pinpad::MapButtonStatus(Pinpad::sendToAndRecvFromSocket(int(socket), command, size, nullptr, nullptr));
}
