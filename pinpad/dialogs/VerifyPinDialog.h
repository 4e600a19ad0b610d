// The dialog that asks for the token's user PIN.
#pragma once

#include "CustomBaseDialog.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;

// Callers run it modally and read getPassword only after it is accepted.
class ZEL_EXPORT VerifyPinDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    explicit VerifyPinDialog(QWidget* parent = nullptr);
    ~VerifyPinDialog() override;
    QString getPassword() const;
    QLineEdit* passwordLineEdit() const { return m_password; }
    QDialogButtonBox* buttonBox() const { return m_buttons; }

private:
    // Both pointers stay null until the constructor builds the form.
    QLineEdit* m_password = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
};
