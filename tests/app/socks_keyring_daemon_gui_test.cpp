// The SOCKS 5 proxy's password in a real keyring (dbus-daemon and gnome-keyring-daemon on a
// private bus) with a real proxy (danted with a login) before the real FTP daemon: the order
// in which the window and a batch run look for it (environment, file, keyring), "Configurar
// servidor" saving it to the keyring and "Testar conexão" going through the proxy, and a
// locked keyring said so with nothing sent.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>

#include <cstdlib>
#include <fstream>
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
#include "fixtures/socks_proxy.h"
#include "fixtures/temp_file.h"

namespace morva::test {
namespace {

using TVariables = std::map<std::string, std::optional<std::string>>;

#define REQUIRE_KEYRING_AND_PROXY()                                                              \
    if (!TSecretService::MissingTools().empty()) GTEST_SKIP() << TSecretService::MissingTools(); \
    if (const std::string why = TSocksProxy::Unavailable(spDante, true); !why.empty()) GTEST_SKIP() << why; \
    ASSERT_NE(TSecretService::Shared(), nullptr)

const std::string WrongPassword = "not-the-proxy-password";

// The daemon's account from the environment, through the proxy as its login user; a home of
// its own on the private bus.
TVariables Account(const TTempFolder& AHome, const TFtpDaemon& ADaemon, const TSocksProxy& AProxy) {
    TVariables values = DaemonAccount(ADaemon);
    values["MORVA_FTP_CONFIG"] = AHome.Path() + "/morva-ftp.conf";
    values["MORVA_FTP_SOCKS"] = std::string("socks5://") + TSocksProxy::LoginUser + "@127.0.0.1:" +
                                std::to_string(AProxy.Port());
    values["HOME"] = AHome.Path();
    values["XDG_STATE_HOME"] = AHome.Path() + "/state";
    values["DBUS_SESSION_BUS_ADDRESS"] = TSecretService::Shared()->Address();
    return values;
}

void WriteConfig(const std::string& APath, const std::string& AContent) {
    std::ofstream(APath, std::ios::binary) << AContent;
    ASSERT_EQ(chmod(APath.c_str(), 0600), 0);
}

std::string ProxyKey(const TSocksProxy& AProxy) {
    return TKeyring::SocksKey(TSocksProxy::LoginUser, "127.0.0.1", AProxy.Port());
}

// Each source below the one that must win holds a wrong password: the upload through the
// proxy succeeds only when the password is taken from the right place. Nothing is asked.
TEST(SocksKeyring, ThePasswordComesFromTheEnvironmentThenTheFileThenTheKeyring) {
    REQUIRE_KEYRING_AND_PROXY();
    TFtpDaemon daemon;
    TSocksProxy proxy(spDante, true);
    struct Case {
        const char* Name;
        std::optional<std::string> Environment;
        std::optional<std::string> File;
        std::optional<std::string> Keyring;
    };
    const std::string right = TSocksProxy::LoginPassword;
    const std::vector<Case> cases = {
        {"environment first", right, WrongPassword, WrongPassword},
        {"then the file", std::nullopt, right, WrongPassword},
        {"then the keyring", std::nullopt, std::nullopt, right},
    };
    EXPECT_EQ(ProxyKey(proxy), "socks5://morvasocks@127.0.0.1:" + std::to_string(proxy.Port()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder home;
        TVariables values = Account(home, daemon, proxy);
        values["MORVA_FTP_SOCKS_PASSWORD"] = c.Environment;
        TEnvironmentOverride environment(values);
        QtInstance();
        WriteConfig(home.Path() + "/morva-ftp.conf", c.File ? "[proxy]\nsocks_password=" + *c.File + "\n" : "");
        if (c.Keyring)
            ASSERT_EQ(TKeyring::Write(ProxyKey(proxy), *c.Keyring).Status, ksDone);
        else
            TKeyring::Remove(ProxyKey(proxy));
        TLocalFile file("ordem.txt", c.Name);
        TWindowRun run;
        TDialogDriver driver;
        driver.RefuseAll();
        run.Upload(file.Path());
        driver.Stop();
        EXPECT_EQ(driver.Answered, 0);
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/ordem.txt"), std::optional<std::string>(c.Name));
        for (const std::string& entry : run.LogEntries()) EXPECT_EQ(entry.find(right), std::string::npos) << entry;
    }
    TKeyring::Remove(ProxyKey(proxy));
}

// Nowhere to be found: the window asks for it, naming the proxy, and keeps the answer for the run.
TEST(SocksKeyring, AMissingPasswordIsAskedForOnce) {
    REQUIRE_KEYRING_AND_PROXY();
    TFtpDaemon daemon;
    TSocksProxy proxy(spDante, true);
    TTempFolder home;
    TEnvironmentOverride environment(Account(home, daemon, proxy));
    QtInstance();
    TKeyring::Remove(ProxyKey(proxy));
    TLocalFile file("perguntada.txt", "asked");
    TWindowRun run;
    TDialogDriver driver;
    std::string asked;
    driver.When("", [&](QDialog& ADialog) {
        auto* input = qobject_cast<QInputDialog*>(&ADialog);
        ASSERT_NE(input, nullptr);
        asked = (input->windowTitle() + " / " + input->labelText()).toStdString();
        EXPECT_EQ(input->textEchoMode(), QLineEdit::Password);
        input->setTextValue(TSocksProxy::LoginPassword);
        input->accept();
    });
    run.Upload(file.Path());
    EXPECT_EQ(asked, "Senha do proxy SOCKS / Senha de " + ProxyKey(proxy) + ":");
    EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
    run.Window->IdFTPMorva->CloseConnection();
    driver.RefuseAll();
    run.Upload(file.Path());
    driver.Stop();
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(run.Boxes.back(), SuccessBox);
}

// "Salvar" puts the proxy in the file and its password in the keyring, apart from the
// account's; "Testar conexão" goes through the proxy, with a wrong password's reason too.
TEST(SocksKeyring, TheDialogSavesTheProxyPasswordToTheKeyringAndTestsThroughTheProxy) {
    REQUIRE_KEYRING_AND_PROXY();
    TFtpDaemon daemon;
    TSocksProxy proxy(spDante, true);
    TTempFolder home;
    TVariables values = Account(home, daemon, proxy);
    for (const char* name : {"MORVA_FTP_HOST", "MORVA_FTP_PORT", "MORVA_FTP_USER", "MORVA_FTP_PASSWORD", "MORVA_FTP_SOCKS"})
        values[name] = std::nullopt;
    TEnvironmentOverride environment(values);
    QtInstance();
    const std::string path = home.Path() + "/morva-ftp.conf";
    const std::string url = "socks5://" + std::string(TSocksProxy::LoginUser) + "@127.0.0.1:" + std::to_string(proxy.Port());
    {
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        ASSERT_TRUE(dialog.KeyringAvailable());
        dialog.EdtHost->setText(QString::fromStdString(daemon.Host()));
        dialog.EdtPort->setText(QString::number(daemon.Port()));
        dialog.EdtUser->setText(QString::fromStdString(daemon.User()));
        dialog.EdtPassword->setText(QString::fromStdString(daemon.Password()));
        dialog.EdtSocks->setText(QString::fromStdString(url));
        for (const auto& [password, expected] :
             std::vector<std::pair<std::string, std::string>>{
                 {WrongPassword, "Falha na conexão: Authentication error to socks server."},
                 {TSocksProxy::LoginPassword, "Conexão bem-sucedida"}}) {
            dialog.EdtSocksPassword->setText(QString::fromStdString(password));
            dialog.BtnTest->click();
            const std::string result = dialog.LblTestResult->text().toStdString();
            EXPECT_EQ(result.rfind(expected, 0), 0u) << result;
            EXPECT_EQ(result.find(password), std::string::npos) << result;
        }
        dialog.show();
        Screenshot(dialog, "settings-dialog-socks");
        ASSERT_TRUE(dialog.Save());
    }
    const std::string content = FileContent(path);
    EXPECT_NE(content.find("socks=" + url), std::string::npos) << content;
    EXPECT_EQ(content.find("password"), std::string::npos) << content;
    EXPECT_EQ(content.find(TSocksProxy::LoginPassword), std::string::npos) << content;
    const TKeyringResult socks = TKeyring::Read(url);
    EXPECT_EQ(socks.Status, ksDone);
    EXPECT_EQ(socks.Password, TSocksProxy::LoginPassword);
    EXPECT_EQ(TKeyring::Read(TKeyring::Key(daemon.User(), daemon.Host(), daemon.Port())).Password, daemon.Password());

    // The program's batch run in this desktop session finds both passwords in the keyring.
    TLocalFile file("lote.txt", "batch through the proxy");
    QProcess program;
    QProcessEnvironment variables;
    for (const char* name : {"PATH", "LANG", "LC_ALL", "HOME", "XDG_STATE_HOME", "MORVA_FTP_CONFIG", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* value = std::getenv(name)) variables.insert(name, value);
    program.setProcessEnvironment(variables);
    program.start(MORVA_FTP_PROGRAM, {"--batch", QString::fromStdString(file.Path())});
    ASSERT_TRUE(program.waitForFinished(60000));
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_EQ(program.exitCode(), 0) << errors;
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/lote.txt"), std::optional<std::string>("batch through the proxy"));
    EXPECT_NE(errors.find("via SOCKS5 127.0.0.1:" + std::to_string(proxy.Port())), std::string::npos) << errors;
    EXPECT_EQ(errors.find(TSocksProxy::LoginPassword), std::string::npos) << errors;
    TKeyring::Remove(url);
}

// Last: the keyring stays locked. The window and "Testar conexão" say so, naming the
// proxy's key, and send nothing; the window asks no password in its place.
TEST(SocksKeyring, ALockedKeyringIsSaidSoAndNothingIsSent) {
    REQUIRE_KEYRING_AND_PROXY();
    TFtpDaemon daemon;
    TSocksProxy proxy(spDante, true);
    TTempFolder home;
    TEnvironmentOverride environment(Account(home, daemon, proxy));
    QtInstance();
    ASSERT_EQ(TKeyring::Write(ProxyKey(proxy), TSocksProxy::LoginPassword).Status, ksDone);
    const std::string lock = "DBUS_SESSION_BUS_ADDRESS='" + TSecretService::Shared()->Address() +
                             "' dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                             "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                             "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null";
    ASSERT_EQ(std::system(lock.c_str()), 0);
    {
        // "Testar conexão" neither: it does not try the proxy with an empty password.
        WriteConfig(home.Path() + "/morva-ftp.conf", "[server]\nhost=" + daemon.Host() + "\nport=" +
                                                      std::to_string(daemon.Port()) + "\nuser=" + daemon.User() +
                                                      "\npassword=" + daemon.Password() + "\n[proxy]\nsocks=socks5://" +
                                                      TSocksProxy::LoginUser + "@127.0.0.1:" +
                                                      std::to_string(proxy.Port()) + "\n");
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        dialog.BtnTest->click();
        const std::string result = dialog.LblTestResult->text().toStdString();
        EXPECT_EQ(result.rfind("O chaveiro do sistema está bloqueado ou recusou o acesso à senha de " + ProxyKey(proxy), 0),
                  0u)
            << result;
    }
    TWindowRun run;
    TDialogDriver driver;
    driver.RefuseAll();
    run.Upload("/etc/hostname");
    driver.Stop();
    EXPECT_EQ(driver.Answered, 0);
    ASSERT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(run.Boxes.front().rfind(
                  "MORVA FTP: O chaveiro do sistema está bloqueado ou recusou o acesso à senha de " + ProxyKey(proxy) + ".",
                  0),
              0u)
        << run.Boxes.front();
    EXPECT_TRUE(run.LogEntries().empty()) << "a connection was attempted";
}

}  // namespace
}  // namespace morva::test
