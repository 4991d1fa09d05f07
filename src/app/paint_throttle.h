// Widgets that change faster than anyone can read are painted at most about 30 times a
// second: their contents change at once, their paint waits for the interval's end.
#pragma once

#include <QTimer>
#include <QWidget>

namespace morva {

constexpr int PaintIntervalMs = 33;

// Call after changing AWidget: a burst of changes within the interval costs one paint.
inline void PaintAtMostEveryInterval(QWidget* AWidget) {
    if (!AWidget->updatesEnabled()) return;  // a paint is already due at the interval's end
    AWidget->setUpdatesEnabled(false);
    QTimer::singleShot(PaintIntervalMs, AWidget, [AWidget] { AWidget->setUpdatesEnabled(true); });
}

}  // namespace morva
