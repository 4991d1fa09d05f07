/*
 * Paints log entries, turns them into text, saves that text, and builds a separate window showing
 * the log. TLogWindow copies the source's entries once, on construction, and keeps no link to the
 * source, so later entries have to be added to its List from outside. Its list draws through
 * DrawLogEntry.
 */
#include "app/log_window.h"

#include <QListWidget>
#include <QPainter>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "app/protocol_log.h"
#include "app/qt_text.h"

namespace morva {

void DrawLogEntry(QPainter& ACanvas, const QListWidget& AList, int AIndex, const QRect& ARect, bool ASelected) {
    const QListWidgetItem* item = AList.item(AIndex);
    // A row without an item draws nothing.
    if (!item) return;
    const QString text = item->text();
    QColor colour = DrawnAsSent(StdText(text)) ? QColor(255, 0, 0) : QColor(0, 0, 255);
    QColor background = AList.palette().color(QPalette::Base);
    if (ASelected) {
        background = QColor(10, 95, 137);
        colour = Qt::white;
    }
    ACanvas.fillRect(ARect, background);
    ACanvas.setPen(colour);
    ACanvas.setFont(AList.font());
    ACanvas.drawText(ARect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

QString LogLines(const QListWidget& AList, bool ASelectedOnly) {
    std::vector<int> rows;
    if (ASelectedOnly) {
        // The selection comes in no promised order: rows 7, 2 and 5 are sorted to 2, 5 and 7.
        for (const QListWidgetItem* item : AList.selectedItems()) rows.push_back(AList.row(item));
        std::sort(rows.begin(), rows.end());
    } else {
        for (int row = 0; row < AList.count(); ++row) rows.push_back(row);
    }
    QString lines;
    for (int row : rows) lines += AList.item(row)->text() + '\n';
    return lines;
}

std::string WriteLogFile(const QString& APath, const QString& ALines) {
    QSaveFile file(APath);
    const QByteArray bytes = ALines.toUtf8();
    // The first failing step ends the chain; without a commit, QSaveFile drops its temporary file
    // and what was at APath stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return StdText(file.errorString());
    return {};
}

TLogWindow::TLogWindow(const QListWidget& ASource, int AItemHeight, QWidget* AParent) : QWidget(AParent, Qt::Window) {
    setObjectName("LogWindow");
    setWindowTitle("Registro - MORVA FTP");
    // Closing destroys the window, so it must be created with new, and a pointer kept to it is
    // invalid afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    List = new TLogListBox(this);
    List->setObjectName("LogWindowList");
    List->setFont(ASource.font());
    // Comes before the selection mode below because it sets single selection itself. The callback
    // may hold this, as the list is a child of the window.
    SetOwnerDrawn(
        List,
        [this](QPainter& ACanvas, int AIndex, const QRect& ARect, bool ASelected) {
            DrawLogEntry(ACanvas, *List, AIndex, ARect, ASelected);
        },
        AItemHeight);
    // The user's selection (for "Copiar"), kept while new entries come.
    List->setSelectionMode(QAbstractItemView::ExtendedSelection);
    List->SetSelectsNewest(false);
    QStringList entries;
    for (int row = 0; row < ASource.count(); ++row) entries << ASource.item(row)->text();
    // Added in one call rather than through Append, so no paint interval starts for the copied
    // entries.
    List->addItems(entries);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(List);
    resize(900, 520);
}

}  // namespace morva
