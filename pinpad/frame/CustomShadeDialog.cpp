// The shade's run of its child dialog.
#include "CustomShadeDialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QPainter>
#include <QMoveEvent>
#include <QTimer>

CustomShadeDialog::CustomShadeDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CustomShadeDialog"));
    // Dark, so that the browser behind it looks dimmed (fully dark without a compositor).
    setStyleSheet(QStringLiteral("QDialog#CustomShadeDialog { background: rgb(40,40,40); }"));
}

void CustomShadeDialog::setChild(QDialog* child)
{
    m_child = child;
}

void CustomShadeDialog::setBackdrop(const QPixmap& picture)
{
    m_backdrop = picture;
    update();
}

void CustomShadeDialog::paintEvent(QPaintEvent* event)
{
    if (m_backdrop.isNull()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_backdrop);
    painter.fillRect(rect(), QColor(0, 0, 0, 128));
}

void CustomShadeDialog::showChild()
{
    if (m_child == nullptr) {
        reject();
        return;
    }
    const int answer = m_child->exec();
    if (answer == QDialog::Accepted)
        accept();
    else
        reject();
}

void CustomShadeDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (m_firstResize) {
        m_firstResize = false;
        QTimer::singleShot(200, this, &CustomShadeDialog::showChild);
    } else if (m_child != nullptr && m_child->isVisible()) {
        // The dialog stays in the middle of the resized shade.
        const QRect area = geometry();
        placeChild(QPoint(area.x() + (area.width() - m_child->width()) / 2,
                          area.y() + (area.height() - m_child->height()) / 2));
    }
}

void CustomShadeDialog::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    // The dialog keeps its place over the shade.
    if (m_child != nullptr && m_child->isVisible())
        placeChild(m_child->pos() + event->pos() - event->oldPos());
}

void CustomShadeDialog::placeChild(const QPoint& wanted)
{
    // The dialog follows the shade but never leaves the screen it is on.
    QPoint place = wanted;
    if (QScreen* screen = QGuiApplication::screenAt(geometry().center())) {
        const QRect area = screen->availableGeometry();
        place.setX(qBound(area.left(), place.x(), qMax(area.left(), area.right() + 1 - m_child->width())));
        place.setY(qBound(area.top(), place.y(), qMax(area.top(), area.bottom() + 1 - m_child->height())));
    }
    m_child->move(place);
}

void CustomShadeDialog::keyPressEvent(QKeyEvent* event)
{
    // Esc on the shade must not end it behind the dialog's back.
    event->ignore();
}
