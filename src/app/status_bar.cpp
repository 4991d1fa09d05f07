/*
 * Lays labels out in a row and limits how often they repaint. A new text goes into FTexts first,
 * then is either shown at once or left to the timer already pending, so PanelText can run ahead of
 * the labels.
 */
#include "app/status_bar.h"

#include "app/paint_throttle.h"

#include <QLabel>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>

namespace morva {

TStatusBar::TStatusBar(QWidget* AParent, std::initializer_list<int> APanelWidths)
    : QFrame(AParent), FWidths(APanelWidths) {
    for (std::size_t i = 0; i < FWidths.size(); ++i) {
        auto* panel = new QLabel(this);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setTextFormat(Qt::PlainText);
        panel->setIndent(2);
        FPanels.push_back(panel);
    }
    FTexts.resize(FPanels.size());
}

QString TStatusBar::PanelText(int AIndex) const { return FTexts.at(static_cast<std::size_t>(AIndex)); }

void TStatusBar::SetPanelText(int AIndex, const QString& AText) {
    FTexts.at(static_cast<std::size_t>(AIndex)) = AText;
    if (FShowDue) return;
    ShowTexts();
    // What comes within the interval is shown at its end.
    FShowDue = true;
    // With this as the context object, Qt drops the call if the bar is destroyed first.
    QTimer::singleShot(PaintIntervalMs, this, [this] {
        FShowDue = false;
        ShowTexts();
    });
}

void TStatusBar::ShowTexts() {
    for (std::size_t i = 0; i < FPanels.size(); ++i)
        if (FPanels[i]->text() != FTexts[i]) FPanels[i]->setText(FTexts[i]);
}

QRect TStatusBar::PanelRect(int AIndex) const { return FPanels.at(static_cast<std::size_t>(AIndex))->geometry(); }

void TStatusBar::resizeEvent(QResizeEvent* AEvent) {
    QFrame::resizeEvent(AEvent);
    int left = 0;
    for (std::size_t i = 0; i < FPanels.size(); ++i) {
        // The last panel's own width is ignored: with widths 100, 50, 80 in a bar 400 wide it gets
        // 250, and 0 when the others already fill the bar.
        const int width = i + 1 == FPanels.size() ? std::max(0, this->width() - left) : FWidths[i];
        FPanels[i]->setGeometry(left, 0, width, height());
        left += width;
    }
}

}  // namespace morva
