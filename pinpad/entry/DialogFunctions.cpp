// The dialog functions: each builds its dialog, runs it until its checks
// pass or the user cancels, and copies the accepted texts out.
#include "PinpadApi.h"

#include "ChangePinDialog.h"
#include "CommonTool.h"
#include "DialogParts.h"
#include "InitDeviceDialog.h"
#include "LabelName.h"
#include "ModifyKeyNameDig.h"
#include "VerifyPinDialog.h"

#include <QLineEdit>

namespace {

// Return codes of the dialog functions; every refusal, including a null output or the wrong
// thread, reports kCancelled.
constexpr uint32_t kOk = 1;
constexpr uint32_t kCancelled = 2;
// Room of each PIN output buffer handed to CopyLatin1.
constexpr int kPinRoom = 64;

// Runs an InitDeviceDialog until the two entries agree and the rules accept.
uint32_t RunNewPinDialog(const QString& title, uint8_t* pin, uint8_t* pinLength)
{
    if (pin == nullptr || pinLength == nullptr || !Pinpad::OnGuiThread())
        return kCancelled;
    InitDeviceDialog dialog(title);
    // The same dialog is reopened after each failed check, so entries that are not reset keep
    // their text. Only an accept that passes both checks and fits the buffer returns kOk.
    for (;;) {
        if (dialog.doModalAndExec() != QDialog::Accepted)
            return kCancelled;
        if (!dialog.isTwoNewPasswordSame()) {
            CommonTool::showMessageBoxTipDialog(QMessageBox::Information, QObject::tr("用户提示"),
                                                QObject::tr("两次输入的新密码不一致,请重新输入!"));
            dialog.resetNewPassword();
            continue;
        }
        // A rule failure reopens the dialog without any message from this function.
        if (!dialog.judgePasswordRule())
            continue;
        // A PIN that CopyLatin1 refuses ends the flow as cancelled instead of reopening the
        // dialog.
        if (!Pinpad::CopyLatin1(dialog.getPassword(), pin, pinLength, kPinRoom))
            return kCancelled;
        return kOk;
    }
}

} // namespace

extern "C" {

uint32_t VerifyPin(uint32_t, uint32_t, uint8_t* pin, uint8_t* pinLength, uint8_t, uint8_t, bool, char*, uint32_t)
{
    // maxLength, minLength, the flag and the message arguments are not passed to the dialog.
    if (pin == nullptr || pinLength == nullptr || !Pinpad::OnGuiThread())
        return kCancelled;
    VerifyPinDialog dialog;
    // An empty entry shows a tip and reopens the dialog; any non-empty text is copied out as it
    // stands.
    for (;;) {
        if (dialog.doModalAndExec() != QDialog::Accepted)
            return kCancelled;
        if (dialog.getPassword().isEmpty()) {
            CommonTool::showMessageBoxTipDialog(QMessageBox::Information, QObject::tr("提示"),
                                                QObject::tr("输入的密码为空"));
            continue;
        }
        if (!Pinpad::CopyLatin1(dialog.getPassword(), pin, pinLength, kPinRoom))
            return kCancelled;
        return kOk;
    }
}

uint32_t ChangePin(uint32_t, uint32_t, uint8_t* oldPin, uint8_t* oldLength, uint8_t* newPin, uint8_t* newLength,
                   uint8_t, uint8_t, bool, char*, uint32_t)
{
    if (oldPin == nullptr || oldLength == nullptr || newPin == nullptr || newLength == nullptr ||
        !Pinpad::OnGuiThread())
        return kCancelled;
    ChangePinDialog dialog;
    // The checks run in this order: the new entries agree, the new PIN differs from the old, then
    // the rules. The first failure reopens the dialog.
    for (;;) {
        if (dialog.doModalAndExec() != QDialog::Accepted)
            return kCancelled;
        if (!dialog.isTwoNewPasswordSame()) {
            CommonTool::showMessageBoxTipDialog(QMessageBox::Information, QObject::tr("提示"),
                                                QObject::tr("两次输入的密码不相同，请再次输入新密码"));
            dialog.resetNewPassword();
            continue;
        }
        if (dialog.isOldPasswordSameToNewPassword()) {
            CommonTool::showMessageBoxTipDialog(QMessageBox::Information, QObject::tr("提示"),
                                                QObject::tr("新、旧密码相同，请重新输入新密码"));
            dialog.resetNewPassword();
            continue;
        }
        if (!dialog.judgePasswordRule())
            continue;
        // If either copy refuses its text, the whole flow reports kCancelled.
        if (!Pinpad::CopyLatin1(dialog.getOldPassword(), oldPin, oldLength, kPinRoom) ||
            !Pinpad::CopyLatin1(dialog.getNewPassword(), newPin, newLength, kPinRoom))
            return kCancelled;
        return kOk;
    }
}

uint32_t InitDev(uint32_t, uint32_t, uint8_t* pin, uint8_t* pinLength, uint8_t, uint8_t, bool)
{
    return RunNewPinDialog(QString(), pin, pinLength);
}

uint32_t SetPin(uint32_t, uint32_t, uint8_t* pin, uint8_t* pinLength)
{
    return RunNewPinDialog(QObject::tr("设置Orvane密码"), pin, pinLength);
}

uint32_t ModifyName(uint32_t, uint32_t, uint8_t* pin, uint8_t* pinLength, char* label)
{
    if (pin == nullptr || pinLength == nullptr || label == nullptr || !Pinpad::OnGuiThread())
        return kCancelled;
    // The dialog runs once, with no retry loop. label is read as the current name and is
    // overwritten only after an accept whose PIN copied out.
    ModifyKeyNameDig dialog;
    QString current;
    labelNameStringToQString(label, current);
    dialog.setOldKeyLabel(current);
    if (dialog.doModalAndExec() != QDialog::Accepted)
        return kCancelled;
    if (!Pinpad::CopyLatin1(dialog.getPassword(), pin, pinLength, kPinRoom))
        return kCancelled;
    labelNameQStringToString(dialog.getNewKeyLabel(), label);
    return kOk;
}

} /* extern "C" */
