#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cstdio>
#include <exception>

#include "app/command_line.h"
#include "app/principal.h"
#include "app/qt_application.h"
#include "app/qt_text.h"
#include "app/settings_dialog.h"

namespace {

// SIGTERM, SIGINT and SIGHUP close the windows, as the window manager's close does: the
// handler writes to a socket that the event loop watches.
int SignalSockets[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(SignalSockets[0], &byte, 1);
}

void CloseWindowsOnSignals(QObject* AContext) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalSockets) != 0) return;
    auto* notifier = new QSocketNotifier(SignalSockets[1], QSocketNotifier::Read, AContext);
    QObject::connect(notifier, &QSocketNotifier::activated, AContext, [] {
        char byte;
        [[maybe_unused]] const ssize_t got = read(SignalSockets[1], &byte, 1);
        QApplication::closeAllWindows();
        QApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Parsed before Qt starts: --help, --version and a wrong command line need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << morva::QtText(argv[i]);
    const morva::TCommandLine line = morva::ParseCommandLine(arguments, QDir::currentPath());
    if (line.ExitCode) {
        std::fputs(morva::StdText(line.Output).c_str(), stdout);
        std::fputs(morva::StdText(line.Errors).c_str(), stderr);
        return *line.ExitCode;
    }
    if (line.ConfigFile) qputenv("MORVA_FTP_CONFIG", QFile::encodeName(*line.ConfigFile));

    QApplication qt(argc, argv);
    try {
        morva::TQtApplication application("MORVA FTP");
        if (line.Configure) {
            morva::TSettingsDialog dialog(morva::ProcessEnvironment());
            return dialog.exec() == QDialog::Accepted ? 0 : 1;
        }
        morva::TFrmPrincipal window;
        CloseWindowsOnSignals(&window);
        window.show();
        if (application.Terminated()) return 0;
        // The first run: the settings dialog over the window.
        if (line.Files.isEmpty()) window.ConfigureIfIncomplete();
        if (!line.Files.isEmpty()) window.UploadFiles(line.Files);
        return QApplication::exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morva-ftp: %s\n", error.what());
        return 1;
    }
}
