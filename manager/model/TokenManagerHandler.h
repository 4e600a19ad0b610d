// The manager's event watcher: runs in its own thread, polls the token core
// for device events and reports them as signals (queued to the GUI thread).
#pragma once

#include <QMutex>
#include <QObject>

#include <cstdint>

class TokenManagerHandler : public QObject {
    Q_OBJECT
public:
    explicit TokenManagerHandler(QObject* parent = nullptr) : QObject(parent) {}

    void setEventOffset(uint32_t offset);
    // Tells the loop to return at its next turn (within about 50 ms).
    void exitThread();
    bool exitRequested();

signals:
    void deviceStatusChange(int slot);
    void certStatusChange(int slot);

public slots:
    // The event loop; returns once exitThread was called.
    void onLocalEvent();

private:
    QMutex m_mutex;
    bool m_exit = false;
    uint32_t m_eventOffset = 0;
};
