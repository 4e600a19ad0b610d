// The confirmation dialog of operations the token asks its user to approve
// (PIN verification or change, deleting a key pair).
#pragma once

#include "ButtonWaitDialog.h"

class ZEL_EXPORT ConfirmGui : public ButtonWaitDialog {
    Q_OBJECT
public:
    explicit ConfirmGui(QWidget* parent = nullptr);
    void InidParam(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t kind, uint32_t triesLeft,
                   uint32_t waitResult);
    QLabel* operationLabel() const { return m_operation; }
    QLabel* retryLabel() const { return m_retry; }
    // An open-file dialog in the current directory; copies the chosen path as
    // Latin-1 into path (room bytes, terminated).
    static bool OpenFileDialg(char* path, size_t room);

private:
    QLabel* m_operation = nullptr;
    QLabel* m_retry = nullptr;
};
