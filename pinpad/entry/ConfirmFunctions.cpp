// The confirmation functions: run ConfirmGui or CheckSignaInfoDialog and
// report the token's answer, or 2 when the dialog closed without one.
#include "PinpadApi.h"

#include "CheckSignaInfoDialog.h"
#include "ConfirmGui.h"
#include "PinpadTrace.h"

namespace {

// Preset into every result before a dialog runs, so a refused thread or a closed dialog leaves
// this value in place.
constexpr uint32_t kClosedWithoutAnswer = 2;
constexpr uint32_t kUserCancel = 0xE011F001;
constexpr uint32_t kFailed = 0xE011FFFF;
// Read by each confirmation dialog as it is built; SetConfirmCountDownForTests changes it for
// every later dialog.
int g_countDownSeconds = ButtonWaitDialog::kCountDownSeconds;

// Turns the closed-without-answer value into kUserCancel for the Enc entry points. For example, 2
// becomes kUserCancel, while 0 or any token answer passes unchanged.
uint32_t ClosedMeansCancel(uint32_t result)
{
    return result == kClosedWithoutAnswer ? kUserCancel : result;
}

} // namespace

namespace Pinpad {
void SetConfirmCountDownForTests(int seconds)
{
    g_countDownSeconds = seconds;
}
} // namespace Pinpad

extern "C" {

// The dialog's answer is copied out only when the dialog is accepted; a null result pointer
// returns at once with nothing shown.
void getConfirmValue(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t kind, uint32_t triesLeft,
                     uint32_t waitResult, uint32_t* result)
{
    if (result == nullptr)
        return;
    *result = kClosedWithoutAnswer;
    if (!Pinpad::OnGuiThread())
        return;
    ConfirmGui dialog;
    dialog.setCountDown(g_countDownSeconds);
    dialog.InidParam(handle, callback, kind, triesLeft, waitResult);
    if (dialog.doModalAndExec() == QDialog::Accepted)
        dialog.GetReturnValue(result);
}

// Follows the same pattern as getConfirmValue, using a CheckSignaInfoDialog that also receives the
// signature data pointer.
void getConfirmSignatureValue(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t a, uint32_t b,
                              uint32_t waitResult, uint32_t* result, void* signData)
{
    if (result == nullptr)
        return;
    *result = kClosedWithoutAnswer;
    if (!Pinpad::OnGuiThread())
        return;
    CheckSignaInfoDialog dialog;
    dialog.setCountDown(g_countDownSeconds);
    dialog.inidParam(handle, callback, a, b, waitResult, signData);
    if (dialog.doModalAndExec() == QDialog::Accepted)
        dialog.GetReturnValue(result);
}

// The language, slot and flag arguments are not used. value is preset, so result and the return
// value agree even when getConfirmValue returns early.
uint32_t Confirm(uint32_t, uint32_t, uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t kind, bool, uint8_t,
                 uint32_t waitResult, uint32_t* result, bool, uint32_t triesLeft, uint32_t)
{
    uint32_t value = kClosedWithoutAnswer;
    getConfirmValue(handle, callback, kind, triesLeft, waitResult, &value);
    if (result != nullptr)
        *result = value;
    return value;
}

uint32_t ConfirmSignatureInfo(uint32_t, uint32_t, uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void* signData,
                              uint8_t, uint32_t waitResult, uint32_t* result, bool, uint32_t triesLeft, uint32_t function)
{
    uint32_t value = kClosedWithoutAnswer;
    // triesLeft and function are passed as the dialog's a and b.
    getConfirmSignatureValue(handle, callback, triesLeft, function, waitResult, &value, signData);
    if (result != nullptr)
        *result = value;
    return value;
}

// Each Enc confirmation returns kFailed without a dialog when the callback or the record is
// missing, or when the thread cannot show widgets.
uint32_t ConfirmEnc(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void*, tagPADPARAM* param)
{
    PINPAD_TRACE(5, "ConfirmEnc kind %u\n", param ? param->dwOption : 0);
    if (callback == nullptr || param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    uint32_t result = 0;
    // Confirm overwrites result, so the initial 0 is never returned; waitResult here is always
    // Pinpad::kButtonStillWaiting.
    Confirm(gLangType == 1 ? gToolLangId : gCSPLangId, param->dwSlotID, handle, callback, param->dwOption,
            param->bFlag != 0, 0, Pinpad::kButtonStillWaiting, &result, param->dwConfirmFlag != 0, param->bRetryLeft,
            param->dwExtParam);
    return ClosedMeansCancel(result);
}

uint32_t ConfirmSignatureInfoEnc(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void*, tagPADPARAM* param)
{
    PINPAD_TRACE(5, "ConfirmSignatureInfoEnc\n");
    if (callback == nullptr || param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    uint32_t result = 0;
    // Runs the plain confirmation dialog, passing the record's dwFunction as its kind.
    Confirm(gLangType == 1 ? gToolLangId : gCSPLangId, param->dwSlotID, handle, callback, param->dwFunction,
            param->bFlag != 0, 0, Pinpad::kButtonStillWaiting, &result, param->dwConfirmFlag != 0, param->bRetryLeft,
            param->dwExtParam);
    return ClosedMeansCancel(result);
}

uint32_t VerifySignInfoEnc(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void*, tagPADPARAM* param)
{
    PINPAD_TRACE(5, "VerifySignInfoEnc\n");
    if (callback == nullptr || param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    uint32_t result = 0;
    // The record's signature data reaches CheckSignaInfoDialog through ConfirmSignatureInfo.
    ConfirmSignatureInfo(gLangType == 1 ? gToolLangId : gCSPLangId, param->dwSlotID, handle, callback,
                         param->pSignData, 0, Pinpad::kButtonStillWaiting, &result, param->dwConfirmFlag != 0,
                         param->bRetryLeft, param->dwFunction);
    return ClosedMeansCancel(result);
}

} /* extern "C" */
