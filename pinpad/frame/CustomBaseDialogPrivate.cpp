// Browser detection, the shaded run and the geometry rule of the shade.
#include "CustomBaseDialogPrivate.h"

#include "CustomShadeDialog.h"
#include "PinpadTrace.h"
#include "WebWindowPropertyListen.h"
#include "X11Browser.h"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <unistd.h>

namespace {

// Qt's X11 backend is the "xcb" platform plugin; on any other platform the constructor returns
// before opening a display, so no browser is ever found.
bool OnX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Union of every screen's available area. For example, two 1920x1080 screens side by side with no
// panels give 0,0 3840x1080. The shade is clipped to this so it never extends past what can be
// shown.
QRect AvailableDesktop()
{
    QRect area;
    for (QScreen* screen : QGuiApplication::screens())
        area = area.united(screen->availableGeometry());
    return area;
}

} // namespace

CustomBaseDialogPrivate::CustomBaseDialogPrivate(QObject* parent) : QObject(parent)
{
    // The parent process is the one whose windows are searched by _NET_WM_PID; only a focused
    // Firefox window among them makes this a call from the web.
    m_wantedPid = ::getppid();
    if (!OnX11())
        return;
    // Translucency counts as broken on X11 until the compositor check below proves otherwise.
    m_translucencyWorks = false;
    m_display = Pinpad::X11::OpenDisplay();
    if (m_display == nullptr) {
        m_translucencyWorks = false;
        PINPAD_TRACE(3, "no X display: the dialog runs on its own\n");
        return;
    }
    m_translucencyWorks = Pinpad::X11::CompositorRuns(m_display);
    if (!Pinpad::X11::WindowsOfProcess(m_display, m_wantedPid, &m_candidates))
        return; // the window manager does not publish _NET_WM_PID
    m_browserWindow = Pinpad::X11::FocusedFirefoxWindow(m_display, m_candidates);
    if (m_browserWindow == 0)
        return;
    m_browserRect = Pinpad::X11::WindowRect(m_display, m_browserWindow);
    // The foreign window is wrapped so it can be the shade's transient parent. isCallFromWeb
    // depends on this wrapper alone, so a null result leaves the dialog running on its own.
    m_browserQWindow = QWindow::fromWinId(WId(m_browserWindow));
    if (m_browserQWindow == nullptr) {
        m_browserWindow = 0;
        return;
    }
    PINPAD_TRACE(5, "browser window %lx at %d,%d %dx%d\n", m_browserWindow, m_browserRect.x(), m_browserRect.y(),
                 m_browserRect.width(), m_browserRect.height());

    // The listener has no parent so that it can move to the thread. It gets the display name to
    // open a connection of its own, and the top-level frame so that moves of the framed window are
    // seen too.
    m_listener = new WebWindowPropertyListen;
    m_listener->setWebWindowInfo(Pinpad::X11::DisplayName(m_display), m_browserWindow,
                                 Pinpad::X11::TopLevelAncestor(m_display, m_browserWindow));
    m_listener->moveToThread(&m_listenerThread);
    // Queued, so onListenWindowEvent runs in the listener thread. The emit after start() queues
    // that call there, and the slot then loops until exitThread, occupying that thread.
    connect(this, &CustomBaseDialogPrivate::lintenWebWindow, m_listener,
            &WebWindowPropertyListen::onListenWindowEvent, Qt::QueuedConnection);
    connect(m_listener, &WebWindowPropertyListen::webWindowPropertyChange, this,
            &CustomBaseDialogPrivate::onWebWindowPropertyChange, Qt::QueuedConnection);
    connect(&m_listenerThread, &QThread::finished, m_listener, &QObject::deleteLater);
    m_listenerThread.start(QThread::InheritPriority);
    emit lintenWebWindow();
}

CustomBaseDialogPrivate::~CustomBaseDialogPrivate()
{
    // The signals are cut first so that no queued property change reaches this object while it is
    // being destroyed. exitThread ends the loop within one 50 ms round; only then can quit() end
    // the thread's event loop, and wait() blocks until it has.
    if (m_listener != nullptr) {
        disconnect(this, nullptr, m_listener, nullptr);
        disconnect(m_listener, nullptr, this, nullptr);
        m_listener->exitThread();
        m_listenerThread.quit();
        m_listenerThread.wait();
        m_listener = nullptr; // deleted by the thread's finish
    }
    delete m_browserQWindow;
    Pinpad::X11::CloseDisplay(m_display);
}

// Only the part of the browser window on the desktop is shaded. For example, a browser at -100,0
// 800x600 on a 0,0 1920x1080 desktop gives a shade at 0,0 700x600. An empty intersection (window
// off-screen or unreadable) keeps the old geometry.
void CustomBaseDialogPrivate::applyShadeGeometry()
{
    if (m_shade == nullptr)
        return;
    const QRect visible = m_browserRect.intersected(AvailableDesktop());
    if (!visible.isEmpty())
        m_shade->setGeometry(visible);
}

int CustomBaseDialogPrivate::customShadeDialogExec(QDialog* dialog)
{
    // With a compositor the shade is simply half opaque. Without one, the screen area behind it is
    // grabbed and painted dimmed. m_shade is set before applyShadeGeometry, which does nothing
    // while it is null, and cleared before delete so later window moves do not touch it. The
    // result is the shade's exec result, which showChild makes Accepted only when the child was
    // accepted.
    auto* shade = new CustomShadeDialog;
    shade->setWindowFlags((shade->windowFlags() & ~Qt::WindowCloseButtonHint) | Qt::FramelessWindowHint);
    if (Pinpad::X11::CompositorRuns(m_display)) {
        shade->setWindowOpacity(0.5);
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = m_browserRect.intersected(AvailableDesktop());
        shade->setBackdrop(screen->grabWindow(0, visible.x(), visible.y(), visible.width(), visible.height()));
    }
    shade->setWindowTitle(QString());
    shade->setChild(dialog);
    m_shade = shade;
    applyShadeGeometry();
    // winId() creates the native window now, so windowHandle() exists for setTransientParent
    // before exec shows it.
    shade->winId();
    if (shade->windowHandle() != nullptr)
        shade->windowHandle()->setTransientParent(m_browserQWindow);
    const int result = shade->exec();
    m_shade = nullptr;
    delete shade;
    return result;
}

// Runs in the GUI thread via the queued connection and rereads the rectangle through the GUI's own
// display. An empty rectangle (window gone) or an unchanged one leaves the shade as it is.
void CustomBaseDialogPrivate::onWebWindowPropertyChange()
{
    const QRect rect = Pinpad::X11::WindowRect(m_display, m_browserWindow);
    if (rect.isEmpty() || rect == m_browserRect)
        return;
    m_browserRect = rect;
    applyShadeGeometry();
}

bool CustomBaseDialogPrivate::stayBelowForeignCover(QWidget* dialog)
{
    if (m_display == nullptr || dialog == nullptr || !dialog->testAttribute(Qt::WA_WState_Created))
        return false;
    // Every visible native window of this process is listed so that our own message boxes never
    // count as a foreign cover. A dialog without a native window yet gives false.
    QList<Pinpad::X11::WindowId> ours;
    for (QWindow* window : QGuiApplication::allWindows())
        if (window->handle() != nullptr && window->isVisible())
            ours.append(window->winId());
    return Pinpad::X11::StayBelowForeignCover(m_display, dialog->winId(), ours);
}

void CustomBaseDialogPrivate::placeBelow(QWidget* dialog, QWidget* above)
{
    if (m_display == nullptr || dialog == nullptr || above == nullptr ||
        !dialog->testAttribute(Qt::WA_WState_Created) || !above->testAttribute(Qt::WA_WState_Created))
        return;
    Pinpad::X11::PlaceBelow(m_display, dialog->winId(), above->winId());
}
