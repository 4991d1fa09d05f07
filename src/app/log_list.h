// The protocol log's list: entries of one fixed height, each drawn by the window's
// owner-draw handler.
#pragma once

#include <QListWidget>
#include <QStyledItemDelegate>

#include <functional>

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

// The log's list box. An upload of many files adds thousands of entries, and the list lays
// out every entry again after each one added; here the entries added within one paint
// interval are laid out, scrolled to and painted once, at the interval's end. The entry
// itself and its selection are there at once.
//
// An entry added empties the list's layout until the next one. From the event loop the
// paint follows the interval's layout at once; from the pump of a running job it may come
// after more entries were added, and would find nothing to draw: a paint lays out first.
class TLogListBox : public QListWidget {
public:
    using QListWidget::QListWidget;

    // Adds AText as the last entry and selects it (see SelectsNewest).
    void Append(const QString& AText);
    void doItemsLayout() override;

    // True (the default): each entry added is selected and scrolled to. False: the selection
    // is the user's, and the list follows the new entries only while it shows the last one.
    bool SelectsNewest() const { return FSelectsNewest; }
    void SetSelectsNewest(bool AValue) { FSelectsNewest = AValue; }
protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    bool FHoldLayout = false;
    bool FLayoutDue = false;
    bool FSelectsNewest = true;
    bool FFollows = false;  // the list showed its last entry when the interval began
};

// Makes AList an owner-drawn list of single-selection entries of AItemHeight pixels.
void SetOwnerDrawn(QListWidget* AList, TDrawItemEvent AOnDrawItem, int AItemHeight);

}  // namespace morva
