// The operation-confirmation dialog's form.
#include "ConfirmGui.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QVBoxLayout>

#include <cstring>

// The width is fixed and the height free, so wrapped texts grow the dialog downward. The base
// class's animation and countdown labels go below the text.
ConfirmGui::ConfirmGui(QWidget* parent) : ButtonWaitDialog(parent)
{
    setObjectName(QStringLiteral("ConfirmGui"));
    setFixedWidth(350);
    setWindowTitle(tr("Orvane提示信息"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 40, 8, 12);
    auto* column = new QVBoxLayout;
    auto* heading = new QLabel(tr("温馨提示"), this);
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_operation = new QLabel(this);
    m_operation->setObjectName(QStringLiteral("operationLabel"));
    auto* instruction = new QLabel(tr("确认请按\"OK\"键，取消请按\"C\"键"), this);
    m_retry = new QLabel(this);
    m_retry->setObjectName(QStringLiteral("retryLabel"));
    for (QLabel* label : {m_operation, instruction, m_retry})
        label->setWordWrap(true);
    column->addWidget(heading);
    column->addWidget(m_operation);
    column->addWidget(instruction);
    column->addWidget(m_retry);
    outer->addLayout(column);
    outer->addWidget(m_animationLabel, 0, Qt::AlignHCenter);
    outer->addWidget(m_countDownLabel, 0, Qt::AlignHCenter);
}

void ConfirmGui::InidParam(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t kind, uint32_t triesLeft,
                           uint32_t waitResult)
{
    // kind picks the operation text. Verify and both change-PIN kinds also show triesLeft, so 3
    // gives a line saying three tries remain. Delete-key-pair and unknown kinds show no retry
    // line.
    switch (kind) {
    case Pinpad::CONFIRM_VERIFY:
        m_operation->setText(tr("您正在进行校验密码操作。"));
        m_retry->setText(tr("当前密码重试次数还剩：%1次").arg(triesLeft));
        break;
    case Pinpad::CONFIRM_CHANGE_PIN:
    case Pinpad::CONFIRM_CHANGE_PIN_ALT:
        m_operation->setText(tr("您正在进行修改密码操作。"));
        m_retry->setText(tr("当前密码重试次数还剩：%1次").arg(triesLeft));
        break;
    case Pinpad::CONFIRM_DELETE_KEY_PAIR:
        m_operation->setText(tr("您正在进行删除密钥对操作。"));
        m_retry->clear();
        break;
    default:
        m_operation->clear();
        m_retry->clear();
        break;
    }
    // Empty labels are hidden so they leave no gap in the column.
    m_operation->setVisible(!m_operation->text().isEmpty());
    m_retry->setVisible(!m_retry->text().isEmpty());
    startPolling(handle, callback, waitResult);
}

bool ConfirmGui::OpenFileDialg(char* path, size_t room)
{
    if (path == nullptr || room == 0)
        return false;
    // No parent window; the name is empty when the user cancels.
    const QString chosen = QFileDialog::getOpenFileName(nullptr, QStringLiteral("open file"), QDir::currentPath());
    if (chosen.isEmpty())
        return false;
    const QByteArray bytes = chosen.toLatin1();
    // The terminating NUL counts: a 10-byte path needs room of at least 11, otherwise nothing is
    // written.
    if (size_t(bytes.size()) + 1 > room)
        return false;
    std::memcpy(path, bytes.constData(), size_t(bytes.size()) + 1);
    return true;
}
