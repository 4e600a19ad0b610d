// The rename dialog's form and its name limit.
#include "ModifyKeyNameDig.h"

#include "CommonTool.h"
#include "DialogParts.h"
#include "LabelName.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

ModifyKeyNameDig::ModifyKeyNameDig(QWidget* parent) : CustomBaseDialog(parent)
{
    setObjectName(QStringLiteral("ModifyKeyNameDig"));
    resize(404, 311);
    setWindowTitle(tr("修改Orvane名称"));
    QVBoxLayout* column = Pinpad::MakeDialogColumns(this, nullptr);
    // The limit is the token's: 16 bytes of GB18030, where a Chinese character takes 2.
    auto* hint = new QLabel(tr("修改Orvane名称（1-16字节，一个汉字占2字节）"), this);
    hint->setObjectName(QStringLiteral("label"));
    column->addWidget(hint);
    QLabel* nameLabel = nullptr;
    QLabel* passwordLabel = nullptr;
    QHBoxLayout* nameRow =
        Pinpad::MakeFieldRow(this, tr("新名称："), "label_2", "newKeyNameLineEdit", false, &nameLabel, &m_name);
    QHBoxLayout* passwordRow =
        Pinpad::MakeFieldRow(this, tr("密码："), "label_3", "passwdLineEdit", true, &passwordLabel, &m_password);
    column->addLayout(nameRow);
    column->addLayout(passwordRow);
    column->addStretch(1);
    m_buttons = Pinpad::MakeButtonBox(this);
    column->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_name, &QLineEdit::textChanged, this, &ModifyKeyNameDig::OnTextChanged);
    connect(m_password, &QLineEdit::textChanged, this, &ModifyKeyNameDig::OnTextChanged);
    // Only OnTextChanged enables OK here, since CommonTool is given no button.
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(false);

    CommonTool* tool = CommonTool::getInstacne();
    // The password is in the all-fields list, so it gets the input limits and counter updates but
    // no rule check; the name gets none of CommonTool's limits.
    tool->setPasswordRuleAndCheck({m_password}, {}, nullptr);
    tool->setPasswordLenTip({nameRow, passwordRow}, this);
    CommonTool::setLabelWidthEqualToMaxWidth({nameLabel, passwordLabel});
    m_name->setFocus();
}

ModifyKeyNameDig::~ModifyKeyNameDig()
{
    // Only the password field is wiped.
    Pinpad::WipeField(m_password);
}

QString ModifyKeyNameDig::getPassword() const
{
    return m_password->text();
}

QString ModifyKeyNameDig::getNewKeyLabel() const
{
    return m_name->text();
}

void ModifyKeyNameDig::setOldKeyLabel(const QString& label)
{
    m_name->setText(label);
}

void ModifyKeyNameDig::OnTextChanged(const QString&)
{
    QString name = m_name->text();
    // Drops characters from the end until the GB18030 form fits kRenameMaxBytes, so a trailing low
    // surrogate takes its high surrogate with it. With 16 bytes, nine Chinese characters (18
    // bytes) lose one.
    if (Pinpad::ToGb18030(name).size() > Pinpad::kRenameMaxBytes) {
        while (!name.isEmpty() && Pinpad::ToGb18030(name).size() > Pinpad::kRenameMaxBytes)
            name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
        // Signals are blocked so that setText does not re-enter this slot.
        const bool blocked = m_name->blockSignals(true);
        m_name->setText(name);
        m_name->blockSignals(blocked);
    }
    // A name of blanks only would show as no name at all.
    m_buttons->button(QDialogButtonBox::Ok)
        ->setEnabled(!name.trimmed().isEmpty() && m_password->text().size() >= Pinpad::kPasswordMinBytes);
}
