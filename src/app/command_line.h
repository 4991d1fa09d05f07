// The program's command line:
//   morva-ftp [--config FILE] [--batch] [FILE|FOLDER...]
//   morva-ftp [--config FILE] --configure
//   morva-ftp [--config FILE] [--batch] --mirror [LOCAL_DIR] [--delete] [--checksum] [--dry-run [--verbose]]
//   morva-ftp [--config FILE] [--batch] --watch --mirror [LOCAL_DIR] [--delete]
//   morva-ftp [--config FILE] --browse [FILE|FOLDER...]
// with --help and --version. Files and folders named there are uploaded as soon as the window
// shows, as dropped ones are; --mirror makes the remote directory hold LOCAL_DIR's contents
// ([publish] local_dir when no folder is named).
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
    // The files and folders to upload, as absolute paths, in the order given.
    QStringList Files;
    // No window: the log and the progress go to standard error (--batch).
    bool Batch = false;
    // --mirror: the remote directory is to hold what the folder holds. MirrorDir is the
    // folder named (absolute), empty for the configured one.
    bool Mirror = false;
    QString MirrorDir;
    bool Delete = false;  // --delete: remote entries that are not local go too
    // --checksum: files whose size and time agree are compared by the server's digest too
    bool Checksum = false;
    bool DryRun = false;  // --dry-run: the plan is printed, nothing is changed
    // --verbose (with --dry-run): the plan also shows what the exclusions and the protections
    // leave alone.
    bool Verbose = false;
    // --watch (with --mirror): after the mirror, each change of the folder is sent as it is
    // saved, until the window closes or a signal ends the run.
    bool Watch = false;
    bool Browse = false;  // --browse: "Arquivos no servidor" opens with the window
    // When set, the program prints Output and Errors and ends with this code, with no window:
    // 0 after --help and --version, 2 after a command line it does not understand (an
    // unknown option, a missing value, options that do not go together).
    std::optional<int> ExitCode;
    QString Output;  // for standard output
    QString Errors;  // for standard error
};

// Parses the arguments (the program name first) without a Qt application object, so that
// --help and --version work without a display. Qt's own options (-platform, -style, ...)
// are let through for QApplication. Relative paths are taken from ACurrentDir. The paths
// given and returned keep their bytes when the arguments and ACurrentDir come from PathText
// (qt_text.h) and go back through PathBytes.
TCommandLine ParseCommandLine(const QStringList& AArguments, const QString& ACurrentDir);

}  // namespace morva
