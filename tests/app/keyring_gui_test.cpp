// The password in a real keyring: dbus-daemon and gnome-keyring-daemon started by the test
// on a private bus, with a throwaway keyring. The password round-trips, "Salvar" keeps it
// out of the file, the window logs in with it, and it shows up in no file of the home, no
// standard error output and no log entry. A locked keyring is said so, and nothing is sent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_driver.h"
#include "app/keyring.h"
#include "app/settings_dialog.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/secret_service.h"
#include "fixtures/temp_file.h"

namespace fs = std::filesystem;

namespace morva::test {
namespace {

#define REQUIRE_SECRET_SERVICE()                                                            \
    if (!TSecretService::MissingTools().empty()) GTEST_SKIP() << TSecretService::MissingTools(); \
    ASSERT_NE(TSecretService::Shared(), nullptr)

std::map<std::string, std::optional<std::string>> HomeOnPrivateBus(const TTempFolder& AHome) {
    return {{"HOME", AHome.Path()},
            {"XDG_CONFIG_HOME", AHome.Path() + "/config"},
            {"XDG_STATE_HOME", AHome.Path() + "/state"},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"DESKTOP_SESSION", std::nullopt},
            {"KDE_FULL_SESSION", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", TSecretService::Shared()->Address()}};
}

// The files under ARoot that hold AText.
std::vector<std::string> FilesHolding(const fs::path& ARoot, const std::string& AText) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(ARoot, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file() && FileContent(it->path().string()).find(AText) != std::string::npos)
            found.push_back(it->path().string());
    return found;
}

// Standard error goes to a file while the object lives.
class TErrorCapture {
public:
    explicit TErrorCapture(const std::string& AFile) {
        std::fflush(stderr);
        FErr = dup(2);
        FILE* file = std::fopen(AFile.c_str(), "w");
        if (file) {
            dup2(fileno(file), 2);
            std::fclose(file);
        }
    }
    ~TErrorCapture() {
        std::fflush(stderr);
        dup2(FErr, 2);
        close(FErr);
    }
    TErrorCapture(const TErrorCapture&) = delete;
    TErrorCapture& operator=(const TErrorCapture&) = delete;

private:
    int FErr = -1;
};

TEST(Keyring, PasswordRoundTrips) {
    REQUIRE_SECRET_SERVICE();
    TTempFolder home;
    TEnvironmentOverride environment(HomeOnPrivateBus(home));
    QtInstance();
    ASSERT_TRUE(TKeyring::Available());
    const std::string key = TKeyring::Key("conta", "ftp.exemplo.com.br", 2121);
    EXPECT_EQ(key, "conta@ftp.exemplo.com.br:2121");
    EXPECT_EQ(TKeyring::Read(key).Status, ksNotFound);
    for (const std::string& password : {std::string("s3nh@ çã"), std::string("another one")}) {
        ASSERT_EQ(TKeyring::Write(key, password).Status, ksDone);
        const TKeyringResult read = TKeyring::Read(key);
        EXPECT_EQ(read.Status, ksDone);
        EXPECT_EQ(read.Password, password);
    }
    EXPECT_EQ(TKeyring::Read(TKeyring::Key("conta", "ftp.exemplo.com.br", 21)).Status, ksNotFound);  // another key
    EXPECT_EQ(TKeyring::Remove(key).Status, ksDone);
    EXPECT_EQ(TKeyring::Read(key).Status, ksNotFound);
}

// "Salvar" puts the password in the keyring and not in the file (mode 600); the window logs
// in with it; the password is nowhere else.
TEST(Keyring, SavedToTheKeyringAndTheWindowLogsInWithIt) {
    REQUIRE_SECRET_SERVICE();
    TFtpDaemon daemon;
    TTempFolder home;
    TEnvironmentOverride environment(HomeOnPrivateBus(home));
    QtInstance();
    const std::string path = home.Path() + "/config/morva-ftp/morva-ftp.conf";
    {
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        ASSERT_TRUE(dialog.KeyringAvailable());
        EXPECT_FALSE(dialog.RbPasswordInFile->isVisibleTo(&dialog));
        EXPECT_TRUE(dialog.LblPassword->text().contains("chaveiro do sistema"));
        dialog.EdtHost->setText(QString::fromStdString(daemon.Host()));
        dialog.EdtPort->setText(QString::number(daemon.Port()));
        dialog.EdtUser->setText(QString::fromStdString(daemon.User()));
        dialog.EdtPassword->setText(QString::fromStdString(daemon.Password()));
        dialog.show();
        Screenshot(dialog, "settings-dialog-keyring");
        ASSERT_TRUE(dialog.Save());
    }
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(FileContent(path).find("password"), std::string::npos) << FileContent(path);
    const TKeyringResult stored = TKeyring::Read(TKeyring::Key(daemon.User(), daemon.Host(), daemon.Port()));
    EXPECT_EQ(stored.Status, ksDone);
    EXPECT_EQ(stored.Password, daemon.Password());

    TLocalFile file("keyring.txt", "from the keyring");
    std::vector<std::string> log;
    {
        TErrorCapture errors(home.Path() + "/stderr.txt");
        TWindowRun run;
        TDialogDriver driver;
        driver.RefuseAll();  // no password question, no settings dialog
        run.Upload(file.Path());
        EXPECT_EQ(driver.Answered, 0);
        driver.Stop();
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        log = run.LogEntries();
    }
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/keyring.txt"), std::optional<std::string>("from the keyring"));
    EXPECT_EQ(FilesHolding(home.Path(), daemon.Password()), std::vector<std::string>{});
    for (const std::string& entry : log) EXPECT_EQ(entry.find(daemon.Password()), std::string::npos) << entry;
}

// A locked keyring that cannot ask for its password (no display for its prompt): the
// window says so, sends nothing and asks no password in its place.
TEST(Keyring, ALockedKeyringIsSaidSoAndNothingIsSent) {
    REQUIRE_SECRET_SERVICE();
    TFtpDaemon daemon;
    TTempFolder home;
    auto values = HomeOnPrivateBus(home);
    values["MORVA_FTP_HOST"] = daemon.Host();
    values["MORVA_FTP_PORT"] = std::to_string(daemon.Port());
    values["MORVA_FTP_USER"] = daemon.User();
    TEnvironmentOverride environment(values);
    QtInstance();
    const std::string key = TKeyring::Key(daemon.User(), daemon.Host(), daemon.Port());
    ASSERT_EQ(TKeyring::Write(key, daemon.Password()).Status, ksDone);
    const std::string lock = "DBUS_SESSION_BUS_ADDRESS='" + TSecretService::Shared()->Address() +
                             "' dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                             "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                             "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null";
    ASSERT_EQ(std::system(lock.c_str()), 0);
    TWindowRun run;
    TDialogDriver driver;
    driver.RefuseAll();
    run.Upload("/etc/hostname");
    driver.Stop();
    EXPECT_EQ(driver.Answered, 0);
    ASSERT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(run.Boxes.front().rfind("MORVA FTP: O chaveiro do sistema está bloqueado ou recusou o acesso à senha de " +
                                          key + ".",
                                      0),
              0u)
        << run.Boxes.front();
    EXPECT_EQ(run.Icons.front(), mbError);
    EXPECT_TRUE(run.LogEntries().empty()) << "a connection was attempted";
    EXPECT_FALSE(run.Application.Terminated());
}

}  // namespace
}  // namespace morva::test
