// The signing confirmation dialog's form.
#include "CheckSignaInfoDialog.h"

#include "DialogParts.h"

#include <QLabel>
#include <QVBoxLayout>

// The animation and countdown labels are ButtonWaitDialog's members and are only placed here; the
// banner sits above a column holding the animation, the blue wrapped instruction and the
// countdown.
CheckSignaInfoDialog::CheckSignaInfoDialog(QWidget* parent) : ButtonWaitDialog(parent)
{
    setObjectName(QStringLiteral("CheckSignaInfoDialog"));
    resize(306, 377);
    setWindowTitle(tr("Orvane提示信息"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 30, 1, 12);
    outer->setSpacing(8);
    QLabel* banner = Pinpad::MakeBanner(this);
    // Replaces the style sheet MakeBanner set, so this dialog shows the narrow picture instead of
    // the wide one.
    banner->setStyleSheet(QStringLiteral("border-image: url(:/resources/ManagerToolNarrow.bmp);"));
    outer->addWidget(banner);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(8, 0, 8, 0);
    m_animationLabel->setObjectName(QStringLiteral("labelGif"));
    column->addWidget(m_animationLabel, 0, Qt::AlignHCenter);
    m_tip = new QLabel(tr("请核对Orvane显示的信息，确认请按\"OK\"，取消请按\"C\"。"), this);
    m_tip->setObjectName(QStringLiteral("labelTip"));
    m_tip->setStyleSheet(QStringLiteral("color:blue;"));
    m_tip->setWordWrap(true);
    column->addWidget(m_tip);
    m_countDownLabel->setObjectName(QStringLiteral("labelRemainTime"));
    column->addWidget(m_countDownLabel, 0, Qt::AlignHCenter);
    outer->addLayout(column);
}

void CheckSignaInfoDialog::inidParam(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t, uint32_t,
                                     uint32_t waitResult, void*)
{
    // Only the handle, callback and waitResult reach the polling; the dialog's text is the same
    // for every call.
    startPolling(handle, callback, waitResult);
}
