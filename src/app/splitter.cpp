/*
 * Dragging the bar resizes the control below it: a press notes where the bar was grabbed, and each
 * move shifts the bar and refits the control beneath, keeping its bottom edge fixed.
 */
#include "app/splitter.h"

#include <QMouseEvent>

#include <algorithm>

namespace morva {

TSplitter::TSplitter(QWidget* AParent, QWidget* AControl, int AMinSize)
    : QWidget(AParent), FControl(AControl), FMinSize(AMinSize) {
    setCursor(Qt::SizeVerCursor);
}

void TSplitter::mousePressEvent(QMouseEvent* AEvent) { FGrabOffset = static_cast<int>(AEvent->position().y()); }

void TSplitter::mouseMoveEvent(QMouseEvent* AEvent) {
    if (!(AEvent->buttons() & Qt::LeftButton)) return;
    const int bottom = FControl->geometry().bottom() + 1;
    // The event's position is relative to the moving bar, so it is mapped to the parent.
    int top = mapToParent(AEvent->position().toPoint()).y() - FGrabOffset;
    top = std::clamp(top, FMinSize, bottom - height() - FMinSize);
    move(x(), top);
    FControl->setGeometry(FControl->x(), top + height(), FControl->width(), bottom - top - height());
}

}  // namespace morva
