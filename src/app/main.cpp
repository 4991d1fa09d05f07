#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "app/batch.h"
#include "app/command_line.h"
#include "app/principal.h"
#include "app/qt_application.h"
#include "app/qt_text.h"
#include "app/settings_dialog.h"
#include "app/terminal_text.h"

namespace {

// SIGTERM, SIGINT and SIGHUP close the windows, as the window manager's close does (or end
// a run without a window): the handler writes to a socket that the event loop, and the
// pump of the network waits, watch.
int SignalSockets[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(SignalSockets[0], &byte, 1);
}

void OnSignals(QObject* AContext, std::function<void()> AAction) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalSockets) != 0) return;
    auto* notifier = new QSocketNotifier(SignalSockets[1], QSocketNotifier::Read, AContext);
    QObject::connect(notifier, &QSocketNotifier::activated, AContext, [AAction] {
        char byte;
        [[maybe_unused]] const ssize_t got = read(SignalSockets[1], &byte, 1);
        AAction();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// No window when asked, or when there is no display to show one on and no Qt platform is named.
bool WithoutWindow(const morva::TCommandLine& ALine, const QStringList& AArguments) {
    if (ALine.Batch || ALine.DryRun) return true;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name)) return false;
    return !AArguments.contains("-platform") && !AArguments.contains("--platform");
}

int RunWithoutWindow(int argc, char* argv[], const morva::TCommandLine& ALine) {
    QCoreApplication core(argc, argv);
    morva::TQtApplication application("MORVA FTP");
    application.OnMessageBox = [](const std::string& AText, const std::string&, morva::TMessageBoxIcon) {
        std::fprintf(stderr, "morva-ftp: %s\n", morva::TerminalText(AText).c_str());
    };
    morva::TBatchRun run(ALine, morva::ProcessEnvironment(), stderr, stdout);
    OnSignals(&core, [&run] { run.Interrupt(); });
    return run.Exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    // The account's password is held in memory from the configuration's reading on: no core
    // file is written and no other process of the user may attach to read it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Parsed before Qt starts: --help, --version and a wrong command line need no display.
    // Paths as the bytes they are, also a name that is not UTF-8 (and the folder it is in).
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << morva::PathText(argv[i]);
    const std::unique_ptr<char, decltype(&std::free)> current(getcwd(nullptr, 0), &std::free);
    const morva::TCommandLine line =
        morva::ParseCommandLine(arguments, current ? morva::PathText(current.get()) : QDir::currentPath());
    if (line.ExitCode) {
        std::fputs(morva::StdText(line.Output).c_str(), stdout);
        std::fputs(morva::StdText(line.Errors).c_str(), stderr);
        return *line.ExitCode;
    }
    if (line.ConfigFile) qputenv("MORVA_FTP_CONFIG", QByteArray::fromStdString(morva::PathBytes(*line.ConfigFile)));
    if (WithoutWindow(line, arguments)) {
        if (line.Files.isEmpty() && !line.Mirror) {
            std::fputs(line.Batch ? "morva-ftp: --batch needs files, folders or --mirror.\n"
                                  : "morva-ftp: there is no display: name files, folders or --mirror to upload "
                                    "them without a window.\n",
                       stderr);
            return 2;
        }
        try {
            return RunWithoutWindow(argc, argv, line);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "morva-ftp: %s\n", morva::TerminalText(error.what()).c_str());
            return 1;
        }
    }

    QApplication qt(argc, argv);
    try {
        morva::TQtApplication application("MORVA FTP");
        if (line.Configure) {
            morva::TSettingsDialog dialog(morva::ProcessEnvironment());
            return dialog.exec() == QDialog::Accepted ? 0 : 1;
        }
        morva::TFrmPrincipal window;
        OnSignals(&window, [] {
            QApplication::closeAllWindows();
            QApplication::quit();
        });
        window.show();
        if (application.Terminated()) return 0;
        // The first run: the settings dialog over the window.
        if (line.Files.isEmpty()) window.ConfigureIfIncomplete();
        if (!line.Files.isEmpty()) window.UploadFiles(line.Files);
        if (line.Watch)
            window.WatchFolder(line.MirrorDir, line.Delete);
        else if (line.Mirror)
            window.PublishFolder(line.MirrorDir, true, line.Delete, line.Checksum);
        if (line.Browse) QTimer::singleShot(0, &window, [&window] { window.ShowRemoteFiles(); });
        return QApplication::exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morva-ftp: %s\n", morva::TerminalText(error.what()).c_str());
        return 1;
    }
}
