// What both confirmation dialogs share while the token waits for its OK or C
// key: the animation, the 300-second count-down, and the poll that asks the
// token every 500 ms whether a key was pressed. Keys on the PC's keyboard
// do nothing here.
#pragma once

#include "CustomBaseDialog.h"
#include "PadParam.h"

#include <QTimer>

#include <cstdint>

class QLabel;
class QMovie;

class ZEL_EXPORT ButtonWaitDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    static constexpr int kPollMs = 500;
    static constexpr int kCountDownSeconds = 300;

    explicit ButtonWaitDialog(QWidget* parent = nullptr);
    ~ButtonWaitDialog() override;

    // Stores the result (0xE011FFFF until the token answered) and returns it.
    uint32_t GetReturnValue(uint32_t* out) const;
    int secondsLeft() const { return m_secondsLeft; }
    // For tests: a shorter count-down.
    void setCountDown(int seconds);
    QLabel* animationLabel() const { return m_animationLabel; }
    QLabel* countDownLabel() const { return m_countDownLabel; }
    QMovie* movie() const { return m_movie; }

protected:
    void startPolling(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t waitResult);
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // One poll of the token; ends the dialog when the token answered.
    void dealCallBack();
    void onCountDownTick();
    void updateLeftTimeLabel();

    QLabel* m_animationLabel = nullptr;
    QLabel* m_countDownLabel = nullptr;

private:
    QMovie* m_movie = nullptr;
    PADPARAM_BUTTON_CALLBACK m_callback = nullptr;
    uint32_t m_handle = 0;
    uint32_t m_waitResult = Pinpad::kButtonStillWaiting;
    uint32_t m_result = 0xE011FFFF;
    int m_pollTimer = 0;
    int m_secondsLeft = kCountDownSeconds;
    bool m_polling = false;
    QTimer m_countDown;
};
