// A status bar of panels side by side; the last one takes the rest of the width.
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
};

}  // namespace morva
