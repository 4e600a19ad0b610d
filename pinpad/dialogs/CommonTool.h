// The one behaviour every password field of the PIN dialogs shares: input
// limits (20 printable ASCII characters, no paste, no context menu), a live
// character counter, the OK button enabled once every field holds six
// characters, the password rule check with its messages, and the wrong-PIN
// and lock messages. One instance for the library; it always describes the
// dialog built last.
#pragma once

#include "Export.h"
#include "PasswordRules.h"

#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <cstdint>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

class QDialog;
class QHBoxLayout;

class ZEL_EXPORT CommonTool : public QObject {
    Q_OBJECT
public:
    static CommonTool* getInstacne();

    void setPasswordRuleAndCheck(const QList<QLineEdit*>& allEdits, const QList<QLineEdit*>& ruleEdits,
                                 QPushButton* okButton);
    void setOperator(QLineEdit* edit);
    void setLength(QLineEdit* edit);
    void setRule(QLineEdit* edit);
    void setSlot(QLineEdit* edit);
    void setNoCopyAndPaste(QLineEdit* edit);
    bool isLengthEnough() const;
    void showHasInputLenTip(QLineEdit* edit);
    void setPasswordLenTip(const QList<QHBoxLayout*>& rows, QDialog* dialog);
    static void setLabelWidthEqualToMaxWidth(const QList<QLabel*>& labels);
    // True when the password is refused (after the message the rules call for).
    bool judgePasswordNotMatchRule();
    // The message of a verdict; empty for Accepted.
    static QString ruleMessage(Pinpad::PasswordVerdict verdict);

    static void showMessageBoxTipDialog(QMessageBox::Icon icon, const QString& title, const QString& text);
    static bool showMessageBoxQuestionDialog(const QString& title, const QString& text);
    static uint32_t showPasswordRetryDialog(uint32_t code);
    static uint32_t showLockKeyDialog(uint32_t code);
    static uint32_t showRetryPasswordAndIsLockKeyDlg(uint32_t code);

    QLabel* counterOf(QLineEdit* edit) const { return m_tips.value(edit); }

public slots:
    void OnLineEditTextChange(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CommonTool() = default;
    QList<QPointer<QLineEdit>> m_allEdits;
    QList<QPointer<QLineEdit>> m_ruleEdits;
    QPointer<QPushButton> m_okButton;
    QMap<QLineEdit*, QPointer<QLabel>> m_tips;
};
