// The X11 half of the dialog frame: finds the browser window of the process
// that started us and runs the dialog inside a shade over it, following the
// window while it moves. Without an X display (or on another Qt platform)
// it finds nothing and the dialog runs centred on its own.
#pragma once

#include "Export.h"

#include <QList>
#include <QObject>
#include <QRect>
#include <QThread>

#include <sys/types.h>

class QDialog;
class QWidget;
class QWindow;
class CustomShadeDialog;
class WebWindowPropertyListen;
struct _XDisplay;

class ZEL_EXPORT CustomBaseDialogPrivate : public QObject {
    Q_OBJECT
public:
    explicit CustomBaseDialogPrivate(QObject* parent = nullptr);
    ~CustomBaseDialogPrivate() override;

    bool isCallFromWeb() const { return m_browserQWindow != nullptr; }
    // Whether see-through window parts are drawn as such: not on an X
    // server without a compositor (they would show black).
    bool translucencyWorks() const { return m_translucencyWorks; }
    unsigned long browserWindow() const { return m_browserWindow; }
    QRect browserRect() const { return m_browserRect; }
    CustomShadeDialog* shadeDialog() const { return m_shade; }
    // True when another client's full-screen window that bypasses the window
    // manager (a screen locker) is mapped; the dialog is then kept below it
    // and must not raise itself.
    bool stayBelowForeignCover(QWidget* dialog);
    // Keeps the dialog directly below a window of ours that the window
    // manager framed (a message box over the dialog).
    void placeBelow(QWidget* dialog, QWidget* above);
    // Runs the dialog inside a shade over the browser window; the dialog's code.
    int customShadeDialogExec(QDialog* dialog);

signals:
    void lintenWebWindow();

public slots:
    void onWebWindowPropertyChange();

private:
    void applyShadeGeometry();

    _XDisplay* m_display = nullptr;
    bool m_translucencyWorks = true;
    unsigned long m_pidAtom = 0;
    pid_t m_wantedPid = 0;
    QList<unsigned long> m_candidates;
    unsigned long m_browserWindow = 0;
    QWindow* m_browserQWindow = nullptr;
    QRect m_browserRect;
    CustomShadeDialog* m_shade = nullptr;
    QThread m_listenerThread;
    WebWindowPropertyListen* m_listener = nullptr;
};
