// The PIN change dialog's form and checks.
#include "ChangePinDialog.h"

#include "CommonTool.h"
#include "DialogParts.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// The OK button is handed to CommonTool together with the old field and the two new fields, so
// that button's state follows the rule checks, while accepted and rejected map straight to
// QDialog.
ChangePinDialog::ChangePinDialog(QWidget* parent) : CustomBaseDialog(parent)
{
    setObjectName(QStringLiteral("ChangePinDialog"));
    resize(506, 353);
    setWindowTitle(tr("修改Orvane密码"));
    QVBoxLayout* column = Pinpad::MakeDialogColumns(this, nullptr);
    auto* hint = new QLabel(tr("请输入Orvane密码（6-20位的字母与数字的任意组合）"), this);
    hint->setObjectName(QStringLiteral("label_4"));
    column->addWidget(hint);
    QLabel* oldLabel = nullptr;
    QLabel* newLabel = nullptr;
    QLabel* confirmLabel = nullptr;
    QHBoxLayout* oldRow =
        Pinpad::MakeFieldRow(this, tr("原密码："), "label", "oldPasswordLineEdit", true, &oldLabel, &m_old);
    QHBoxLayout* newRow =
        Pinpad::MakeFieldRow(this, tr("新密码："), "label_2", "newPasswordLineEdit", true, &newLabel, &m_new);
    QHBoxLayout* confirmRow = Pinpad::MakeFieldRow(this, tr("新密码确认："), "label_3", "newPasswordConflineEdit",
                                                   true, &confirmLabel, &m_confirm);
    column->addLayout(oldRow);
    column->addLayout(newRow);
    column->addLayout(confirmRow);
    column->addStretch(1);
    m_buttons = Pinpad::MakeButtonBox(this);
    column->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    CommonTool* tool = CommonTool::getInstacne();
    tool->setPasswordRuleAndCheck({m_old}, {m_new, m_confirm}, m_buttons->button(QDialogButtonBox::Ok));
    tool->setPasswordLenTip({oldRow, newRow, confirmRow}, this);
    CommonTool::setLabelWidthEqualToMaxWidth({oldLabel, newLabel, confirmLabel});
    m_old->setFocus();
}

// Each field goes through WipeField when the dialog is destroyed, so callers must read the
// passwords before that.
ChangePinDialog::~ChangePinDialog()
{
    Pinpad::WipeField(m_old);
    Pinpad::WipeField(m_new);
    Pinpad::WipeField(m_confirm);
}

QString ChangePinDialog::getOldPassword() const
{
    return m_old->text();
}

QString ChangePinDialog::getNewPassword() const
{
    return m_new->text();
}

QString ChangePinDialog::getNewConfirmPassword() const
{
    return m_confirm->text();
}

// A plain text comparison: two empty fields count as the same.
bool ChangePinDialog::isTwoNewPasswordSame() const
{
    return m_new->text() == m_confirm->text();
}

bool ChangePinDialog::isOldPasswordSameToNewPassword() const
{
    return m_old->text() == m_new->text();
}

// True when judgePasswordNotMatchRule reports no breach; otherwise both new-password fields are
// emptied and focus returns to the first, and false is returned.
bool ChangePinDialog::judgePasswordRule()
{
    if (!CommonTool::getInstacne()->judgePasswordNotMatchRule())
        return true;
    resetNewPassword();
    return false;
}

// The old password is left as typed, so only the new one and its confirmation have to be entered
// again.
void ChangePinDialog::resetNewPassword()
{
    m_new->clear();
    m_confirm->clear();
    m_new->setFocus();
}
