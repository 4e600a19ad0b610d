// The frame every dialog of the PIN pad library shares: frameless, with its
// own title bar that drags the window, kept above other windows, opened
// centred; run over the browser window (in a shade) when the browser started
// this process.
#pragma once

#include "Export.h"

#include <QDialog>
#include <QPoint>
#include <QTimer>

class QLabel;
class CustomBaseDialogPrivate;

class ZEL_EXPORT CustomBaseDialog : public QDialog {
    Q_OBJECT
public:
    explicit CustomBaseDialog(QWidget* parent = nullptr);
    ~CustomBaseDialog() override;

    // Runs the dialog modally (in the shade when called from the browser):
    // 1 accepted, 0 otherwise.
    int doModalAndExec();
    void keepWindowOnTop();
    // A message box of ours is open over this dialog: the window manager
    // keeps the box on top of other programs, this dialog stays right below it.
    void keepBelow(QWidget* messageBox);
    bool isCallFromWeb() const;
    CustomBaseDialogPrivate* privatePart() const { return d; }
    QLabel* titleBar() const { return m_titleBar; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onTimerTimeOut();

private:
    CustomBaseDialogPrivate* d;
    bool m_firstShown = false;
    QLabel* m_titleBar = nullptr;
    QPoint m_dragOrigin;
    QTimer m_topTimer;
};
