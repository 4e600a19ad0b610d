// The entry points: argument checks, the GUI-thread guard and the dispatch
// on the function code or the pad type.
#include "PinpadApi.h"

#include "MultiLanguageTool.h"
#include "PinpadTrace.h"

#include <QApplication>
#include <QThread>

extern "C" {
// Language ids read by the flows: gToolLangId applies when gLangType is 1, gCSPLangId otherwise.
// All three start at 0.
uint32_t gLangType = 0;
uint32_t gToolLangId = 0;
uint32_t gCSPLangId = 0;
}

namespace {

constexpr uint32_t kFailed = 0xE011FFFF;
constexpr uint32_t kConfirmPad = 999;
constexpr uint32_t kSignPad = 204; // the signing confirmation of the token core

} // namespace

namespace Pinpad {

// Requires a full QApplication, not just a core or GUI application, and requires the caller to be
// on its thread. Every entry point checks this before any widget is made.
bool OnGuiThread()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

} // namespace Pinpad

extern "C" {

uint32_t Pinpad_Indicator(void* reserved, void* callback, void* keyInfo, tagPADPARAM* param)
{
    PINPAD_TRACE(5, "Pinpad_Indicator\n");
    if (callback == nullptr || param == nullptr)
        return kFailed;
    if (!Pinpad::OnGuiThread()) {
        PINPAD_TRACE(3, "Pinpad_Indicator: not on the GUI thread of a QApplication\n");
        return kFailed;
    }
    // Dispatches on dwFunction; an unknown code returns kFailed with no dialog.
    switch (param->dwFunction) {
    case Pinpad::PADPARAM_FUNC_VERIFY_PIN:
        return VerifyPinEnc(reserved, callback, keyInfo, param);
    case Pinpad::PADPARAM_FUNC_CHANGE_PIN:
        return ChangePinEnc(reserved, callback, keyInfo, param);
    case Pinpad::PADPARAM_FUNC_INIT_TOKEN:
        return InitDevEnc(reserved, callback, keyInfo, param);
    case Pinpad::PADPARAM_FUNC_RENAME_TOKEN:
        return ModifyNameEnc(reserved, callback, keyInfo, param);
    case Pinpad::PADPARAM_FUNC_SET_PIN_FROM_DEFAULT:
        return SetPinEnc(reserved, callback, keyInfo, param);
    default:
        return kFailed;
    }
}

uint32_t Pinpad_CreateKeyEx(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void* keyInfo, tagPADPARAM* param,
                            uint32_t padType)
{
    PINPAD_TRACE(5, "Pinpad_CreateKeyEx pad type %u\n", padType);
    if (callback == nullptr || param == nullptr)
        return kFailed;
    if (!Pinpad::OnGuiThread()) {
        PINPAD_TRACE(3, "Pinpad_CreateKeyEx: not on the GUI thread of a QApplication\n");
        return kFailed;
    }
    // The signing pad type always goes to the signature dialog. The confirmation pad type goes
    // there only when dwOption asks for signature information, and to the plain confirmation
    // otherwise.
    if (padType == kSignPad)
        return VerifySignInfoEnc(handle, callback, keyInfo, param);
    if (padType != kConfirmPad)
        return kFailed;
    if (param->dwOption == Pinpad::CONFIRM_SIGNATURE_INFORMATION)
        return VerifySignInfoEnc(handle, callback, keyInfo, param);
    return ConfirmEnc(handle, callback, keyInfo, param);
}

void Pinpad_Param(uint32_t* languageId)
{
    // Forwards the caller's pointer unchanged to MultiLanguageTool.
    MultiLanguageTool::setPinPadLanguageParam(languageId);
}

uint32_t MessageEnc(uint32_t, void*)
{
    // Returns 0 without using its arguments, as SetLanguage does.
    return 0;
}

uint32_t VerifySignInfo(uint32_t, uint8_t*, uint32_t)
{
    return 0xE0110003; // not supported: the library does not check signature information
}

uint32_t SetLanguage(void*, uint32_t)
{
    return 0;
}

} /* extern "C" */
