// The dialog that sets a new user PIN: on initialisation and when the token
// still has its factory PIN.
#pragma once

#include "CustomBaseDialog.h"

class QDialogButtonBox;
class QLineEdit;

class ZEL_EXPORT InitDeviceDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    // An empty title gives "初始化设备".
    explicit InitDeviceDialog(const QString& title = QString(), QWidget* parent = nullptr);
    ~InitDeviceDialog() override;
    QString getPassword() const;
    QString getConfirmPassword() const;
    bool isTwoNewPasswordSame() const;
    bool judgePasswordRule();
    void resetNewPassword();
    QLineEdit* passwordLineEdit() const { return m_password; }
    QLineEdit* confirmPasswordLineEdit() const { return m_confirm; }
    QDialogButtonBox* buttonBox() const { return m_buttons; }

private:
    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirm = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
};
