/*
 * Draws list entries through a callback and gathers bursts of new entries into one layout and
 * paint per interval. Append opens the interval by setting FHoldLayout; while it is set,
 * doItemsLayout only notes that a layout is due, and the timer later lays out, scrolls and turns
 * updates back on.
 */
#include "app/log_list.h"

#include <QListWidget>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <utility>

#include "app/paint_throttle.h"

namespace morva {

TLogItemDelegate::TLogItemDelegate(TDrawItemEvent AOnDrawItem, int AItemHeight, QObject* AParent)
    : QStyledItemDelegate(AParent), FOnDrawItem(std::move(AOnDrawItem)), FItemHeight(AItemHeight) {}

void TLogItemDelegate::paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const {
    APainter->save();
    FOnDrawItem(*APainter, AIndex.row(), AOption.rect, AOption.state.testFlag(QStyle::State_Selected));
    APainter->restore();
}

QSize TLogItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {0, FItemHeight}; }

void TLogListBox::Append(const QString& AText) {
    // Asked only as an interval begins: once entries wait for their layout, the scroll bar no
    // longer tells whether the last one was in view.
    if (!FHoldLayout) FFollows = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    addItem(AText);
    if (FSelectsNewest) setCurrentRow(count() - 1);
    if (FHoldLayout) return;  // laid out at the interval's end
    FHoldLayout = true;
    setUpdatesEnabled(false);
    QTimer::singleShot(PaintIntervalMs, this, [this] {
        // The hold must end first, or doItemsLayout would merely mark itself due again.
        FHoldLayout = false;
        if (FLayoutDue) doItemsLayout();
        if (FSelectsNewest)
            scrollTo(currentIndex());
        else if (FFollows)
            scrollToBottom();
        setUpdatesEnabled(true);
    });
}

void TLogListBox::doItemsLayout() {
    FLayoutDue = FHoldLayout;
    if (!FHoldLayout) QListWidget::doItemsLayout();
}

void TLogListBox::paintEvent(QPaintEvent* AEvent) {
    if (FHoldLayout) {
        FHoldLayout = false;
        // Runs a layout Qt still has pending; the next line makes up for one held back earlier.
        executeDelayedItemsLayout();
        if (FLayoutDue) doItemsLayout();
        FHoldLayout = true;
    }
    QListWidget::paintEvent(AEvent);
}

void SetOwnerDrawn(QListWidget* AList, TDrawItemEvent AOnDrawItem, int AItemHeight) {
    AList->setUniformItemSizes(true);
    // The view does not own its delegate, so AList is made its parent to delete it.
    AList->setItemDelegate(new TLogItemDelegate(std::move(AOnDrawItem), AItemHeight, AList));
    AList->setSelectionMode(QAbstractItemView::SingleSelection);
}

}  // namespace morva
