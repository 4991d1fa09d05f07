// "Configurar servidor" without a keyring service (the session bus is a dead address): the
// window opens it for a missing server and uploads with what it saved; invalid fields are
// shown beside them and nothing is written; "Testar conexão" against the real daemon reports
// success and the server's reason for a wrong password; without a keyring the user chooses
// between the file (mode 600) and a question at each start; the passive setting ticks the
// window's box; Ctrl+, opens the dialog. "Salvar" ends the window's session when it was
// opened with other settings (after the running upload, never during it), and the password
// typed in the first-run form is the run's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QShortcut>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/configuration_writer.h"
#include "app/dialog_driver.h"
#include "app/remote_files.h"
#include "app/settings_dialog.h"
#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/temp_file.h"

namespace morva::test {
namespace {

// A home of its own, no configuration variable, and no session bus: no keyring.
std::map<std::string, std::optional<std::string>> EmptyHome(const TTempFolder& AHome) {
    return {{"HOME", AHome.Path()},
            {"XDG_CONFIG_HOME", AHome.Path() + "/config"},
            {"XDG_STATE_HOME", AHome.Path() + "/state"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morva-test-bus"}};
}

std::string ConfigPath(const TTempFolder& AHome) { return AHome.Path() + "/config/morva-ftp/morva-ftp.conf"; }

mode_t ModeOf(const std::string& APath) {
    struct stat info {};
    if (stat(APath.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

void Fill(TSettingsDialog& ADialog, const TFtpDaemon& ADaemon, const std::string& APassword) {
    ADialog.EdtHost->setText(QString::fromStdString(ADaemon.Host()));
    ADialog.EdtPort->setText(QString::number(ADaemon.Port()));
    ADialog.EdtUser->setText(QString::fromStdString(ADaemon.User()));
    ADialog.EdtPassword->setText(QString::fromStdString(APassword));
}

// The first run: no file, "Enviar Arquivo" opens the dialog; the user fills it in, tests,
// keeps the password in the file and saves; the upload then goes ahead with it.
TEST(SettingsDialogWindow, FirstRunOpensTheDialogAndUploadsWithWhatWasSaved) {
    TFtpDaemon daemon;
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    TLocalFile file("first.txt", "first run");
    TWindowRun run;
    TDialogDriver driver;
    QString testResult;
    bool fallbackOffered = false;
    driver.When("SettingsDialog", [&](QDialog& ADialog) {
        auto& dialog = static_cast<TSettingsDialog&>(ADialog);
        fallbackOffered = !dialog.KeyringAvailable() && dialog.RbPasswordInFile->isVisible() &&
                          dialog.RbAskPassword->isVisible() &&
                          dialog.LblPassword->text().contains(QString::fromUtf8("Não há chaveiro"));
        EXPECT_EQ(dialog.EdtRemoteDir->text(), "/httpdocs");
        EXPECT_EQ(dialog.EdtPort->text(), "21");
        Fill(dialog, daemon, daemon.Password());
        dialog.RbPasswordInFile->setChecked(true);
        dialog.BtnTest->click();
        testResult = dialog.LblTestResult->text();
        Screenshot(dialog, "settings-dialog");
        dialog.BtnSave->click();
    });
    run.Upload(file.Path());
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_TRUE(fallbackOffered);
    EXPECT_TRUE(testResult.startsWith(QString::fromUtf8("Conexão bem-sucedida"))) << testResult.toStdString();
    EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/first.txt"), std::optional<std::string>("first run"));

    const std::string path = ConfigPath(home);
    EXPECT_EQ(ModeOf(path), 0600u);
    const std::string content = FileContent(path);
    EXPECT_NE(content.find("host=127.0.0.1"), std::string::npos) << content;
    EXPECT_NE(content.find("port=" + std::to_string(daemon.Port())), std::string::npos) << content;
    EXPECT_NE(content.find("password=" + daemon.Password()), std::string::npos) << content;
    // Only what the user set: the defaults stay out.
    for (const char* key : {"remote_dir", "tls", "passive"}) EXPECT_EQ(content.find(key), std::string::npos) << content;
}

// At start, a window whose configuration lacks the server opens the dialog by itself; one
// with a complete configuration does not.
TEST(SettingsDialogWindow, OpensByItselfOnlyWhenTheConfigurationIsIncomplete) {
    TTempFolder home;
    auto values = EmptyHome(home);
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "incomplete");
        if (complete) {
            values["MORVA_FTP_HOST"] = "h";
            values["MORVA_FTP_USER"] = "u";
        }
        TEnvironmentOverride environment(values);
        TWindowRun run;
        run.Window->ConfigureIfIncomplete();
        QApplication::processEvents();
        auto* dialog = run.Window->findChild<TSettingsDialog*>();
        EXPECT_EQ(dialog != nullptr && dialog->isVisible(), !complete);
        if (dialog) {
            EXPECT_TRUE(dialog->isModal());
            dialog->BtnCancel->click();
        }
        EXPECT_TRUE(run.Boxes.empty());
    }
}

// Refused values are shown beside their field and nothing is written.
TEST(SettingsDialog, InvalidFieldsAreShownAndNothingIsSaved) {
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    QtInstance();
    struct Case {
        const char* Name;
        const char* Host;
        const char* Port;
        const char* User;
        const char* Refused;  // the error label that speaks
        const char* Socks = "";
        const char* SocksPassword = "";
    };
    const std::vector<Case> cases = {
        {"empty host", "", "21", "u", "LblHostError"},     {"blank host", "  ", "21", "u", "LblHostError"},
        {"port 0", "h", "0", "u", "LblPortError"},         {"port 65536", "h", "65536", "u", "LblPortError"},
        {"port not a number", "h", "ftp", "u", "LblPortError"}, {"empty port", "h", "", "u", "LblPortError"},
        {"empty user", "h", "21", "", "LblUserError"},
        // The server is read as the host setting reads it.
        {"sftp host", "sftp://h", "21", "u", "LblHostError"},
        {"host with a folder", "ftp://h/httpdocs", "21", "u", "LblHostError"},
        {"host with a bad port", "h:99999", "21", "u", "LblHostError"},
        // The proxy's address is read as the [proxy] socks setting reads it.
        {"socks without a scheme", "h", "21", "u", "LblSocksError", "proxy:1080"},
        {"socks of another scheme", "h", "21", "u", "LblSocksError", "http://proxy:8080"},
        {"socks port out of range", "h", "21", "u", "LblSocksError", "socks5://proxy:65536"},
        {"socks without a host", "h", "21", "u", "LblSocksError", "socks5://ana@:1080"},
        {"socks password in the address", "h", "21", "u", "LblSocksError", "socks5://ana:pw@proxy"},
        {"socks password without a user", "h", "21", "u", "LblSocksError", "socks5://proxy", "pw"},
        {"socks password for SOCKS 4", "h", "21", "u", "LblSocksError", "socks4://ana@proxy", "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        dialog.EdtHost->setText(c.Host);
        dialog.EdtPort->setText(c.Port);
        dialog.EdtUser->setText(c.User);
        dialog.EdtPassword->setText("never-saved");
        dialog.EdtSocks->setText(c.Socks);
        dialog.EdtSocksPassword->setText(c.SocksPassword);
        EXPECT_FALSE(dialog.Save());
        dialog.show();
        for (const char* label : {"LblHostError", "LblPortError", "LblUserError", "LblSocksError"}) {
            const QLabel* error = dialog.findChild<QLabel*>(label);
            EXPECT_EQ(error->text().isEmpty(), std::string(label) != c.Refused) << label;
            EXPECT_EQ(error->isVisible(), std::string(label) == c.Refused) << label;
        }
        // Never repeated where it can be seen.
        EXPECT_FALSE(dialog.LblSocksError->text().contains("pw")) << dialog.LblSocksError->text().toStdString();
        if (std::string(c.Name) == "port 0") Screenshot(dialog, "settings-dialog-refused-port");
        if (std::string(c.Name) == "sftp host") {
            EXPECT_TRUE(dialog.LblHostError->text().startsWith(QString::fromUtf8("Um servidor sftp:// fala SFTP")))
                << dialog.LblHostError->text().toStdString();
            Screenshot(dialog, "settings-dialog-refused-sftp");
        }
        if (std::string(c.Name) == "socks without a scheme") Screenshot(dialog, "settings-dialog-refused-socks");
        if (std::string(c.Name) == "socks password in the address")
            Screenshot(dialog, "settings-dialog-refused-socks-password");
        dialog.BtnTest->click();
        EXPECT_TRUE(dialog.LblTestResult->text().isEmpty());
        EXPECT_FALSE(std::filesystem::exists(ConfigPath(home)));
    }
    // Valid values clear the refusals.
    TSettingsDialog dialog(TEnvironmentOverride::Sealed());
    dialog.EdtHost->setText("h");
    dialog.EdtPort->setText("65535");
    dialog.EdtUser->setText("u");
    dialog.RbAskPassword->setChecked(true);
    EXPECT_TRUE(dialog.Save());
    EXPECT_TRUE(dialog.LblPortError->text().isEmpty());
    EXPECT_EQ(ModeOf(ConfigPath(home)), 0600u);
    // A pasted server: saved as the host and the port it names, the port field aside.
    dialog.EdtHost->setText(" ftp://ftp.example.com:2121/ ");
    dialog.EdtPort->setText("21");
    EXPECT_TRUE(dialog.Save());
    EXPECT_EQ(ConfigurationFileValue(ConfigPath(home), "server/host"), "ftp.example.com");
    EXPECT_EQ(ConfigurationFileValue(ConfigPath(home), "server/port"), "2121");
}

// Only the protocol's own rows can be edited, and the port follows it while it is a default.
TEST(SettingsDialog, TheProtocolChosenEnablesItsOwnRows) {
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    QtInstance();
    TSettingsDialog dialog(TEnvironmentOverride::Sealed());
    auto ftpRows = [&] {
        return std::vector<bool>{dialog.CbxTls->isEnabled(), dialog.ChkPassive->isEnabled(), dialog.EdtSocks->isEnabled(),
                                 dialog.EdtSocksPassword->isEnabled()};
    };
    EXPECT_EQ(dialog.CbxProtocol->currentIndex(), 0);
    EXPECT_EQ(ftpRows(), std::vector<bool>(4, true));
    EXPECT_FALSE(dialog.EdtKeyFile->isEnabled());
    dialog.EdtPort->setText("21");
    dialog.CbxProtocol->setCurrentIndex(1);
    EXPECT_EQ(ftpRows(), std::vector<bool>(4, false));
    EXPECT_TRUE(dialog.EdtKeyFile->isEnabled());
    EXPECT_EQ(dialog.EdtPort->text(), "22");
    dialog.EdtPort->setText("2222");
    dialog.CbxProtocol->setCurrentIndex(0);
    EXPECT_EQ(ftpRows(), std::vector<bool>(4, true));
    EXPECT_FALSE(dialog.EdtKeyFile->isEnabled());
    EXPECT_EQ(dialog.EdtPort->text(), "2222") << "a port the user typed is kept";
}

// "Testar conexão" on the real daemon: success, the server's reason for a wrong password
// (never the password), and for a folder that is not there.
TEST(SettingsDialog, TestConnectionReportsTheOutcome) {
    TFtpDaemon daemon;
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    QtInstance();
    struct Case {
        const char* Name;
        std::string Password;
        std::string Folder;
        std::string Expected;
    };
    const std::vector<Case> cases = {
        {"right password", daemon.Password(), "/httpdocs", "Conexão bem-sucedida: o login foi aceito e a pasta /httpdocs foi aberta."},
        {"wrong password", "wrong-pass-1234", "/httpdocs", "Falha na conexão: Login authentication failed"},
        {"missing folder", daemon.Password(), "/nowhere", "Falha na conexão: A pasta remota /nowhere não existe no servidor (550 Can't change directory to /nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        Fill(dialog, daemon, c.Password);
        dialog.EdtRemoteDir->setText(QString::fromStdString(c.Folder));
        dialog.BtnTest->click();
        const std::string result = dialog.LblTestResult->text().toStdString();
        EXPECT_EQ(result.rfind(c.Expected, 0), 0u) << result;
        EXPECT_EQ(result.find(c.Password), std::string::npos) << result;
        EXPECT_TRUE(dialog.BtnTest->isEnabled());
    }
    // The server as pasted from a browser reaches the same daemon.
    TSettingsDialog dialog(TEnvironmentOverride::Sealed());
    Fill(dialog, daemon, daemon.Password());
    const std::string host = daemon.Host().find(':') == std::string::npos ? daemon.Host() : "[" + daemon.Host() + "]";
    dialog.EdtHost->setText(QString::fromStdString(" ftp://" + host + ":" + std::to_string(daemon.Port()) + " "));
    dialog.EdtPort->setText("21");
    dialog.BtnTest->click();
    EXPECT_EQ(dialog.LblTestResult->text().toStdString().rfind("Conexão bem-sucedida", 0), 0u)
        << dialog.LblTestResult->text().toStdString();
    EXPECT_FALSE(std::filesystem::exists(ConfigPath(home)));  // testing saves nothing
}

// Without a keyring, "ask at each start": the file holds no password, the window asks once
// and keeps the answer for the run.
TEST(SettingsDialogWindow, PasswordAskedAtEachStartAndKeptInMemory) {
    TFtpDaemon daemon;
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    QtInstance();
    {
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        Fill(dialog, daemon, daemon.Password());
        dialog.RbAskPassword->setChecked(true);
        ASSERT_TRUE(dialog.Save());
    }
    EXPECT_EQ(FileContent(ConfigPath(home)).find("password"), std::string::npos);
    TLocalFile file("asked.txt", "asked");
    TWindowRun run;
    TDialogDriver driver;
    std::string asked;
    driver.When("", [&](QDialog& ADialog) {
        auto* input = qobject_cast<QInputDialog*>(&ADialog);
        ASSERT_NE(input, nullptr);
        asked = input->labelText().toStdString();
        EXPECT_EQ(input->textEchoMode(), QLineEdit::Password);
        input->setTextValue(QString::fromStdString(daemon.Password()));
        input->accept();
    });
    run.Upload(file.Path());
    EXPECT_EQ(asked, "Senha de " + daemon.User() + "@127.0.0.1:" + std::to_string(daemon.Port()) + ":");
    EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
    // A new connection in the same run asks nothing.
    run.Window->IdFTPMorva->CloseConnection();
    driver.RefuseAll();
    run.Upload(file.Path());
    EXPECT_EQ(driver.Answered, 1);
    driver.Stop();
    EXPECT_EQ(run.Boxes.size(), 2u);
    EXPECT_EQ(run.Boxes.back(), SuccessBox);
    EXPECT_EQ(FileContent(ConfigPath(home)).find(daemon.Password()), std::string::npos);
}

// Without a keyring the proxy's password goes where the account's goes: in the file (mode
// 600) or nowhere (asked at each start); clearing the proxy takes both keys out of the file.
TEST(SettingsDialog, TheSocksProxyIsSavedWithItsPasswordWhereTheAccountsGoes) {
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    QtInstance();
    const std::string path = ConfigPath(home);
    auto save = [](const char* ASocks, const char* APassword, QRadioButton* (TSettingsDialog::*APlace)) {
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        dialog.EdtHost->setText("ftp.exemplo.com.br");
        dialog.EdtUser->setText("conta");
        dialog.EdtSocks->setText(ASocks);
        dialog.EdtSocksPassword->setText(APassword);
        (dialog.*APlace)->setChecked(true);
        return dialog.Save();
    };
    ASSERT_TRUE(save(" socks5://ana@proxy.exemplo:1081 ", "proxy-s3nha", &TSettingsDialog::RbPasswordInFile));
    EXPECT_EQ(ConfigurationFileValue(path, "proxy/socks"), "socks5://ana@proxy.exemplo:1081");
    EXPECT_EQ(ConfigurationFileValue(path, "proxy/socks_password"), "proxy-s3nha");
    EXPECT_EQ(ModeOf(path), 0600u);
    bool given = false;
    TFtpConfiguration config = LoadFtpConfiguration(TEnvironmentOverride::Sealed(), nullptr, &given);
    EXPECT_TRUE(given);
    EXPECT_EQ(config.SocksHost, "proxy.exemplo");
    EXPECT_EQ(config.SocksPort, 1081);
    EXPECT_EQ(config.SocksPassword, "proxy-s3nha");
    {
        // Reopened, the dialog shows the proxy; a blank password keeps the one in the file.
        TSettingsDialog dialog(TEnvironmentOverride::Sealed());
        EXPECT_EQ(dialog.EdtSocks->text(), "socks5://ana@proxy.exemplo:1081");
        EXPECT_TRUE(dialog.EdtSocksPassword->text().isEmpty());
        EXPECT_TRUE(dialog.Save());
    }
    EXPECT_EQ(ConfigurationFileValue(path, "proxy/socks_password"), "proxy-s3nha");
    ASSERT_TRUE(save("socks5://ana@proxy.exemplo:1081", "", &TSettingsDialog::RbAskPassword));
    EXPECT_FALSE(ConfigurationFileHas(path, "proxy/socks_password"));
    EXPECT_EQ(FileContent(path).find("proxy-s3nha"), std::string::npos);
    LoadFtpConfiguration(TEnvironmentOverride::Sealed(), nullptr, &given);
    EXPECT_FALSE(given);
    ASSERT_TRUE(save("socks5://ana@proxy.exemplo", "outra", &TSettingsDialog::RbPasswordInFile));
    ASSERT_TRUE(save("", "", &TSettingsDialog::RbPasswordInFile));
    EXPECT_FALSE(ConfigurationFileHas(path, "proxy/socks"));
    EXPECT_FALSE(ConfigurationFileHas(path, "proxy/socks_password"));
    EXPECT_EQ(ConfigurationFileValue(path, "server/host"), "ftp.exemplo.com.br");
}

// The passive setting ticks the window's box when it opens; Ctrl+, opens the dialog, whose
// "Salvar" sets the box to what was saved.
TEST(SettingsDialogWindow, PassiveSettingAndShortcut) {
    TTempFolder home;
    auto values = EmptyHome(home);
    for (const char* passive : {"true", "false"}) {
        SCOPED_TRACE(passive);
        values["MORVA_FTP_PASSIVE"] = passive;
        TEnvironmentOverride environment(values);
        TWindowRun run;
        EXPECT_EQ(run.Window->ChkBxConexaoPassiva->isChecked(), std::string(passive) == "true");
    }
    TEnvironmentOverride environment(EmptyHome(home));
    TWindowRun run;
    QShortcut* shortcut = run.Window->findChild<QShortcut*>();
    ASSERT_NE(shortcut, nullptr);
    EXPECT_EQ(shortcut->key(), QKeySequence("Ctrl+,"));
    TDialogDriver driver;
    driver.When("SettingsDialog", [&](QDialog& ADialog) {
        auto& dialog = static_cast<TSettingsDialog&>(ADialog);
        dialog.EdtHost->setText("h");
        dialog.EdtUser->setText("u");
        dialog.ChkPassive->setChecked(true);
        dialog.RbAskPassword->setChecked(true);
        dialog.BtnSave->click();
    });
    emit shortcut->activated();
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_TRUE(run.Window->ChkBxConexaoPassiva->isChecked());
    EXPECT_NE(FileContent(ConfigPath(home)).find("passive=true"), std::string::npos);
}

// The window's shortcut to the dialog.
QShortcut& SettingsShortcut(TWindowRun& ARun) {
    auto* shortcut = ARun.Window->findChild<QShortcut*>();
    if (!shortcut) throw std::runtime_error("no shortcut to the settings");
    return *shortcut;
}

const std::string SessionEndedText =
    "Configurações salvas: a conexão anterior foi encerrada e o próximo envio usa as novas.";

// An upload to the server of the file, then "Configurar servidor" changes one thing and
// saves: the session is ended exactly when what changed is the server, the account, the
// folder, TLS or the proxy, and so is the window of the server's files; the next upload goes
// where the saved settings say.
TEST(SettingsTakeEffect, SalvarEndsTheSessionOnlyWhenItsSettingsChanged) {
    TFtpDaemon first;
    TFtpDaemon second;
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    struct Case {
        const char* Name;
        std::function<void(TSettingsDialog&)> Edit;
        bool Ends;
        // Where the next upload lands: the daemon and the path, or nowhere looked at.
        const TFtpDaemon* Lands;
        const char* Path;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](TSettingsDialog&) {}, false, &first, "/httpdocs/next.txt"},
        {"the passive box only", [](TSettingsDialog& D) { D.ChkPassive->setChecked(true); }, false, &first,
         "/httpdocs/next.txt"},
        {"the same password typed again",
         [&](TSettingsDialog& D) { D.EdtPassword->setText(QString::fromStdString(first.Password())); }, false, &first,
         "/httpdocs/next.txt"},
        {"another server", [&](TSettingsDialog& D) { D.EdtPort->setText(QString::number(second.Port())); }, true,
         &second, "/httpdocs/next.txt"},
        {"the server pasted with its port",
         [&](TSettingsDialog& D) { D.EdtHost->setText(QString::fromStdString("ftp://127.0.0.1:" + std::to_string(second.Port()))); },
         true, &second, "/httpdocs/next.txt"},
        {"another folder", [](TSettingsDialog& D) { D.EdtRemoteDir->setText("/"); }, true, &first, "/next.txt"},
        {"another password", [](TSettingsDialog& D) { D.EdtPassword->setText("outra-senha"); }, true, nullptr, ""},
        {"TLS", [](TSettingsDialog& D) { D.CbxTls->setCurrentIndex(2); }, true, nullptr, ""},
        {"a SOCKS proxy", [](TSettingsDialog& D) { D.EdtSocks->setText("socks5://127.0.0.1:9"); }, true, nullptr, ""},
    };
    TLocalFile file("next.txt", "depois de salvar");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteConfigurationValues(ConfigPath(home), {{"server/host", first.Host()},
                                                    {"server/port", std::to_string(first.Port())},
                                                    {"server/user", first.User()},
                                                    {"server/password", first.Password()}},
                                 {"server/remote_dir", "server/tls", "server/passive", "proxy/socks"});
        for (const TFtpDaemon* daemon : {&first, &second})
            for (const char* path : {"/httpdocs/next.txt", "/next.txt"}) std::remove(daemon->PathOnServer(path).c_str());
        TWindowRun run;
        run.Upload(file.Path());
        ASSERT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        std::remove(first.PathOnServer("/httpdocs/next.txt").c_str());
        // The server's files, listed over a session of the settings before.
        run.Window->ShowRemoteFiles();
        ASSERT_NE(run.Window->RemoteFiles(), nullptr);
        ASSERT_TRUE(RunUntil([&] { return !run.Window->RemoteFiles()->Busy(); }));

        TDialogDriver driver;
        driver.When("SettingsDialog", [&](QDialog& ADialog) {
            auto& dialog = static_cast<TSettingsDialog&>(ADialog);
            dialog.RbPasswordInFile->setChecked(true);
            c.Edit(dialog);
            dialog.BtnSave->click();
        });
        emit SettingsShortcut(run).activated();
        ASSERT_EQ(driver.Answered, 1);
        EXPECT_EQ(run.Window->IdFTPMorva->IsConnectionOpen(), !c.Ends);
        EXPECT_EQ(run.LogCount(SessionEndedText), c.Ends ? 1 : 0);
        EXPECT_EQ(run.Window->RemoteFiles() == nullptr, c.Ends) << "the server's files of the old settings";
        if (c.Ends) {
            EXPECT_EQ(run.Window->StatusBar1->PanelText(1).toStdString(), SessionEndedText);
        }
        if (!c.Lands) continue;
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
        EXPECT_EQ(run.LogCount("->> USER Ok"), c.Ends ? 2 : 1) << "a new login only for new settings";
        for (const TFtpDaemon* daemon : {&first, &second})
            for (const char* path : {"/httpdocs/next.txt", "/next.txt"})
                EXPECT_EQ(daemon->FileOnServer(path).has_value(), daemon == c.Lands && std::string(path) == c.Path)
                    << (daemon == &first ? "first " : "second ") << path;
    }
}

// "Salvar" while an upload runs: the upload goes on to its end on the old server; when the
// server changed, the session is ended then and the next upload goes to the new one, and
// when only the passive box changed, the session stays.
TEST(SettingsTakeEffect, SalvarDuringAnUploadLetsItEndFirst) {
    TFtpDaemon first{{"-T", "1024"}};  // 1 MiB/s: the dialog is saved in the middle
    TFtpDaemon second;
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    const std::string content = Payload(1536 * 1024, 3);
    TLocalFile large("grande.bin", content);
    TLocalFile small("pequeno.txt", "depois");
    const std::string deferred = "Configurações salvas: valem depois desta transferência, que segue com as anteriores.";
    for (bool newServer : {true, false}) {
        SCOPED_TRACE(newServer ? "another server" : "the passive box only");
        WriteConfigurationValues(ConfigPath(home), {{"server/host", first.Host()},
                                                    {"server/port", std::to_string(first.Port())},
                                                    {"server/user", first.User()},
                                                    {"server/password", first.Password()}},
                                 {"server/passive"});
        std::remove(first.PathOnServer("/httpdocs/grande.bin").c_str());
        std::remove(first.PathOnServer("/httpdocs/pequeno.txt").c_str());
        TWindowRun run;
        TDialogDriver driver;
        bool busy = false;
        driver.When("SettingsDialog", [&](QDialog& ADialog) {
            auto& dialog = static_cast<TSettingsDialog&>(ADialog);
            if (newServer)
                dialog.EdtPort->setText(QString::number(second.Port()));
            else
                dialog.ChkPassive->setChecked(true);
            dialog.RbPasswordInFile->setChecked(true);
            dialog.BtnSave->click();
            busy = run.Window->Busy();
        });
        WhenTheBarMoves(run, [&] { emit SettingsShortcut(run).activated(); });
        run.Upload(large.Path());
        ASSERT_EQ(driver.Answered, 1);
        EXPECT_TRUE(busy);
        EXPECT_EQ(run.LogCount(deferred), newServer ? 1 : 0);
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        EXPECT_TRUE(first.FileOnServer("/httpdocs/grande.bin") == content) << "the upload was cut";
        EXPECT_EQ(run.Window->IdFTPMorva->IsConnectionOpen(), !newServer);
        EXPECT_EQ(run.LogCount(SessionEndedText), newServer ? 1 : 0);

        QObject::disconnect(run.Window->ProgressBar1, &QProgressBar::valueChanged, nullptr, nullptr);
        run.Upload(small.Path());
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
        EXPECT_EQ((newServer ? second : first).FileOnServer("/httpdocs/pequeno.txt"), std::optional<std::string>("depois"));
        EXPECT_EQ(run.LogCount("->> USER Ok"), newServer ? 2 : 1);
    }
}

// A queue whose session is lost after "Salvar" changed the server: the retry opens the
// session with the settings the job started with, so that the whole job lands on one
// server; the next one goes to the new server.
TEST(SettingsTakeEffect, ARetryAfterSalvarKeepsTheJobsServer) {
    TFtpDaemon first{{"-T", "1024"}};  // 1 MiB/s: the dialog is saved in the middle
    TFtpDaemon second;
    TTempFolder home;
    TEnvironmentOverride environment(EmptyHome(home));
    WriteConfigurationValues(ConfigPath(home), {{"server/host", first.Host()},
                                                {"server/port", std::to_string(first.Port())},
                                                {"server/user", first.User()},
                                                {"server/password", first.Password()},
                                                {"upload/connections", "1"}});
    const std::string content = Payload(1024 * 1024, 5);
    TLocalFile large("grande.bin", content);
    TLocalFile small("pequeno.txt", "na mesma fila");
    TLocalFile later("depois.txt", "no novo servidor");
    TWindowRun run;
    TDialogDriver driver;
    driver.When("SettingsDialog", [&](QDialog& ADialog) {
        auto& dialog = static_cast<TSettingsDialog&>(ADialog);
        dialog.EdtPort->setText(QString::number(second.Port()));
        dialog.BtnSave->click();
    });
    WhenTheBarMoves(run, [&] {
        emit SettingsShortcut(run).activated();
        run.Window->IdFTPMorva->DropSocket();  // the session is lost: the file goes again
    });
    run.Window->UploadFiles({QString::fromStdString(large.Path()), QString::fromStdString(small.Path())});
    ASSERT_TRUE(RunUntil([&] { return !run.Boxes.empty() && !run.Window->Busy(); }));
    ASSERT_EQ(driver.Answered, 1);
    EXPECT_EQ(run.Boxes, std::vector<std::string>{"MORVA FTP: 2 arquivos transmitidos com sucesso!"});
    EXPECT_TRUE(run.LogHasPrefix("Nova tentativa (1 de 3) de \"grande.bin\""));
    EXPECT_TRUE(first.FileOnServer("/httpdocs/grande.bin") == content);
    EXPECT_EQ(first.FileOnServer("/httpdocs/pequeno.txt"), std::optional<std::string>("na mesma fila"));
    EXPECT_FALSE(second.FileOnServer("/httpdocs/grande.bin") || second.FileOnServer("/httpdocs/pequeno.txt"));
    EXPECT_EQ(run.LogCount(SessionEndedText), 1);

    QObject::disconnect(run.Window->ProgressBar1, &QProgressBar::valueChanged, nullptr, nullptr);
    run.Upload(later.Path());
    EXPECT_EQ(run.Boxes.back(), SuccessBox);
    EXPECT_EQ(second.FileOnServer("/httpdocs/depois.txt"), std::optional<std::string>("no novo servidor"));
}

// The first run without a keyring: the password typed (and tested) in the form logs in at
// the first upload and at every later connection of the run, without a question, whether
// the form keeps it in the file or asks for it at each start.
TEST(SettingsDialogWindow, TheFirstRunsPasswordIsNeverAskedAgainInTheRun) {
    TFtpDaemon daemon;
    for (bool inFile : {false, true}) {
        SCOPED_TRACE(inFile ? "kept in the file" : "asked at each start");
        TTempFolder home;
        TEnvironmentOverride environment(EmptyHome(home));
        TLocalFile file("primeiro.txt", "sem perguntar");
        TWindowRun run;
        TDialogDriver driver;
        QString tested;
        driver.When("SettingsDialog", [&](QDialog& ADialog) {
            auto& dialog = static_cast<TSettingsDialog&>(ADialog);
            Fill(dialog, daemon, daemon.Password());
            (inFile ? dialog.RbPasswordInFile : dialog.RbAskPassword)->setChecked(true);
            dialog.BtnTest->click();
            tested = dialog.LblTestResult->text();
            dialog.BtnSave->click();
            driver.RefuseAll();  // a password prompt after it, in the run, is counted and refused
        });
        run.Upload(file.Path());
        EXPECT_TRUE(tested.startsWith(QString::fromUtf8("Conexão bem-sucedida"))) << tested.toStdString();
        ASSERT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        ASSERT_EQ(driver.Names, std::vector<std::string>{"SettingsDialog"});
        // A new connection of the same run asks nothing either.
        run.Window->IdFTPMorva->CloseConnection();
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, (std::vector<std::string>{SuccessBox, SuccessBox}));
        EXPECT_EQ(driver.Names, std::vector<std::string>{"SettingsDialog"});
        EXPECT_EQ(run.LogCount("->> PASS Ok"), 2);
        driver.Stop();
        EXPECT_EQ(FileContent(ConfigPath(home)).find(daemon.Password()) != std::string::npos, inFile);
    }
}

}  // namespace
}  // namespace morva::test
