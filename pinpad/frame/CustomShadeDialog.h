// The half-transparent shade laid over the browser window while a dialog
// runs over it: it runs its child dialog once it is shown and ends with the
// child's answer.
#pragma once

#include "Export.h"

#include <QDialog>
#include <QPixmap>
#include <QPointer>

class ZEL_EXPORT CustomShadeDialog : public QDialog {
    Q_OBJECT
public:
    explicit CustomShadeDialog(QWidget* parent = nullptr);
    void setChild(QDialog* child);
    // Without a compositor the window opacity does nothing: the shade then
    // paints this picture of the browser window, dimmed.
    void setBackdrop(const QPixmap& picture);
    QDialog* child() const { return m_child; }

public slots:
    void showChild();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void placeChild(const QPoint& wanted);
    QPointer<QDialog> m_child;
    QPixmap m_backdrop;
    bool m_firstResize = true;
};
