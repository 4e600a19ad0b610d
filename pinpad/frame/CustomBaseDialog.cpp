// The dialog frame: title bar, dragging, staying on top, centring.
#include "CustomBaseDialog.h"

#include "CustomBaseDialogPrivate.h"
#include "CustomShadeDialog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleOption>

namespace {

constexpr int kTitleBarHeight = 29;
const Qt::WindowFlags kOnTopFlags = Qt::Tool | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint; // 0xC0B

const char kDialogStyle[] =
    "CustomBaseDialog { background: rgb(248,248,248); border-radius: 5px; border: 1px solid rgb(198,198,198); }";
const char kSquareDialogStyle[] = "CustomBaseDialog { background: rgb(248,248,248); border: 1px solid rgb(150,150,150); }";
const char kTitleStyle[] =
    "QLabel#customTitleBar { background: hsl(160,0,240); border-top-left-radius: 5px; border-top-right-radius: 5px;"
    " border-top: 1px solid rgb(198,198,198); border-left: 1px solid rgb(198,198,198);"
    " border-right: 1px solid rgb(198,198,198); font-weight: bold; }";

} // namespace

CustomBaseDialog::CustomBaseDialog(QWidget* parent) : QDialog(parent)
{
    // d is created before keepWindowOnTop, which reads it.
    d = new CustomBaseDialogPrivate(this);
    keepWindowOnTop();
    m_titleBar = new QLabel(this);
    m_titleBar->setObjectName(QStringLiteral("customTitleBar"));
    m_titleBar->setAlignment(Qt::AlignCenter);
    m_titleBar->setStyleSheet(QString::fromLatin1(kTitleStyle));
    // The dialog filters the title bar's mouse events so it can drag itself.
    m_titleBar->installEventFilter(this);
    // The rounded style sheet is used only when the private part reports that translucency works;
    // otherwise the dialog gets a square border.
    if (d->translucencyWorks()) {
        setAttribute(Qt::WA_TranslucentBackground);
        setStyleSheet(QString::fromLatin1(kDialogStyle));
    } else {
        setStyleSheet(QString::fromLatin1(kSquareDialogStyle));
    }
    // Every 300 ms onTimerTimeOut reasserts the stacking, for as long as the dialog lives.
    m_topTimer.setInterval(300);
    connect(&m_topTimer, &QTimer::timeout, this, &CustomBaseDialog::onTimerTimeOut);
    m_topTimer.start();
}

CustomBaseDialog::~CustomBaseDialog() = default;

bool CustomBaseDialog::isCallFromWeb() const
{
    return d->isCallFromWeb();
}

// On the web path the dialog runs through the private part's shade dialog instead of
// QDialog::exec; callers compare the value with QDialog::Accepted either way.
int CustomBaseDialog::doModalAndExec()
{
    if (d->isCallFromWeb())
        return d->customShadeDialogExec(this);
    return exec();
}

void CustomBaseDialog::keepWindowOnTop()
{
    // Changing the flags of a shown window hides it (and would end its
    // modal run), so they are set only when they differ.
    if ((windowFlags() & kOnTopFlags) != kOnTopFlags || windowFlags() != kOnTopFlags)
        setWindowFlags(kOnTopFlags);
    // The offscreen platform of the tests has no stacking to change.
    if (isVisible() && QGuiApplication::platformName() != QLatin1String("offscreen")) {
        // Above the caller and its browser, never above a screen locker.
        if (d != nullptr && d->stayBelowForeignCover(this))
            return;
        raise();
        activateWindow();
    }
}

void CustomBaseDialog::keepBelow(QWidget* messageBox)
{
    // Acts only when both windows are visible on a real platform and no foreign cover wins; the
    // private part then stacks this dialog below the message box.
    if (isVisible() && messageBox != nullptr && messageBox->isVisible() &&
        QGuiApplication::platformName() != QLatin1String("offscreen") && !d->stayBelowForeignCover(this))
        d->placeBelow(this, messageBox);
}

void CustomBaseDialog::onTimerTimeOut()
{
    if (!isVisible())
        return;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == this)
        keepWindowOnTop();
    else if (modal != nullptr && modal->parentWidget() == this)
        keepBelow(modal); // a message box over this dialog keeps the focus
}

void CustomBaseDialog::paintEvent(QPaintEvent* event)
{
    // Drawing PE_Widget from a style option lets the style sheet's background and border show on
    // this QDialog subclass.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    QDialog::paintEvent(event);
}

void CustomBaseDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Runs on every show, while the title bar layout and the centring below run only on the first
    // show.
    keepWindowOnTop();
    if (m_firstShown)
        return;
    m_firstShown = true;
    // For example, a 491-pixel-wide dialog gets a 490 by 29 title bar along its top.
    m_titleBar->setGeometry(0, 0, width() - 1, kTitleBarHeight);
    m_titleBar->setText(windowTitle());
    m_titleBar->raise();
    // Over the browser the dialog opens in the middle of the shade, otherwise
    // in the middle of the desktop.
    QRect area;
    if (CustomShadeDialog* shade = d->shadeDialog())
        area = shade->geometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->geometry();
    // For example, a 491 by 283 dialog on a 1920 by 1080 screen at 0,0 moves to 714,398, the
    // integer halves of 1429 and 797.
    if (!area.isEmpty())
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

void CustomBaseDialog::enterEvent(QEvent* event)
{
    QDialog::enterEvent(event);
    // Acts only while this dialog is the active modal one, so a message box on top keeps its
    // place.
    if (QApplication::activeModalWidget() == this)
        keepWindowOnTop();
}

void CustomBaseDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // Keeps the drawn title bar in step with setWindowTitle calls made after the first show.
    if (event->type() == QEvent::WindowTitleChange && m_titleBar != nullptr)
        m_titleBar->setText(windowTitle());
}

void CustomBaseDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (m_titleBar != nullptr)
        m_titleBar->setGeometry(0, 0, width() - 1, kTitleBarHeight);
}

bool CustomBaseDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_titleBar) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                // The press point is kept in title-bar coordinates and the press is consumed. For
                // example, a press at 10,5 followed by a move to 30,8 shifts the dialog by 20,3.
                m_dragOrigin = mouse->pos();
                return true;
            }
        } else if (event->type() == QEvent::MouseMove) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Moves the dialog only while the left button alone is held; other events go to
            // QDialog's filter.
            if (mouse->buttons() == Qt::LeftButton) {
                move(pos() + mouse->pos() - m_dragOrigin);
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}
