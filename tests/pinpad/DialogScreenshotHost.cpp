// pinpad-dialog-host --out DIR --mode plain|browser|stacking: shows every
// dialog of the PIN pad library on a real X server and writes a PNG of each.
// In browser mode it runs as the child of the browser stub: every dialog must
// then run in the shade over the browser window, and moving that window
// must move the shade (and the dialog with it). In stacking mode it checks
// where the window manager and other clients put the dialogs: a message box
// gets the window manager's frame (its title shows, it can be moved) and
// stays above its dialog; a dialog never climbs above a screen locker of
// another client. Exits non-zero when a check failed.
#include "ChangePinDialog.h"
#include "CommonTool.h"
#include "CheckSignaInfoDialog.h"
#include "ConfirmGui.h"
#include "CustomBaseDialogPrivate.h"
#include "CustomShadeDialog.h"
#include "InitDeviceDialog.h"
#include "ModifyKeyNameDig.h"
#include "VerifyPinDialog.h"
#include "X11Browser.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <QMessageBox>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

int g_failures = 0;
QElapsedTimer g_clock;

void Check(bool ok, const QString& what)
{
    std::printf("%6lld ms %s: %s\n", g_clock.elapsed(), ok ? "ok" : "FAILED", qPrintable(what));
    if (!ok)
        ++g_failures;
}

QString Rect(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

uint32_t AlwaysWaiting(uint32_t, uint8_t*, uint32_t, uint32_t)
{
    return 0xA0112002;
}

// The browser window, found the way a user sees it: the window of class Firefox.
struct Browser {
    Display* display = XOpenDisplay(nullptr);
    Window window = 0;

    Browser()
    {
        QList<Pinpad::X11::WindowId> windows;
        Pinpad::X11::WindowsOfProcess(display, getppid(), &windows);
        if (!windows.isEmpty())
            window = windows.first();
    }
    ~Browser() { XCloseDisplay(display); }
    QRect Rect() const { return Pinpad::X11::WindowRect(display, window); }
    // The user clicks into the browser before the page asks for the PIN.
    void Focus() const
    {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    void MoveTo(int x, int y) const
    {
        XMoveWindow(display, window, x, y);
        XSync(display, False);
    }
};

QRect Desktop()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

void Save(const QString& path, const QRect& area)
{
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    Check(shot.save(path, "PNG"), QStringLiteral("screenshot %1").arg(path));
}

void Wait(int ms)
{
    QTest::qWait(ms);
}

struct Case {
    QString name;
    std::function<CustomBaseDialog*()> make;
};

QList<Case> Cases()
{
    return {
        {QStringLiteral("verify-pin"),
         [] {
             auto* d = new VerifyPinDialog;
             d->passwordLineEdit()->setText(QStringLiteral("abc1234"));
             return d;
         }},
        {QStringLiteral("change-pin"),
         [] {
             auto* d = new ChangePinDialog;
             d->oldPasswordLineEdit()->setText(QStringLiteral("abc1234"));
             d->newPasswordLineEdit()->setText(QStringLiteral("Qw7pLm"));
             return d;
         }},
        {QStringLiteral("init-device"), [] { return new InitDeviceDialog; }},
        {QStringLiteral("set-pin"), [] { return new InitDeviceDialog(QString::fromUtf8("设置Orvane密码")); }},
        {QStringLiteral("rename"),
         [] {
             auto* d = new ModifyKeyNameDig;
             d->setOldKeyLabel(QString::fromUtf8("我的Orvane"));
             return d;
         }},
        {QStringLiteral("confirm"),
         [] {
             auto* d = new ConfirmGui;
             d->InidParam(0, AlwaysWaiting, 4, 5, 0xA0112002);
             return d;
         }},
        {QStringLiteral("sign"),
         [] {
             auto* d = new CheckSignaInfoDialog;
             d->inidParam(0, AlwaysWaiting, 0, 0, 0xA0112002, nullptr);
             return d;
         }},
    };
}

// Browser mode: the shade covers the visible part of the browser window and
// the dialog sits in its middle.
void CheckShade(CustomBaseDialog* dialog, const QRect& browser, const QString& name)
{
    CustomShadeDialog* shade = dialog->privatePart()->shadeDialog();
    Check(shade != nullptr && shade->isVisible(), name + QStringLiteral(": the shade is shown"));
    if (shade == nullptr)
        return;
    const QRect expected = browser.intersected(Desktop());
    Check(shade->geometry() == expected,
          name + QStringLiteral(": shade %1 over the browser %2").arg(Rect(shade->geometry()), Rect(expected)));
    const bool fits = dialog->width() <= expected.width() && dialog->height() <= expected.height();
    Check(fits ? expected.contains(dialog->geometry()) : expected.contains(dialog->geometry().center()),
          name + QStringLiteral(": dialog %1 over the shade").arg(Rect(dialog->geometry())));
    Check(Desktop().contains(dialog->geometry()),
          name + QStringLiteral(": dialog %1 on the screen").arg(Rect(dialog->geometry())));
}

// Position of the window's top-level ancestor in the root's stacking order
// (0 the lowest), or -1.
int StackIndex(Display* display, Window window)
{
    const Window top = Window(Pinpad::X11::TopLevelAncestor(display, window));
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int index = -1;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i)
            if (children[i] == top)
                index = int(i);
        XFree(children);
    }
    return index;
}

// A screen locker of another client: a full-screen override-redirect window,
// mapped and raised by a child process with its own connection. Returns the
// child's pid and the window id through the pipe.
pid_t StartLocker(Window* window)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr)
            _exit(1);
        const int screen = DefaultScreen(display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x203040;
        const Window locker = XCreateWindow(display, DefaultRootWindow(display), 0, 0, DisplayWidth(display, screen),
                                            DisplayHeight(display, screen), 0, CopyFromParent, InputOutput,
                                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, locker);
        XSync(display, False);
        const unsigned long id = locker;
        (void)!write(fds[1], &id, sizeof id);
        for (;;)
            pause();
    }
    close(fds[1]);
    unsigned long id = 0;
    if (child < 0 || read(fds[0], &id, sizeof id) != sizeof id)
        id = 0;
    close(fds[0]);
    *window = Window(id);
    return child;
}

// Runs dialog until check(dialog) was called once it is on the screen.
void RunShown(CustomBaseDialog* dialog, const std::function<void()>& check)
{
    auto* poll = new QTimer(dialog);
    poll->setInterval(50);
    QObject::connect(poll, &QTimer::timeout, dialog, [dialog, poll, check] {
        if (!dialog->isVisible())
            return;
        poll->stop();
        Wait(400);
        check();
        dialog->reject();
    });
    poll->start();
    dialog->doModalAndExec();
}

int Stacking(const QString& out)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        Check(false, QStringLiteral("the X display opens"));
        return 1;
    }

    // A message box over a PIN dialog: framed by the window manager, titled,
    // above the dialog.
    {
        VerifyPinDialog dialog;
        RunShown(&dialog, [&] {
            QTimer::singleShot(0, [&] {
                auto* poll = new QTimer;
                poll->setInterval(50);
                QObject::connect(poll, &QTimer::timeout, [&, poll] {
                    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    if (box == nullptr || !box->isVisible())
                        return;
                    poll->stop();
                    poll->deleteLater();
                    Wait(1000); // three ticks of the dialog's keep-on-top timer
                    XWindowAttributes attributes{};
                    XGetWindowAttributes(display, Window(box->winId()), &attributes);
                    Check(!attributes.override_redirect, QStringLiteral("the message box goes through the window manager"));
                    const Window frame = Window(Pinpad::X11::TopLevelAncestor(display, box->winId()));
                    Check(frame != Window(box->winId()), QStringLiteral("the message box has a frame"));
                    Check(StackIndex(display, box->winId()) > StackIndex(display, dialog.winId()),
                          QStringLiteral("the message box stays above its dialog"));
                    Save(out + QStringLiteral("/message-box-titled.png"),
                         box->frameGeometry().united(dialog.frameGeometry()).adjusted(-12, -12, 12, 12));
                    box->accept();
                });
                poll->start();
            });
            CommonTool::showMessageBoxTipDialog(QMessageBox::Information, QString::fromUtf8("用户提示"),
                                                QString::fromUtf8("您的密码输入有误，还有5次机会，请核对后重新输入。"));
        });
    }

    // A screen locker of another client: the dialog stays below it, through
    // its keep-on-top ticks.
    Window locker = 0;
    const pid_t lockerPid = StartLocker(&locker);
    Check(lockerPid > 0 && locker != 0, QStringLiteral("the screen locker is shown"));
    Wait(300);
    {
        VerifyPinDialog dialog;
        RunShown(&dialog, [&] {
            for (int tick = 0; tick < 4; ++tick) {
                Wait(250);
                Check(StackIndex(display, dialog.winId()) < StackIndex(display, locker),
                      QStringLiteral("the dialog is below the screen locker after %1 ms").arg(400 + 250 * (tick + 1)));
            }
            Save(out + QStringLiteral("/dialog-under-locker.png"), Desktop());
        });
    }
    if (lockerPid > 0) {
        kill(lockerPid, SIGTERM);
        waitpid(lockerPid, nullptr, 0);
    }
    // Without the locker the dialog is on top again.
    Wait(200);
    {
        VerifyPinDialog dialog;
        RunShown(&dialog, [&] {
            Wait(400);
            Check(dialog.isVisible(), QStringLiteral("the dialog shows once the screen is unlocked"));
        });
    }
    XCloseDisplay(display);
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    g_clock.start();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int outAt = args.indexOf(QStringLiteral("--out"));
    const int modeAt = args.indexOf(QStringLiteral("--mode"));
    if (outAt < 0 || modeAt < 0 || outAt + 1 >= args.size() || modeAt + 1 >= args.size()) {
        std::fprintf(stderr, "usage: pinpad-dialog-host --out DIR --mode plain|browser|stacking\n");
        return 2;
    }
    const QString out = args[outAt + 1];
    const bool overBrowser = args[modeAt + 1] == QLatin1String("browser");
    QDir().mkpath(out);
    if (args[modeAt + 1] == QLatin1String("stacking"))
        return Stacking(out);
    std::unique_ptr<Browser> browser;
    if (overBrowser) {
        browser = std::make_unique<Browser>();
        Check(browser->window != 0, QStringLiteral("the browser window of the parent process is found"));
        if (browser->window == 0)
            return 1;
    }

    for (const Case& c : Cases()) {
        if (browser)
            browser->Focus();
        std::unique_ptr<CustomBaseDialog> dialog(c.make());
        Check(dialog->isCallFromWeb() == overBrowser,
              c.name + (overBrowser ? QStringLiteral(": runs over the browser") : QStringLiteral(": runs on its own")));
        CustomBaseDialog* d = dialog.get();
        // Acts once the dialog is on the screen (a loaded machine may take a
        // while); polled, because the dialog's own modal loop must run first.
        auto* poll = new QTimer(d);
        QElapsedTimer shownWithin;
        shownWithin.start();
        poll->setInterval(50);
        QObject::connect(poll, &QTimer::timeout, d, [&, d, poll] {
            if (!d->isVisible() || d->geometry().topLeft().isNull()) {
                if (shownWithin.elapsed() > 20000) {
                    Check(false, c.name + QStringLiteral(": never shown"));
                    std::fflush(stdout);
                    std::_Exit(1);
                }
                return;
            }
            poll->stop();
            Wait(400); // painted, the animation running
            const QString prefix = out + (overBrowser ? QStringLiteral("/browser-") : QStringLiteral("/plain-"));
            if (!overBrowser) {
                Check(d->isVisible(), c.name + QStringLiteral(": shown"));
                const QRect screen = QGuiApplication::primaryScreen()->geometry();
                Check(qAbs(d->geometry().center().x() - screen.center().x()) <= 1 &&
                          qAbs(d->geometry().center().y() - screen.center().y()) <= 1,
                      c.name + QStringLiteral(": centred on the desktop"));
                Save(prefix + c.name + QStringLiteral(".png"), d->frameGeometry().adjusted(-12, -12, 12, 12));
                d->reject();
                return;
            }
            const QRect before = browser->Rect();
            CheckShade(d, before, c.name);
            Save(prefix + c.name + QStringLiteral(".png"), before.adjusted(-20, -20, 20, 20).intersected(Desktop()));
            if (c.name != QLatin1String("verify-pin")) {
                d->reject();
                return;
            }
            // The user drags the browser: the shade and the dialog follow it.
            const QPoint dialogBefore = d->pos();
            browser->MoveTo(before.x() + 200, before.y() + 60);
            Wait(600);
            const QRect moved = browser->Rect();
            Check(moved.topLeft() == before.topLeft() + QPoint(200, 60) || moved.topLeft() != before.topLeft(),
                  QStringLiteral("the browser moved to %1").arg(Rect(moved)));
            CheckShade(d, moved, c.name + QStringLiteral(" after the move"));
            Check(d->pos() - dialogBefore == moved.topLeft() - before.topLeft(),
                  QStringLiteral("the dialog moved with the shade"));
            Save(out + QStringLiteral("/browser-moved.png"), Desktop());
            // Partly off the screen: the shade keeps to the visible part.
            browser->MoveTo(800, 300);
            Wait(600);
            CheckShade(d, browser->Rect(), c.name + QStringLiteral(" partly off screen"));
            d->reject();
        });
        poll->start();
        const int result = d->doModalAndExec();
        Check(result == QDialog::Rejected, c.name + QStringLiteral(": closed"));
        if (browser)
            browser->MoveTo(60, 40);
        Wait(100);
    }
    if (browser) {
        // The browser window without the focus is not taken: the dialog runs
        // on its own. (Another window takes the focus; the window manager
        // would hand a focus left on the root back to the browser.)
        QWidget other;
        other.setWindowTitle(QStringLiteral("Another program"));
        other.setGeometry(1000, 600, 200, 100);
        other.show();
        Check(QTest::qWaitForWindowExposed(&other), QStringLiteral("another window is shown"));
        XSetInputFocus(browser->display, Window(other.winId()), RevertToParent, CurrentTime);
        XSync(browser->display, False);
        Wait(200);
        VerifyPinDialog unfocused;
        Check(!unfocused.isCallFromWeb(), QStringLiteral("a browser window without the focus is not used"));
    }
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
