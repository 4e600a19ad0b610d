// Window-tree walk, class hints and geometry through Xlib.
#include "X11Browser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace Pinpad::X11 {

namespace {

// Bounds both the recursive walk and every climb up the tree, so deep or looping trees cannot run
// on forever.
constexpr int kMaxTreeDepth = 64;

int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

// Windows can vanish while we look at them; their errors must not end the
// host process (Xlib's default handler exits).
struct QuietErrors {
    XErrorHandler previous;
    // The handler is process-wide; the constructor swaps it in and the destructor restores the
    // previous one when the scope ends.
    QuietErrors() : previous(XSetErrorHandler(IgnoreErrors)) {}
    ~QuietErrors() { XSetErrorHandler(previous); }
};

// Reads one 32-bit CARDINAL. Xlib hands format-32 data back as longs, hence the unsigned long
// read. Any mismatch gives false, and the buffer is freed either way.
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

// Pre-order: a window is checked before its children, so in the list parents come before their
// descendants. A failing XQueryTree (window gone) ends that branch only, and nothing below depth
// 64 is visited.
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

// Climbs from window towards the root. For example, with focus in child C of frame F, asking about
// F gives C (no match), then parent F, then true. Reaching a parent that is the root, a failed
// query or the depth limit gives false.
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
    // An empty name passes null, so Xlib takes the display from the DISPLAY environment variable.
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
    // Passing True for only_if_exists means 0 comes back when no client ever interned the atom, in
    // which case no window can carry it.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == 0)
        return false;
    Walk(display, DefaultRootWindow(display), pidAtom, static_cast<unsigned long>(pid), windows, 0);
    // Flushes the requests so their errors arrive while the quiet handler is still set.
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
    // No focus and PointerRoot name no window to match.
    if (focus == 0 || focus == PointerRoot)
        return 0;
    for (WindowId candidate : candidates) {
        XClassHint hint{};
        if (!XGetClassHint(display, candidate, &hint))
            continue;
        // Case-sensitive prefix test on the class. The first match in candidate order, the walk's
        // pre-order, wins.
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
    // XTranslateCoordinates gives the window's origin in root coordinates even when a frame has
    // reparented it. The size is the window's own size, without frame or border.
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
    // A compositing manager owns the _NET_WM_CM_S<screen> selection. Passing False creates the
    // atom if needed, and its owner is then none.
    std::snprintf(name, sizeof(name), "_NET_WM_CM_S%d", DefaultScreen(display));
    const Atom selection = XInternAtom(display, name, False);
    return XGetSelectionOwner(display, selection) != 0;
}

// Climbs until the parent is the root. For example, client W in frame F under the root gives F,
// and a child of the root gives itself. A failed query or the depth limit returns the window
// unchanged.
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

bool StayBelowForeignCover(_XDisplay* display, WindowId own, const QList<WindowId>& ours)
{
    if (display == nullptr || own == 0)
        return false;
    QuietErrors quiet;
    const Window root = DefaultRootWindow(display);
    const int screenWidth = DisplayWidth(display, DefaultScreen(display));
    const int screenHeight = DisplayHeight(display, DefaultScreen(display));
    // Stacking is compared among children of the root, so every window is reduced to its top-level
    // ancestor first.
    QList<WindowId> ourTops;
    for (WindowId window : ours)
        ourTops.append(TopLevelAncestor(display, window));
    const Window ownTop = TopLevelAncestor(display, own);

    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count))
        return false;
    // Children come bottom first: find the highest cover and where we are.
    long coverAt = -1;
    long ownAt = -1;
    for (unsigned int i = 0; i < count; ++i) {
        const Window window = children[i];
        if (window == ownTop) {
            ownAt = long(i);
            continue;
        }
        if (ourTops.contains(window))
            continue;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes))
            continue;
        // A cover is viewable, override-redirect and spans the whole screen. For example, on
        // 1920x1080 a window at 0,0 1920x1080 counts, while one at 0,30 does not. The last match
        // is kept, which is the highest cover.
        if (attributes.map_state == IsViewable && attributes.override_redirect && attributes.x <= 0 &&
            attributes.y <= 0 && attributes.x + attributes.width >= screenWidth &&
            attributes.y + attributes.height >= screenHeight)
            coverAt = long(i);
    }
    // The cover's id is read before the children array is freed.
    const Window cover = coverAt >= 0 ? children[coverAt] : 0;
    if (children != nullptr)
        XFree(children);
    if (cover == 0)
        return false;
    // Restacks only when our top-level lies above the cover. ownAt of -1 (not a root child) never
    // does. True is returned whenever a cover exists, even without restacking.
    if (ownAt > coverAt) {
        XWindowChanges changes{};
        changes.sibling = cover;
        changes.stack_mode = Below;
        XConfigureWindow(display, ownTop, CWSibling | CWStackMode, &changes);
        XSync(display, False);
    }
    return true;
}

void PlaceBelow(_XDisplay* display, WindowId own, WindowId above)
{
    if (display == nullptr || own == 0 || above == 0)
        return;
    QuietErrors quiet;
    const Window ownTop = TopLevelAncestor(display, own);
    const Window aboveTop = TopLevelAncestor(display, above);
    // Both windows share one top-level, so there is nothing to restack.
    if (ownTop == aboveTop)
        return;
    XWindowChanges changes{};
    changes.sibling = aboveTop;
    changes.stack_mode = Below;
    XConfigureWindow(display, ownTop, CWSibling | CWStackMode, &changes);
    XSync(display, False);
}

} // namespace Pinpad::X11
