// A bar that moves the top edge of a bottom-aligned control up and down.
#pragma once

#include <QWidget>

namespace morva {

class TSplitter : public QWidget {
public:
    TSplitter(QWidget* AParent, QWidget* AControl, int AMinSize);

protected:
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;

private:
    QWidget* FControl;
    int FMinSize;
    int FGrabOffset = 0;
};

}  // namespace morva
