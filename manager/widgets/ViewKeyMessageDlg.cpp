// The key information dialog.
#include "ViewKeyMessageDlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ViewKeyMessageDlg::ViewKeyMessageDlg(QWidget* parent)
    : QDialog(parent), m_name(new QLabel(this)), m_serial(new QLabel(this)), m_capacity(new QLabel(this)),
      m_retry(new QLabel(this))
{
    setObjectName(QStringLiteral("ViewKeyMessageDlg"));
    setWindowTitle(QString::fromUtf8("查看Vantel信息"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setHorizontalSpacing(14);
    form->setVerticalSpacing(12);
    for (QLabel* value : {m_name, m_serial, m_capacity, m_retry})
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_name->setObjectName(QStringLiteral("nameValue"));
    m_serial->setObjectName(QStringLiteral("serialValue"));
    m_capacity->setObjectName(QStringLiteral("capacityValue"));
    m_retry->setObjectName(QStringLiteral("retryValue"));
    form->addRow(QString::fromUtf8("Vantel名称："), m_name);
    form->addRow(QString::fromUtf8("序列号："), m_serial);
    form->addRow(QString::fromUtf8("容量："), m_capacity);
    form->addRow(QString::fromUtf8("当前Vantel密码重试次数："), m_retry);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QString::fromUtf8("确 定"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->addLayout(form);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    setMinimumWidth(420);
    layout->setSizeConstraint(QLayout::SetFixedSize); // nothing to gain from resizing it
}

void ViewKeyMessageDlg::setKeyMessage(const TokenManager::KeyMessage& message)
{
    m_name->setText(message.name);
    m_serial->setText(message.serial);
    m_capacity->setText(message.capacity);
    m_retry->setText(message.retryCount);
}
