// The listener that follows the browser window from a thread of its own: it
// opens its own display connection (so it never shares Xlib state with the
// GUI thread), watches the window's structure events and signals every
// move or resize.
#pragma once

#include "Export.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>

class ZEL_EXPORT WebWindowPropertyListen : public QObject {
    Q_OBJECT
public:
    explicit WebWindowPropertyListen(QObject* parent = nullptr);
    void setWebWindowInfo(const QByteArray& displayName, unsigned long window, unsigned long frame);
    // Makes the listening loop end at its next round.
    void exitThread();

public slots:
    void onListenWindowEvent();

signals:
    void webWindowPropertyChange();

private:
    QMutex m_mutex;
    bool m_exit = false;
    QByteArray m_displayName;
    unsigned long m_window = 0;
    unsigned long m_frame = 0;
};
