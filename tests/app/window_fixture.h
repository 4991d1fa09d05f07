// Shared pieces of the window's GUI tests: one QApplication on Qt's offscreen platform,
// environment overrides, local files, and a window whose message boxes and file dialog
// are answered by the test.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDevice>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/paint_throttle.h"
#include "app/principal.h"
#include "app/qt_application.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"

namespace morva::test {

inline QApplication& QtInstance() {
    static int argc = 1;
    static char name[] = "morva-gui-test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt's list of input devices, made before the application so that it goes only after
        // it at exit: a device made later (a table view makes one) is deleted with the
        // application and takes itself off that list, which must still be there.
        QInputDevice::devices();
        static QApplication instance(argc, argv);
        return &instance;
    }();
    return *application;
}

// Sets environment variables (none: unset) and puts the old values back. Every
// configuration variable (MORVA_FTP_*) that neither these values nor another override
// alive meanwhile set is unset as well, so that what the shell exports plays no part.
class TEnvironmentOverride {
public:
    explicit TEnvironmentOverride(const std::map<std::string, std::optional<std::string>>& AValues) {
        std::map<std::string, std::optional<std::string>> values = AValues;
        for (const std::string& name : ConfigurationVariables())
            if (!values.count(name) && !Set(name)) values[name] = std::nullopt;
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            FOld[name] = old ? std::optional<std::string>(old) : std::nullopt;
            Assign(name, value);
        }
        for (const auto& [name, value] : AValues) ++Holders()[name];
        FHeld = AValues;
    }
    ~TEnvironmentOverride() {
        for (const auto& [name, value] : FHeld) --Holders()[name];
        for (const auto& [name, value] : FOld) Assign(name, value);
    }
    TEnvironmentOverride(const TEnvironmentOverride&) = delete;
    TEnvironmentOverride& operator=(const TEnvironmentOverride&) = delete;

    // True when a live override gives the variable (a value or none).
    static bool Set(const std::string& AName) { return Holders()[AName] > 0; }

    // The process environment, with the configuration variables and the folders of the
    // user's files (HOME, XDG_STATE_HOME) that no live override gives left out.
    static TEnvironment Sealed() {
        return [](const std::string& AName) -> std::optional<std::string> {
            std::vector<std::string> names = ConfigurationVariables();
            names.insert(names.end(), {"HOME", "XDG_STATE_HOME"});
            if (std::find(names.begin(), names.end(), AName) != names.end() && !Set(AName)) return std::nullopt;
            return ProcessEnvironment()(AName);
        };
    }

private:
    static std::map<std::string, int>& Holders() {
        static std::map<std::string, int> holders;
        return holders;
    }
    static void Assign(const std::string& AName, const std::optional<std::string>& AValue) {
        if (AValue)
            setenv(AName.c_str(), AValue->c_str(), 1);
        else
            unsetenv(AName.c_str());
    }
    std::map<std::string, std::optional<std::string>> FOld;
    std::map<std::string, std::optional<std::string>> FHeld;
};

// The daemon's account as the window's configuration, from the environment only.
inline std::map<std::string, std::optional<std::string>> DaemonAccount(const TFtpDaemon& ADaemon) {
    return {{"MORVA_FTP_CONFIG", "/nonexistent/morva-ftp.conf"},
            {"MORVA_FTP_HOST", ADaemon.Host()},
            {"MORVA_FTP_PORT", std::to_string(ADaemon.Port())},
            {"MORVA_FTP_USER", ADaemon.User()},
            {"MORVA_FTP_PASSWORD", ADaemon.Password()},
            {"MORVA_FTP_REMOTE_DIR", std::nullopt},
            {"MORVA_FTP_PROXY_TYPE", std::nullopt},
            {"MORVA_FTP_VERIFY", std::nullopt},
            {"MORVA_FTP_RESUME", std::nullopt},
            {"MORVA_FTP_CONNECTIONS", std::nullopt}};
}

// The application object and the window, with every message box recorded as
// "caption: text" (and its icon) and the file dialog answered from Choose.
class TWindowRun {
public:
    TWindowRun() {
        QtInstance();
        Application.OnMessageBox = [this](const std::string& AText, const std::string& ACaption, TMessageBoxIcon AIcon) {
            Boxes.push_back(ACaption + ": " + AText);
            Icons.push_back(AIcon);
            if (OnBox) OnBox();
        };
        Window = std::make_unique<TFrmPrincipal>();
        Window->Environment = TEnvironmentOverride::Sealed();
        Window->UploadOpenDialog1.OnExecute = [this](const TOpenDialog& ADialog) {
            DialogTitles.push_back(ADialog.Title);
            return Choose;
        };
        Window->show();
    }
    ~TWindowRun() { Window.reset(); }

    // Clicks "Enviar Arquivo"; the command runs to its end before this returns.
    void Upload(const std::optional<std::string>& APath) {
        Choose = APath;
        Window->UploadButton->click();
    }

    // Lets the window's throttled widgets reach the screen: the log list, for one, is laid
    // out and painted at the end of its paint interval.
    void SettleDisplay() const {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 3 * PaintIntervalMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    std::vector<std::string> LogEntries() const {
        std::vector<std::string> entries;
        for (int i = 0; i < Window->DebugListBox->count(); ++i)
            entries.push_back(Window->DebugListBox->item(i)->text().toStdString());
        return entries;
    }
    int LogCount(const std::string& AEntry) const {
        int count = 0;
        for (const std::string& entry : LogEntries()) count += entry == AEntry;
        return count;
    }
    bool LogHasPrefix(const std::string& APrefix) const {
        for (const std::string& entry : LogEntries())
            if (entry.rfind(APrefix, 0) == 0) return true;
        return false;
    }

    TQtApplication Application{"MORVA FTP"};
    std::unique_ptr<TFrmPrincipal> Window;
    std::optional<std::string> Choose;
    std::vector<std::string> DialogTitles;
    std::vector<std::string> Boxes;
    std::vector<TMessageBoxIcon> Icons;
    std::function<void()> OnBox;
};

inline const std::string SuccessBox = "MORVA FTP: Arquivo transmitido com sucesso!";
inline const std::string AbortedBox = "MORVA FTP: Transferência abortada.";
// The line a box of "Enviar Arquivo" ends with when the upload was cut short after the server
// began to store ARemoteName: the server's file is now incomplete.
inline std::string IncompleteCopyLine(const std::string& ARemoteName) {
    return "\nO servidor ficou com uma cópia incompleta de \"" + ARemoteName + "\"; envie o arquivo de novo.";
}
inline const std::string ConnectionFailedBox =
    "MORVA: Não foi possível se conectar ao servidor de FTP.\rVerifique sua conexão com a internet e tente novamente.";

// Runs AAction from the message pump once the progress bar first moves: the upload is
// then well under way.
inline void WhenTheBarMoves(TWindowRun& ARun, std::function<void()> AAction) {
    auto done = std::make_shared<bool>(false);
    QObject::connect(ARun.Window->ProgressBar1, &QProgressBar::valueChanged, ARun.Window.get(),
                     [done, AAction](int AValue) {
                         if (*done || AValue <= 0) return;
                         *done = true;
                         QTimer::singleShot(0, AAction);
                     });
}

}  // namespace morva::test
