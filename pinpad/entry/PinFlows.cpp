// The PIN flows of the entry points: ask through a dialog, hand the entry to
// the token through the caller's callback (or the token core itself, for
// renaming), show the wrong-PIN and lock messages, and clear every PIN field
// of the request record on every way out.
#include "IssuedSoPin.h"
#include "PinpadApi.h"

#include "CommonTool.h"
#include "KavixToken.h"
#include "PinpadTrace.h"
#include "ZelException.h"

#include <QObject>

#include <cstring>

namespace {

// Codes above kPinLocked up to kPinWrongLast give the tries left as their distance from
// kPinLocked; for example, 0xE0110013 means 3 left.
constexpr uint32_t kFailed = 0xE011FFFF;
constexpr uint32_t kUserCancel = 0xE011F001;
constexpr uint32_t kPinLocked = 0xE0110010;
constexpr uint32_t kPinWrongFirst = 0xE0110011;
constexpr uint32_t kPinWrongLast = 0xE011001E;
constexpr uint32_t kPinpadEnded = 0xE011000F;
// In this range the low four bits are the tries left, so 0xE0E063C2 gives 2. 0xE0E063C0 lies
// outside the range and passes through ShowRefusal with no message.
constexpr uint32_t kTokenTriesFirst = 0xE0E063C1;
constexpr uint32_t kTokenTriesLast = 0xE0E063CF;
constexpr uint32_t kDialogOk = 1;
constexpr uint32_t kInitWithDefaultPin = 16;
constexpr uint32_t kDeviceInfoType = 0xE0000;
constexpr uint32_t kLabelOffset = 168;
constexpr uint32_t kSetLabel = 1;

// Clears the PINs of the request record when the flow leaves, whichever way.
struct PinWiper {
    tagPADPARAM* param;
    ~PinWiper() { Wipe(); }
    // Called right after each token call, so the entered PINs are gone before any message box or
    // retry. The destructor calls it again on every return.
    void Wipe() const
    {
        std::memset(param->abPin, 0, sizeof(param->abPin));
        std::memset(param->abNewPin, 0, sizeof(param->abNewPin));
        param->bPinLen = 0;
        param->bNewPinLen = 0;
    }
};

// Chooses the tool's language id when gLangType is 1, otherwise the CSP's.
uint32_t Language()
{
    return gLangType == 1 ? gToolLangId : gCSPLangId;
}

bool IsWrongPin(uint32_t code)
{
    return code >= kPinWrongFirst && code <= kPinWrongLast;
}

bool IsTokenTries(uint32_t code)
{
    return code >= kTokenTriesFirst && code <= kTokenTriesLast;
}

// Calls a token operation; a token-core exception gives its code.
template <typename Call> uint32_t CallToken(Call&& call)
{
    try {
        // The token's 64-bit answer is cut to its low 32 bits; an exception of any other type
        // becomes kFailed.
        return uint32_t(call());
    } catch (const ZEL::CZelException& e) {
        return uint32_t(e.GetCode());
    } catch (...) {
        return kFailed;
    }
}

enum class Refused { Initialisation, SetPin };

// A refused credential of initialise and set PIN: the token's 63Cx counts the
// tries left of a PIN the user never typed (the issued SO PIN, the factory
// user PIN), so the message says what happened instead of asking to retype.
// Shown once and returned; the flow never resends it.
uint32_t ShowRefusal(uint32_t code, Refused what)
{
    // Tries left come from the low nibble for 63Cx codes, or from the distance to kPinLocked for
    // wrong-PIN codes. kPinLocked itself counts as 0 left, and every other code, success included,
    // is returned unchanged without a message.
    uint32_t left = 0;
    if (IsTokenTries(code))
        left = code & 0xF;
    else if (IsWrongPin(code))
        left = code - kPinLocked;
    else if (code != kPinLocked)
        return code;
    // With no tries left the lock dialog is shown, but the token's code is returned, not the
    // dialog's result.
    if (left == 0) {
        CommonTool::showLockKeyDialog(kPinLocked);
        return code;
    }
    const QString text =
        what == Refused::Initialisation
            ? QObject::tr("Orvane未接受发行时的管理员密码，初始化没有完成（管理员密码还剩%1次机会）。请联系开户网点。")
            : QObject::tr("Orvane未接受出厂密码，新密码没有设置（还剩%1次机会）。请联系开户网点。");
    CommonTool::showMessageBoxTipDialog(QMessageBox::Information, QObject::tr("提示"), text.arg(left));
    return code;
}

} // namespace

extern "C" {

uint32_t VerifyPinEnc(void*, void* callback, void*, tagPADPARAM* param)
{
    if (callback == nullptr || param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    auto login = reinterpret_cast<PINPAD_LOGIN_CALLBACK>(callback);
    PinWiper wiper{param};
    for (;;) {
        // Checked before every dialog. A wrong-PIN code always leaves between 1 and 14 tries, so
        // zero is reached here only when the caller sends 0.
        if (param->bRetryLeft == 0)
            return CommonTool::showLockKeyDialog(kPinLocked);
        // The dialog writes the PIN straight into the record, where the login callback then reads
        // it.
        if (VerifyPin(Language(), param->dwSlotID, param->abPin, &param->bPinLen, param->bMaxLen, param->bMinLen,
                      param->bFlag != 0, nullptr, 0) != kDialogOk)
            return kUserCancel;
        const uint32_t result =
            CallToken([&] { return login(param->dwSlotID, param->dwUserType, param->abPin, param->bPinLen); });
        wiper.Wipe();
        PINPAD_TRACE(5, "VerifyPinEnc: token result %08X\n", result);
        // A message is shown for every result. Only wrong-PIN codes go round again; anything else,
        // success or lock, is returned.
        CommonTool::showRetryPasswordAndIsLockKeyDlg(result);
        if (!IsWrongPin(result))
            return result;
        // For example, 0xE0110012 stores 2 tries for the next check.
        param->bRetryLeft = uint8_t(result - kPinLocked);
    }
}

uint32_t ChangePinEnc(void*, void* callback, void*, tagPADPARAM* param)
{
    if (callback == nullptr || param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    auto change = reinterpret_cast<PINPAD_CHANGE_CALLBACK>(callback);
    PinWiper wiper{param};
    for (;;) {
        if (param->bRetryLeft == 0)
            return CommonTool::showLockKeyDialog(kPinLocked);
        // Both PINs land in the record; from here the flow mirrors VerifyPinEnc, using the change
        // callback.
        if (ChangePin(Language(), param->dwSlotID, param->abPin, &param->bPinLen, param->abNewPin, &param->bNewPinLen,
                      param->bMaxLen, param->bMinLen, param->bFlag != 0, nullptr, 0) != kDialogOk)
            return kUserCancel;
        const uint32_t result = CallToken([&] {
            return change(param->dwSlotID, param->dwUserType, param->abPin, param->bPinLen, param->abNewPin,
                          param->bNewPinLen);
        });
        wiper.Wipe();
        PINPAD_TRACE(5, "ChangePinEnc: token result %08X\n", result);
        CommonTool::showRetryPasswordAndIsLockKeyDlg(result);
        if (!IsWrongPin(result))
            return result;
        param->bRetryLeft = uint8_t(result - kPinLocked);
    }
}

uint32_t InitDevEnc(void*, void* callback, void*, tagPADPARAM* param)
{
    if (callback == nullptr || param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    auto initialise = reinterpret_cast<PINPAD_INIT_CALLBACK>(callback);
    PinWiper wiper{param};
    // With kInitWithDefaultPin no dialog runs, and the new user PIN is the 8-byte
    // Pinpad::kDefaultUserPin.
    if (param->dwOption == kInitWithDefaultPin) {
        std::memcpy(param->abNewPin, Pinpad::kDefaultUserPin, 8);
        param->bNewPinLen = 8;
    } else if (InitDev(Language(), param->dwSlotID, param->abNewPin, &param->bNewPinLen, param->bMaxLen,
                       param->bMinLen, param->bFlag != 0) != kDialogOk) {
        return kUserCancel;
    }
    // The zeroed record receives the issued SO PIN, the new user PIN from the request record, and
    // a label pointer with length 0.
    _S_DEV_INITINFO info;
    std::memset(&info, 0, sizeof(info));
    static const unsigned char kKeepLabel[] = "MPHVX";
    info.size = sizeof(info);
    info.soPinLength = sizeof(Pinpad::Issued::kSoPin);
    info.soPin = Pinpad::Issued::kSoPin;
    info.reserved2 = 6;
    info.userPinLength = param->bNewPinLen;
    info.userPin = param->abNewPin;
    info.labelLength = 0;
    info.label = kKeepLabel;
    const uint32_t result = CallToken([&] { return initialise(param->dwSlotID, &info); });
    wiper.Wipe();
    std::memset(&info, 0, sizeof(info));
    PINPAD_TRACE(5, "InitDevEnc: token result %08X\n", result);
    // There is no retry: a refused credential is reported once through ShowRefusal.
    return ShowRefusal(result, Refused::Initialisation);
}

uint32_t SetPinEnc(void*, void* callback, void*, tagPADPARAM* param)
{
    if (callback == nullptr || param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    auto change = reinterpret_cast<PINPAD_CHANGE_CALLBACK>(callback);
    PinWiper wiper{param};
    // Only the new PIN is asked for. The change callback always receives the 8-byte default user
    // PIN as the old PIN, with user type 2.
    if (SetPin(Language(), param->dwSlotID, param->abNewPin, &param->bNewPinLen) != kDialogOk)
        return kUserCancel;
    const uint32_t result = CallToken([&] {
        return change(param->dwSlotID, 2, reinterpret_cast<const unsigned char*>(Pinpad::kDefaultUserPin), 8,
                      param->abNewPin, param->bNewPinLen);
    });
    wiper.Wipe();
    PINPAD_TRACE(5, "SetPinEnc: token result %08X\n", result);
    return ShowRefusal(result, Refused::SetPin);
}

// Works on the token core directly and ignores the callback argument.
uint32_t ModifyNameEnc(void*, void*, void*, tagPADPARAM* param)
{
    if (param == nullptr || !Pinpad::OnGuiThread())
        return kFailed;
    PinWiper wiper{param};
    if (param->bRetryLeft == 0)
        return CommonTool::showLockKeyDialog(kPinLocked);
    _S_DEV_CONFIG record;
    std::memset(&record, 0, sizeof(record));
    record.ulSize = sizeof(record);
    // The current label is read from the device info record before any dialog; a failing read
    // returns its code with nothing shown.
    const uint32_t read = CallToken([&] { return KavixT_GetDeviceInfo(param->dwSlotID, kDeviceInfoType, &record); });
    if (read != 0)
        return read;
    char label[32];
    // Copies the 32 label bytes that start kLabelOffset bytes into the record.
    std::memcpy(label, reinterpret_cast<const char*>(&record) + kLabelOffset, sizeof(label));
    for (;;) {
        // ModifyName overwrites label on accept, so after a wrong PIN the dialog reopens with the
        // label typed last time shown as the current one.
        if (ModifyName(Language(), param->dwSlotID, param->abPin, &param->bPinLen, label) != kDialogOk)
            return kUserCancel;
        const uint32_t result = CallToken(
            [&] { return KavixT_Login(param->dwSlotID, param->dwUserType, param->abPin, param->bPinLen); });
        wiper.Wipe();
        CommonTool::showRetryPasswordAndIsLockKeyDlg(result);
        // Only a successful login sets the label, and the result of that call becomes the flow's
        // result.
        if (result == 0)
            return CallToken([&] { return KavixT_ManTokenParam(param->dwSlotID, kSetLabel, label); });
        if (!IsWrongPin(result))
            return result;
    }
}

} /* extern "C" */
