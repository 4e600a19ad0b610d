// The confirmation dialog of signing: the user checks the transaction the
// token shows on its display and presses its OK or C key.
#pragma once

#include "ButtonWaitDialog.h"

class ZEL_EXPORT CheckSignaInfoDialog : public ButtonWaitDialog {
    Q_OBJECT
public:
    explicit CheckSignaInfoDialog(QWidget* parent = nullptr);
    // The two numbers and the record are accepted and not read.
    void inidParam(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t, uint32_t, uint32_t waitResult,
                   void* signData);
    QLabel* tipLabel() const { return m_tip; }

private:
    QLabel* m_tip = nullptr;
};
