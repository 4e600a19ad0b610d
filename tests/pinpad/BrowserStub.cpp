// pinpad-browser-stub -- PROGRAM [ARGS...]: stands in for the browser under a
// private X server. It owns a window of class "Firefox" with _NET_WM_PID set
// to its own id, maps it, gives it the focus once the window manager runs,
// then starts PROGRAM as its child (so the child's parent is "the browser")
// and exits with the child's status. It keeps painting a plain page.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool WindowManagerRuns(Display* display)
{
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                       &after, &data);
    if (data != nullptr)
        XFree(data);
    return items == 1;
}

unsigned long Colour(Display* display, unsigned short r, unsigned short g, unsigned short b)
{
    XColor colour{};
    colour.red = r * 257;
    colour.green = g * 257;
    colour.blue = b * 257;
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
    return colour.pixel;
}

void Paint(Display* display, Window window, GC gc)
{
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    const int w = attributes.width;
    const int h = attributes.height;
    XSetForeground(display, gc, Colour(display, 255, 255, 255));
    XFillRectangle(display, window, gc, 0, 0, w, h);
    XSetForeground(display, gc, Colour(display, 222, 226, 232)); // tab strip and toolbar
    XFillRectangle(display, window, gc, 0, 0, w, 72);
    XSetForeground(display, gc, Colour(display, 255, 255, 255)); // the active tab and the address bar
    XFillRectangle(display, window, gc, 12, 8, 200, 28);
    XFillRectangle(display, window, gc, 90, 42, w - 180, 24);
    XSetForeground(display, gc, Colour(display, 200, 40, 40)); // the bank's page: a header and blocks
    XFillRectangle(display, window, gc, 0, 72, w, 70);
    XSetForeground(display, gc, Colour(display, 235, 238, 243));
    for (int i = 0; i < 4; ++i)
        XFillRectangle(display, window, gc, 40, 170 + i * 90, w - 80, 70);
    XSetForeground(display, gc, Colour(display, 60, 120, 200));
    XFillRectangle(display, window, gc, w - 220, 530, 160, 40);
    XFlush(display);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--") != 0) {
        std::fprintf(stderr, "usage: pinpad-browser-stub -- PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "browser stub: no display\n");
        return 2;
    }
    for (int i = 0; i < 100 && !WindowManagerRuns(display); ++i)
        usleep(50 * 1000);
    if (!WindowManagerRuns(display)) {
        std::fprintf(stderr, "browser stub: no window manager\n");
        return 2;
    }
    usleep(300 * 1000); // let it finish starting
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 60, 40, 900, 640, 0, 0,
                                        WhitePixel(display, screen));
    XClassHint hint;
    char name[] = "Navigator";
    char className[] = "Firefox";
    hint.res_name = name;
    hint.res_class = className;
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "Bank - Browser");
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = 60;
    size.y = 40;
    size.width = 900;
    size.height = 640;
    XSetWMNormalHints(display, window, &size);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display, window, ExposureMask | StructureNotifyMask);
    XMapWindow(display, window);
    GC gc = XCreateGC(display, window, 0, nullptr);
    // Mapped once the window manager has taken it (polling: a busy machine
    // may be slow, and the wait must end).
    bool viewable = false;
    for (int i = 0; i < 400 && !viewable; ++i) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        viewable = attributes.map_state == IsViewable;
        if (!viewable)
            usleep(25 * 1000);
    }
    if (!viewable) {
        std::fprintf(stderr, "browser stub: the window was never mapped\n");
        return 2;
    }
    Paint(display, window, gc);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);

    const pid_t child = fork();
    if (child == 0) {
        close(ConnectionNumber(display));
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == Expose && event.xexpose.count == 0)
                Paint(display, window, gc);
        }
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        usleep(20 * 1000);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
