// The manager's watcher: runs in its own thread, polls the token core for
// device events and reports them as signals (queued to the GUI thread). It
// also notices the device service: while the service cannot be reached it
// retries every half second and reports when it answers again (started late
// or restarted), and every half second it asks whether another process has
// changed a token (the token's status time), so certificates written or
// deleted elsewhere show without an event.
#pragma once

#include <QMutex>
#include <QObject>
#include <QSet>

#include <cstdint>

class TokenManagerHandler : public QObject {
    Q_OBJECT
public:
    explicit TokenManagerHandler(QObject* parent = nullptr) : QObject(parent) {}

    static constexpr int kPollMs = 50;
    static constexpr int kServiceRetryMs = 500;
    static constexpr int kStatusPollMs = 500;

    void setEventOffset(uint32_t offset);
    // Whether the loop starts with the service reachable (a context is open).
    void setServiceAvailable(bool available);
    // Tells the loop to return at its next turn (within about 50 ms).
    void exitThread();
    bool exitRequested();

signals:
    void deviceStatusChange(int slot);
    void certStatusChange(int slot);
    // The service went away (false) or answers again with a new context (true).
    void serviceStatusChange(bool available);

public slots:
    // The event loop; returns once exitThread was called.
    void onLocalEvent();

private:
    // One look at every token's status time; new slots are only recorded.
    void pollStatusTimes();

    QMutex m_mutex;
    bool m_exit = false;
    bool m_serviceAvailable = true;
    uint32_t m_eventOffset = 0;
    QSet<uint32_t> m_knownSlots; // loop thread only
};
