// Polling the token's keys and counting down.
#include "ButtonWaitDialog.h"

#include "DialogParts.h"
#include "PinpadTrace.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QTimerEvent>

// The count-down ticks once a second from construction, while the token is asked nothing until
// startPolling runs.
ButtonWaitDialog::ButtonWaitDialog(QWidget* parent) : CustomBaseDialog(parent)
{
    Pinpad::EnsurePictures();
    m_animationLabel = new QLabel(this);
    m_animationLabel->setFixedSize(194, 138);
    m_animationLabel->setAlignment(Qt::AlignCenter);
    m_movie = new QMovie(QStringLiteral(":/resources/PlayAviCNBle.gif"), QByteArray(), this);
    m_animationLabel->setMovie(m_movie);
    m_movie->start();
    m_countDownLabel = new QLabel(this);
    m_countDownLabel->setAlignment(Qt::AlignCenter);
    m_countDownLabel->setStyleSheet(QStringLiteral("color:red;"));
    m_countDown.setInterval(1000);
    connect(&m_countDown, &QTimer::timeout, this, &ButtonWaitDialog::onCountDownTick);
    m_countDown.start();
    updateLeftTimeLabel();
}

ButtonWaitDialog::~ButtonWaitDialog() = default;

void ButtonWaitDialog::setCountDown(int seconds)
{
    m_secondsLeft = seconds;
    updateLeftTimeLabel();
}

uint32_t ButtonWaitDialog::GetReturnValue(uint32_t* out) const
{
    if (out != nullptr)
        *out = m_result;
    return m_result;
}

// Calling this again replaces the handle, callback and expected value but keeps the poll timer
// that is already running.
void ButtonWaitDialog::startPolling(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t waitResult)
{
    m_handle = handle;
    m_callback = callback;
    m_waitResult = waitResult;
    if (m_pollTimer == 0)
        m_pollTimer = startTimer(kPollMs, Qt::CoarseTimer);
    m_polling = true;
}

void ButtonWaitDialog::timerEvent(QTimerEvent* event)
{
    // Only the poll timer is handled here; every other timer event goes on to the base dialog.
    if (event->timerId() == m_pollTimer && m_pollTimer != 0) {
        dealCallBack();
        return;
    }
    CustomBaseDialog::timerEvent(event);
}

void ButtonWaitDialog::dealCallBack()
{
    if (m_callback == nullptr || !m_polling)
        return;
    // The request is 128 bytes, the first set to 1 and the rest zero; a reply equal to
    // m_waitResult means no key yet, and any other reply becomes the result and accepts the
    // dialog.
    uint8_t request[128] = {1};
    uint32_t answer = m_callback(m_handle, request, sizeof(request), 0);
    if (answer == m_waitResult)
        return;
    PINPAD_TRACE(5, "the token answered the button wait: %08X\n", answer);
    m_result = answer;
    m_polling = false;
    if (m_movie->state() == QMovie::Running)
        m_movie->stop();
    killTimer(m_pollTimer);
    m_pollTimer = 0;
    m_countDown.stop();
    accept();
}

void ButtonWaitDialog::onCountDownTick()
{
    // With setCountDown(2) the ticks go 2 to 1 to 0 and the second tick rejects; starting at 0
    // rejects on the first tick without counting, and m_result keeps 0xE011FFFF.
    if (m_secondsLeft > 0) {
        --m_secondsLeft;
        updateLeftTimeLabel();
    }
    if (m_secondsLeft <= 0) {
        m_countDown.stop();
        m_polling = false;
        if (m_pollTimer != 0) {
            killTimer(m_pollTimer);
            m_pollTimer = 0;
        }
        PINPAD_TRACE(5, "the button wait ran out of time\n");
        reject();
    }
}

void ButtonWaitDialog::updateLeftTimeLabel()
{
    m_countDownLabel->setText(tr("剩余：") + QString::number(m_secondsLeft) + tr(" 秒"));
}

void ButtonWaitDialog::keyPressEvent(QKeyEvent* event)
{
    // Ignoring every key keeps QDialog from closing on Escape or accepting on Enter.
    event->ignore();
}

// While polling, requests to close the window are dropped; once the token answered or time ran
// out, the base handling applies.
void ButtonWaitDialog::closeEvent(QCloseEvent* event)
{
    // Only the token's keys or the count-down end the wait.
    if (m_polling)
        event->ignore();
    else
        CustomBaseDialog::closeEvent(event);
}
