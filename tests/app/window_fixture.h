// Shared pieces of the window's GUI tests: one QApplication on Qt's offscreen platform,
// environment overrides, local files, and a window whose message boxes and file dialog
// are answered by the test.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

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

#include "app/principal.h"
#include "app/qt_application.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"

namespace morva::test {

inline QApplication& QtInstance() {
    static int argc = 1;
    static char name[] = "morva-gui-test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static QApplication instance(argc, argv);
        return &instance;
    }();
    return *application;
}

// Sets environment variables (none: unset) and puts the old values back.
class TEnvironmentOverride {
public:
    explicit TEnvironmentOverride(const std::map<std::string, std::optional<std::string>>& AValues) {
        for (const auto& [name, value] : AValues) {
            const char* old = std::getenv(name.c_str());
            FOld[name] = old ? std::optional<std::string>(old) : std::nullopt;
            Set(name, value);
        }
    }
    ~TEnvironmentOverride() {
        for (const auto& [name, value] : FOld) Set(name, value);
    }
    TEnvironmentOverride(const TEnvironmentOverride&) = delete;
    TEnvironmentOverride& operator=(const TEnvironmentOverride&) = delete;

private:
    static void Set(const std::string& AName, const std::optional<std::string>& AValue) {
        if (AValue)
            setenv(AName.c_str(), AValue->c_str(), 1);
        else
            unsetenv(AName.c_str());
    }
    std::map<std::string, std::optional<std::string>> FOld;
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
            {"MORVA_FTP_VERIFY", std::nullopt}};
}

// A local file under a given name in a temporary directory, removed with the object.
class TLocalFile {
public:
    TLocalFile(const std::string& AName, const std::string& AContent) {
        char dir[] = "/tmp/morva-window-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        FDir = dir;
        FPath = FDir + "/" + AName;
        std::ofstream(FPath, std::ios::binary).write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
    }
    ~TLocalFile() {
        std::remove(FPath.c_str());
        rmdir(FDir.c_str());
    }
    TLocalFile(const TLocalFile&) = delete;
    TLocalFile& operator=(const TLocalFile&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FDir;
    std::string FPath;
};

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
