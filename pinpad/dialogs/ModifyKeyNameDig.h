// The dialog that renames the token: the new name (at most 16 bytes in
// GB18030) and the user PIN.
#pragma once

#include "CustomBaseDialog.h"

class QDialogButtonBox;
class QLineEdit;

class ZEL_EXPORT ModifyKeyNameDig : public CustomBaseDialog {
    Q_OBJECT
public:
    explicit ModifyKeyNameDig(QWidget* parent = nullptr);
    ~ModifyKeyNameDig() override;
    QString getPassword() const;
    QString getNewKeyLabel() const;
    void setOldKeyLabel(const QString& label);
    QLineEdit* newKeyNameLineEdit() const { return m_name; }
    QLineEdit* passwdLineEdit() const { return m_password; }
    QDialogButtonBox* buttonBox() const { return m_buttons; }

private slots:
    void OnTextChanged(const QString& text);

private:
    QLineEdit* m_name = nullptr;
    QLineEdit* m_password = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
};
