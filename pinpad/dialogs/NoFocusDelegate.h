// An item delegate that paints items without the focus frame.
#pragma once

#include "Export.h"

#include <QStyledItemDelegate>

class ZEL_EXPORT NoFocusDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
