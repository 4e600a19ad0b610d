// The user PIN dialog's form.
#include "VerifyPinDialog.h"

#include "CommonTool.h"
#include "DialogParts.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Builds the form top to bottom in one column: hint, password row, stretch, then buttons. The OK
// and Cancel signals end the dialog, so doModalAndExec returns Accepted or Rejected.
VerifyPinDialog::VerifyPinDialog(QWidget* parent) : CustomBaseDialog(parent)
{
    setObjectName(QStringLiteral("VerifyPinDialog"));
    resize(491, 283);
    setWindowTitle(tr("验证Orvane密码"));
    QVBoxLayout* column = Pinpad::MakeDialogColumns(this, nullptr);
    auto* hint = new QLabel(tr("请输入Orvane密码（6-20字符）"), this);
    hint->setObjectName(QStringLiteral("label_2"));
    column->addWidget(hint);
    QLabel* label = nullptr;
    // MakeFieldRow fills label and m_password through its out parameters, so m_password can be
    // used only after this call.
    QHBoxLayout* row = Pinpad::MakeFieldRow(this, tr("密码："), "label", "passwordLineEdit", true, &label, &m_password);
    column->addLayout(row);
    column->addStretch(1);
    m_buttons = Pinpad::MakeButtonBox(this);
    column->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    CommonTool* tool = CommonTool::getInstacne();
    // The rule check is handed the OK button, so m_buttons must be built before this line.
    tool->setPasswordRuleAndCheck({m_password}, {}, m_buttons->button(QDialogButtonBox::Ok));
    tool->setPasswordLenTip({row}, this);
    m_password->setFocus();
}

VerifyPinDialog::~VerifyPinDialog()
{
    // Runs during destruction, after callers such as VerifyPin have already read getPassword.
    Pinpad::WipeField(m_password);
}

QString VerifyPinDialog::getPassword() const
{
    return m_password->text();
}
