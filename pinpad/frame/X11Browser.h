// The X11 side of the browser detection: finding the window of the process
// that started us, which must be a Firefox window holding the focus, and
// reading a window's rectangle in root coordinates. Only this file's source
// includes Xlib (its macros clash with Qt's names).
#pragma once

#include <QList>
#include <QRect>

#include <sys/types.h>

struct _XDisplay;

namespace Pinpad::X11 {

using WindowId = unsigned long;

// Opens a connection to the display the GUI uses (null when there is none).
_XDisplay* OpenDisplay(const QByteArray& name = QByteArray());
void CloseDisplay(_XDisplay* display);
QByteArray DisplayName(_XDisplay* display);

// Every window whose _NET_WM_PID is pid, depth first from the root. Returns
// false when the display does not know the _NET_WM_PID atom.
bool WindowsOfProcess(_XDisplay* display, pid_t pid, QList<WindowId>* windows);
// The first candidate whose class begins with "Firefox" and that holds the
// focus itself or in one of its descendants; 0 when none does.
WindowId FocusedFirefoxWindow(_XDisplay* display, const QList<WindowId>& candidates);
// The window's area in root coordinates; empty when it cannot be read.
QRect WindowRect(_XDisplay* display, WindowId window);
// True when a compositing manager runs on the display's default screen.
bool CompositorRuns(_XDisplay* display);
// The window's ancestor just below the root (the window manager's frame), or
// the window itself.
WindowId TopLevelAncestor(_XDisplay* display, WindowId window);

// A screen locker (or any other client's window that covers the whole screen
// without the window manager: mapped, override-redirect, full-screen) must
// stay above our dialogs. Returns true when such a window is mapped; the
// top-level window of `own` is then put directly below the highest of them
// if it was above. `ours` lists this process's windows, which never count.
bool StayBelowForeignCover(_XDisplay* display, WindowId own, const QList<WindowId>& ours);

// Puts the top-level window of `own` directly below that of `above` (a
// window the window manager framed, such as a message box of ours).
void PlaceBelow(_XDisplay* display, WindowId own, WindowId above);

} // namespace Pinpad::X11
