// The protocol log's list: entries of one fixed height, each drawn by the window's
// owner-draw handler.
#pragma once

#include <QStyledItemDelegate>

#include <functional>

class QListWidget;

namespace morva {

// Draws entry AIndex into ARect; ASelected when it is the selected one.
using TDrawItemEvent = std::function<void(QPainter& ACanvas, int AIndex, const QRect& ARect, bool ASelected)>;

class TLogItemDelegate : public QStyledItemDelegate {
public:
    TLogItemDelegate(TDrawItemEvent AOnDrawItem, int AItemHeight, QObject* AParent);

    void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override;
    QSize sizeHint(const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override;

private:
    TDrawItemEvent FOnDrawItem;
    int FItemHeight;
};

// Makes AList an owner-drawn list of single-selection entries of AItemHeight pixels.
void SetOwnerDrawn(QListWidget* AList, TDrawItemEvent AOnDrawItem, int AItemHeight);

}  // namespace morva
