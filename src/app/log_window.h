// The protocol log beyond the main window's fixed list: its entries as text (for the
// clipboard and for a file) and the log's own resizable window, "Registro - MORVA FTP", which
// shows the same entries, drawn the same way, and follows the new ones as they come.
#pragma once

#include <QString>
#include <QWidget>

#include <string>

#include "app/log_list.h"

class QListWidget;
class QPainter;

namespace morva {

// Draws entry AIndex of AList into ARect as the protocol log draws its entries: sent lines red,
// the others blue, a selected one white on dark blue; the text at the rectangle's top left.
void DrawLogEntry(QPainter& ACanvas, const QListWidget& AList, int AIndex, const QRect& ARect, bool ASelected);

// The entries of AList, each followed by a line feed: all of them, or the selected ones
// (in the list's order).
QString LogLines(const QListWidget& AList, bool ASelectedOnly);

// Writes ALines to APath as UTF-8, replacing the file only once all of it is written. The
// reason when it cannot; empty when written.
std::string WriteLogFile(const QString& APath, const QString& ALines);

class TLogWindow : public QWidget {
public:
    // A window of its own (not a part of AParent's layout) with ASource's entries so far, in
    // ASource's font, entries AItemHeight pixels high.
    TLogWindow(const QListWidget& ASource, int AItemHeight, QWidget* AParent);

    TLogListBox* List;
};

}  // namespace morva
