/*
 * Gets a path from OnExecute when it is set, else from Qt's file dialog, and keeps it for
 * FileName; a cancelled choice leaves the earlier path in place.
 */
#include "app/open_dialog.h"

#include <QFileDialog>
#include <QStringList>

#include "app/qt_text.h"

namespace morva {

bool TOpenDialog::Execute(QWidget* AParent) {
    std::optional<std::string> chosen;
    if (OnExecute) {
        chosen = OnExecute(*this);
    } else {
        // "All files(*.*)|*.*" becomes "All files(*.*) (*)": every file, with or without a dot.
        QStringList filters;
        const QStringList parts = QtText(Filter).split('|');
        // A last part without a pair is passed over: "A|*.a;*.b|C" gives the one filter "A (*.a
        // *.b)".
        for (int i = 0; i + 1 < parts.size(); i += 2) {
            QString pattern = parts[i + 1];
            pattern.replace(QLatin1String("*.*"), QLatin1String("*")).replace(';', ' ');
            filters << parts[i] + " (" + pattern + ")";
        }
        const QString path = QFileDialog::getOpenFileName(AParent, QtText(Title), QString(), filters.join(";;"));
        if (!path.isEmpty()) chosen = StdText(path);
    }
    if (!chosen) return false;
    FFileName = *chosen;
    return true;
}

}  // namespace morva
