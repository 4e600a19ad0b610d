// The shade's run of its child dialog.
#include "CustomShadeDialog.h"

#include <QKeyEvent>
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
    }
}

void CustomShadeDialog::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    // The dialog keeps its place over the shade.
    if (m_child != nullptr && m_child->isVisible())
        m_child->move(m_child->pos() + event->pos() - event->oldPos());
}

void CustomShadeDialog::keyPressEvent(QKeyEvent* event)
{
    // Esc on the shade must not end it behind the dialog's back.
    event->ignore();
}
