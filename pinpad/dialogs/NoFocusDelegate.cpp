// Painting without the has-focus state.
#include "NoFocusDelegate.h"

void NoFocusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem plain(option);
    // Only the focus flag is cleared, on a copy; selection and the other states paint as usual.
    plain.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, plain, index);
}
