// Window-tree walk, class hints and geometry through Xlib.
#include "X11Browser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace Pinpad::X11 {

namespace {

constexpr int kMaxTreeDepth = 64;

int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

// Windows can vanish while we look at them; their errors must not end the
// host process (Xlib's default handler exits).
struct QuietErrors {
    XErrorHandler previous;
    QuietErrors() : previous(XSetErrorHandler(IgnoreErrors)) {}
    ~QuietErrors() { XSetErrorHandler(previous); }
};

bool ReadPid(Display* display, Window window, Atom pidAtom, unsigned long* pid)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                          &items, &after, &data);
    bool ok = status == Success && type == XA_CARDINAL && format == 32 && items == 1 && data != nullptr;
    if (ok)
        *pid = *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr)
        XFree(data);
    return ok;
}

void Walk(Display* display, Window window, Atom pidAtom, unsigned long pid, QList<WindowId>* out, int depth)
{
    unsigned long windowPid = 0;
    if (ReadPid(display, window, pidAtom, &windowPid) && windowPid == pid)
        out->append(window);
    if (depth >= kMaxTreeDepth)
        return;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i)
        Walk(display, children[i], pidAtom, pid, out, depth + 1);
    if (children != nullptr)
        XFree(children);
}

bool IsSameOrBelow(Display* display, Window window, Window ancestor)
{
    for (int depth = 0; window != 0 && depth < kMaxTreeDepth; ++depth) {
        if (window == ancestor)
            return true;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return false;
        if (children != nullptr)
            XFree(children);
        if (parent == root)
            return false;
        window = parent;
    }
    return false;
}

} // namespace

_XDisplay* OpenDisplay(const QByteArray& name)
{
    return XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
}

void CloseDisplay(_XDisplay* display)
{
    if (display != nullptr)
        XCloseDisplay(display);
}

QByteArray DisplayName(_XDisplay* display)
{
    return display ? QByteArray(DisplayString(display)) : QByteArray();
}

bool WindowsOfProcess(_XDisplay* display, pid_t pid, QList<WindowId>* windows)
{
    if (display == nullptr || windows == nullptr)
        return false;
    QuietErrors quiet;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == 0)
        return false;
    Walk(display, DefaultRootWindow(display), pidAtom, static_cast<unsigned long>(pid), windows, 0);
    XSync(display, False);
    return true;
}

WindowId FocusedFirefoxWindow(_XDisplay* display, const QList<WindowId>& candidates)
{
    if (display == nullptr)
        return 0;
    QuietErrors quiet;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == 0 || focus == PointerRoot)
        return 0;
    for (WindowId candidate : candidates) {
        XClassHint hint{};
        if (!XGetClassHint(display, candidate, &hint))
            continue;
        const bool firefox = hint.res_class != nullptr && std::strncmp(hint.res_class, "Firefox", 7) == 0;
        if (hint.res_name != nullptr)
            XFree(hint.res_name);
        if (hint.res_class != nullptr)
            XFree(hint.res_class);
        if (firefox && IsSameOrBelow(display, focus, candidate))
            return candidate;
    }
    return 0;
}

QRect WindowRect(_XDisplay* display, WindowId window)
{
    if (display == nullptr || window == 0)
        return QRect();
    QuietErrors quiet;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return QRect();
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child))
        return QRect();
    return QRect(x, y, attributes.width, attributes.height);
}

bool CompositorRuns(_XDisplay* display)
{
    if (display == nullptr)
        return false;
    char name[32];
    std::snprintf(name, sizeof(name), "_NET_WM_CM_S%d", DefaultScreen(display));
    const Atom selection = XInternAtom(display, name, False);
    return XGetSelectionOwner(display, selection) != 0;
}

WindowId TopLevelAncestor(_XDisplay* display, WindowId window)
{
    if (display == nullptr || window == 0)
        return window;
    QuietErrors quiet;
    Window current = window;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            return window;
        if (children != nullptr)
            XFree(children);
        if (parent == root || parent == 0)
            return current;
        current = parent;
    }
    return window;
}

} // namespace Pinpad::X11
