/* The entry points of libQ7Pinpad_MPHVX that other deliverables look up by
 * name, and the library's layered interface below them. Every entry point
 * runs modal dialogs: it must be called on the GUI thread of a process that
 * owns a QApplication, and refuses (0xE011FFFF, no widget) otherwise. */
#pragma once

#include "Export.h"
#include "PadParam.h"

#include <stdint.h>

class QString;

extern "C" {

/* The token operations the PIN flows call (KavixT_Login, KavixT_ChangePin /
 * KavixT_SetPin, KavixT_InitToken). */
typedef int64_t (*PINPAD_LOGIN_CALLBACK)(uint32_t slot, uint32_t userType, const unsigned char* pin, uint32_t length);
typedef int64_t (*PINPAD_CHANGE_CALLBACK)(uint32_t slot, uint32_t userType, const unsigned char* oldPin,
                                          uint32_t oldLength, const unsigned char* newPin, uint32_t newLength);
struct _S_DEV_INITINFO;
typedef int64_t (*PINPAD_INIT_CALLBACK)(uint32_t slot, const _S_DEV_INITINFO* info);

ZEL_EXPORT extern uint32_t gLangType;
ZEL_EXPORT extern uint32_t gToolLangId;
ZEL_EXPORT extern uint32_t gCSPLangId;

ZEL_EXPORT uint32_t Pinpad_Indicator(void* reserved, void* callback, void* keyInfo, tagPADPARAM* param);
ZEL_EXPORT uint32_t Pinpad_CreateKeyEx(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void* keyInfo,
                                       tagPADPARAM* param, uint32_t padType);
ZEL_EXPORT void Pinpad_Param(uint32_t* languageId);

ZEL_EXPORT uint32_t VerifyPinEnc(void* reserved, void* callback, void* keyInfo, tagPADPARAM* param);
ZEL_EXPORT uint32_t ChangePinEnc(void* reserved, void* callback, void* keyInfo, tagPADPARAM* param);
ZEL_EXPORT uint32_t InitDevEnc(void* reserved, void* callback, void* keyInfo, tagPADPARAM* param);
ZEL_EXPORT uint32_t ModifyNameEnc(void* reserved, void* callback, void* keyInfo, tagPADPARAM* param);
ZEL_EXPORT uint32_t SetPinEnc(void* reserved, void* callback, void* keyInfo, tagPADPARAM* param);
ZEL_EXPORT uint32_t ConfirmEnc(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void* keyInfo, tagPADPARAM* param);
ZEL_EXPORT uint32_t ConfirmSignatureInfoEnc(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void* keyInfo,
                                            tagPADPARAM* param);
ZEL_EXPORT uint32_t VerifySignInfoEnc(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, void* keyInfo,
                                      tagPADPARAM* param);
ZEL_EXPORT uint32_t MessageEnc(uint32_t, void* messageBox);

/* Dialog functions: 1 OK, 2 cancelled. PIN outputs hold 64 bytes. */
ZEL_EXPORT uint32_t VerifyPin(uint32_t language, uint32_t slot, uint8_t* pin, uint8_t* pinLength, uint8_t maxLength,
                              uint8_t minLength, bool flag, char* message, uint32_t messageLength);
ZEL_EXPORT uint32_t ChangePin(uint32_t language, uint32_t slot, uint8_t* oldPin, uint8_t* oldLength, uint8_t* newPin,
                              uint8_t* newLength, uint8_t maxLength, uint8_t minLength, bool flag, char* message,
                              uint32_t messageLength);
ZEL_EXPORT uint32_t InitDev(uint32_t language, uint32_t slot, uint8_t* pin, uint8_t* pinLength, uint8_t maxLength,
                            uint8_t minLength, bool flag);
ZEL_EXPORT uint32_t SetPin(uint32_t language, uint32_t slot, uint8_t* pin, uint8_t* pinLength);
/* label: 32 bytes, in and out. */
ZEL_EXPORT uint32_t ModifyName(uint32_t language, uint32_t slot, uint8_t* pin, uint8_t* pinLength, char* label);
ZEL_EXPORT uint32_t Confirm(uint32_t language, uint32_t slot, uint32_t handle, PADPARAM_BUTTON_CALLBACK callback,
                            uint32_t kind, bool flag, uint8_t reserved, uint32_t waitResult, uint32_t* result,
                            bool confirmFlag, uint32_t triesLeft, uint32_t extra);
ZEL_EXPORT void getConfirmValue(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t kind, uint32_t triesLeft,
                                uint32_t waitResult, uint32_t* result);
ZEL_EXPORT uint32_t ConfirmSignatureInfo(uint32_t language, uint32_t slot, uint32_t handle,
                                         PADPARAM_BUTTON_CALLBACK callback, void* signData, uint8_t reserved,
                                         uint32_t waitResult, uint32_t* result, bool confirmFlag, uint32_t triesLeft,
                                         uint32_t function);
ZEL_EXPORT void getConfirmSignatureValue(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t a, uint32_t b,
                                         uint32_t waitResult, uint32_t* result, void* signData);
ZEL_EXPORT uint32_t VerifySignInfo(uint32_t, uint8_t*, uint32_t);
ZEL_EXPORT uint32_t SetLanguage(void*, uint32_t);
ZEL_EXPORT bool SaveLog(void* text);

} /* extern "C" */

namespace Pinpad {
// True when the calling thread may show widgets.
bool OnGuiThread();
// Seconds of the confirmation count-down (300; tests shorten it).
void SetConfirmCountDownForTests(int seconds);
} // namespace Pinpad
