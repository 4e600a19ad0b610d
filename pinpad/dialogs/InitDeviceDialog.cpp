// The new-PIN dialog's form and checks.
#include "InitDeviceDialog.h"

#include "CommonTool.h"
#include "DialogParts.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

InitDeviceDialog::InitDeviceDialog(const QString& title, QWidget* parent) : CustomBaseDialog(parent)
{
    setObjectName(QStringLiteral("InitDeviceDialog"));
    resize(464, 311);
    setWindowTitle(title.isEmpty() ? tr("初始化设备") : title);
    QVBoxLayout* column = Pinpad::MakeDialogColumns(this, nullptr);
    auto* hint = new QLabel(tr("首次使用，必须设置新密码才能使用"), this);
    hint->setObjectName(QStringLiteral("label_3"));
    column->addWidget(hint);
    QLabel* newLabel = nullptr;
    QLabel* confirmLabel = nullptr;
    QHBoxLayout* newRow =
        Pinpad::MakeFieldRow(this, tr("新密码："), "label", "passwordLineEdit", true, &newLabel, &m_password);
    QHBoxLayout* confirmRow = Pinpad::MakeFieldRow(this, tr("新密码确认："), "label_2", "confirmPasswordLineEdit",
                                                   true, &confirmLabel, &m_confirm);
    column->addLayout(newRow);
    column->addLayout(confirmRow);
    column->addStretch(1);
    m_buttons = Pinpad::MakeButtonBox(this);
    column->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    CommonTool* tool = CommonTool::getInstacne();
    // Both fields are rule fields: each must reach the minimum length before OK enables, and the
    // rule check looks at the new PIN first.
    tool->setPasswordRuleAndCheck({}, {m_password, m_confirm}, m_buttons->button(QDialogButtonBox::Ok));
    tool->setPasswordLenTip({newRow, confirmRow}, this);
    CommonTool::setLabelWidthEqualToMaxWidth({newLabel, confirmLabel});
    m_password->setFocus();
}

InitDeviceDialog::~InitDeviceDialog()
{
    // The fields still exist here, since Qt deletes child widgets only after this body, in
    // QObject's destructor.
    Pinpad::WipeField(m_password);
    Pinpad::WipeField(m_confirm);
}

QString InitDeviceDialog::getPassword() const
{
    return m_password->text();
}

QString InitDeviceDialog::getConfirmPassword() const
{
    return m_confirm->text();
}

bool InitDeviceDialog::isTwoNewPasswordSame() const
{
    // Exact comparison, with no trimming.
    return m_password->text() == m_confirm->text();
}

bool InitDeviceDialog::judgePasswordRule()
{
    // judgePasswordNotMatchRule is true on refusal, and a warning the user declined counts as a
    // refusal; both fields are then cleared.
    if (!CommonTool::getInstacne()->judgePasswordNotMatchRule())
        return true;
    resetNewPassword();
    return false;
}

void InitDeviceDialog::resetNewPassword()
{
    // clear() emits textChanged, so CommonTool disables OK again and hides the counters.
    m_password->clear();
    m_confirm->clear();
    m_password->setFocus();
}
