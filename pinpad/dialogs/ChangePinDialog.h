// The dialog that changes the token's user PIN: old PIN, new PIN twice.
#pragma once

#include "CustomBaseDialog.h"

class QDialogButtonBox;
class QLineEdit;

class ZEL_EXPORT ChangePinDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    explicit ChangePinDialog(QWidget* parent = nullptr);
    ~ChangePinDialog() override;
    QString getOldPassword() const;
    QString getNewPassword() const;
    QString getNewConfirmPassword() const;
    bool isTwoNewPasswordSame() const;
    bool isOldPasswordSameToNewPassword() const;
    // True when the rules accept the new password; a refusal clears it first.
    bool judgePasswordRule();
    void resetNewPassword();
    QLineEdit* oldPasswordLineEdit() const { return m_old; }
    QLineEdit* newPasswordLineEdit() const { return m_new; }
    QLineEdit* newPasswordConflineEdit() const { return m_confirm; }
    QDialogButtonBox* buttonBox() const { return m_buttons; }

private:
    QLineEdit* m_old = nullptr;
    QLineEdit* m_new = nullptr;
    QLineEdit* m_confirm = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
};
