// A status bar of panels side by side; the last one takes the rest of the width. A text is
// the panel's at once and shown at most about 30 times a second: a burst of status reports
// costs one paint.
#pragma once

#include <QFrame>
#include <QString>

#include <initializer_list>
#include <vector>

class QLabel;

namespace morva {

class TStatusBar : public QFrame {
public:
    TStatusBar(QWidget* AParent, std::initializer_list<int> APanelWidths);
    QString PanelText(int AIndex) const;
    void SetPanelText(int AIndex, const QString& AText);
    QRect PanelRect(int AIndex) const;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    std::vector<int> FWidths;
    std::vector<QLabel*> FPanels;
    std::vector<QString> FTexts;  // the panels' texts, shown or due to be
    bool FShowDue = false;        // a timer shows FTexts at the interval's end
    void ShowTexts();
};

}  // namespace morva
