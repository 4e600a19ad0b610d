// The key information dialog: token name, serial number, capacity and the
// user PIN tries left.
#pragma once

#include "TokenManager.h"

#include <QDialog>

class QLabel;

class ViewKeyMessageDlg : public QDialog {
    Q_OBJECT
public:
    explicit ViewKeyMessageDlg(QWidget* parent = nullptr);
    void setKeyMessage(const TokenManager::KeyMessage& message);

private:
    QLabel* m_name;
    QLabel* m_serial;
    QLabel* m_capacity;
    QLabel* m_retry;
};
