// The program's command line:  morva-ftp [--config FILE] [--configure] [FILE...]  with --help
// and --version.
// Files named there are uploaded as soon as the window shows, as dropped files are.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace morva {

struct TCommandLine {
    // The configuration file (--config), as an absolute path; stands for MORVA_FTP_CONFIG.
    std::optional<QString> ConfigFile;
    // --configure: only the settings dialog ("Configurar servidor"), no window.
    bool Configure = false;
    // The files to upload, as absolute paths, in the order given.
    QStringList Files;
    // When set, the program prints Output and Errors and ends with this code, with no window:
    // 0 after --help and --version, 2 after a command line it does not understand.
    std::optional<int> ExitCode;
    QString Output;  // for standard output
    QString Errors;  // for standard error
};

// Parses the arguments (the program name first) without a Qt application object, so that
// --help and --version work without a display. Qt's own options (-platform, -style, ...)
// are let through for QApplication. Relative paths are taken from ACurrentDir.
TCommandLine ParseCommandLine(const QStringList& AArguments, const QString& ACurrentDir);

}  // namespace morva
