// The browser window listener's loop.
#include "WebWindowPropertyListen.h"

#include "X11Browser.h"

#include <QMutexLocker>
#include <QThread>

#include <X11/Xlib.h>

namespace {
// Window ids may already be gone; their errors are dropped instead of reaching Xlib's default
// handler, which exits.
int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

WebWindowPropertyListen::WebWindowPropertyListen(QObject* parent) : QObject(parent) {}

void WebWindowPropertyListen::setWebWindowInfo(const QByteArray& displayName, unsigned long window, unsigned long frame)
{
    QMutexLocker lock(&m_mutex);
    m_displayName = displayName;
    m_window = window;
    m_frame = frame;
}

void WebWindowPropertyListen::exitThread()
{
    QMutexLocker lock(&m_mutex);
    m_exit = true;
}

void WebWindowPropertyListen::onListenWindowEvent()
{
    // The settings are copied under the lock and the lock is released, so no X call runs while
    // holding the mutex.
    QByteArray name;
    unsigned long window = 0;
    unsigned long frame = 0;
    {
        QMutexLocker lock(&m_mutex);
        name = m_displayName;
        window = m_window;
        frame = m_frame;
    }
    // A null display ends the slot at once; no change is ever signalled then.
    Display* display = Pinpad::X11::OpenDisplay(name);
    if (display == nullptr)
        return;
    {
        XErrorHandler previous = XSetErrorHandler(IgnoreErrors);
        XSelectInput(display, window, StructureNotifyMask);
        if (frame != 0 && frame != window)
            XSelectInput(display, frame, StructureNotifyMask);
        // XSync makes any BadWindow error arrive while the quiet handler is still installed.
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    // Polls every 50 ms and checks the exit flag each round. All pending events are drained, so
    // several ConfigureNotify events in one round give a single signal.
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            if (m_exit)
                break;
        }
        bool changed = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ConfigureNotify)
                changed = true;
        }
        if (changed)
            emit webWindowPropertyChange();
        QThread::msleep(50);
    }
    Pinpad::X11::CloseDisplay(display);
}
