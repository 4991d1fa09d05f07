// The window over SFTP against a real sshd on loopback started by the test: "Enviar Arquivo"
// uploads over it with the session in the log; an unknown host key is asked about ("Chave do
// servidor desconhecida") before any login, and a changed one is refused ("Chave do servidor
// alterada"); "Configurar servidor" chooses the protocol and tests the connection; "Arquivos
// no servidor" lists, downloads and deletes over it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_driver.h"
#include "app/remote_files.h"
#include "app/settings_dialog.h"
#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "fixtures/sftp_daemon.h"
#include "fixtures/temp_file.h"

namespace morva::test {
namespace {

// Collects every label at any depth of the dialog, one per line. The callers search it with find,
// so neither the order of the labels nor the text around a value matters.
std::string DialogText(const QDialog& ADialog) {
    std::string text;
    for (const QLabel* label : ADialog.findChildren<QLabel*>()) text += label->text().toStdString() + "\n";
    return text;
}

// What the dialog showed, and what the log held by then.
struct TSeen {
    std::string Title;
    std::string Text;
    bool TrustOffered = false;
    std::vector<std::string> LogBefore;
};

// Registers the reply to the host key dialog before the upload that raises it. The handler keeps
// ARun and ASeen by reference and the two names as bare pointers, so all of them must still be
// alive when the dialog appears; the tests pass string literals.
void Answer(TDialogDriver& ADriver, TWindowRun& ARun, TSeen& ASeen, const char* AButton, const char* AShot) {
    ADriver.When("HostKeyDialog", [&ARun, &ASeen, AButton, AShot](QDialog& ADialog) {
        ASeen.Title = ADialog.windowTitle().toStdString();
        ASeen.Text = DialogText(ADialog);
        // Looks for the button's existence, not its visibility: a button that was created but
        // hidden would still count as offered.
        ASeen.TrustOffered = ADialog.findChild<QPushButton*>("BtnTrustAlways") != nullptr;
        // Copied while the dialog still waits for its answer and before the click below, so
        // nothing logged as a result of the answer can get in. The order of dialog and login is
        // checked on this copy.
        ASeen.LogBefore = ARun.LogEntries();
        Screenshot(ADialog, AShot);
        Click(ADialog, AButton);
    });
}

// Searching backwards from position 0 can only match at the start of the entry: "Authenticated"
// finds "Authenticated with public key." but not an entry that has the word further on.
bool Logged(const std::vector<std::string>& ALog, const std::string& APrefix) {
    for (const std::string& entry : ALog)
        if (entry.rfind(APrefix, 0) == 0) return true;
    return false;
}

// Each test gets its own daemon, home folder and environment. A test that needs other settings
// writes morva-ftp.conf in Home or lays a second override over this one before it creates the
// window.
class WindowOverSftp : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can use Daemon
        // without checking it for null.
        if (const std::string missing = TSftpDaemon::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
        Daemon = std::make_unique<TSftpDaemon>();
        // HOME is the temporary folder and XDG_CONFIG_HOME has no value, so the known hosts file
        // ends up under Home and not in the account of whoever runs the tests. The SSH agent and
        // the session bus are out of reach too, so the key file is the only key on hand and no
        // keyring can supply a passphrase.
        Environment = std::make_unique<TEnvironmentOverride>(std::map<std::string, std::optional<std::string>>{
            {"MORVA_FTP_CONFIG", Home.Path() + "/morva-ftp.conf"},
            {"MORVA_FTP_PROTOCOL", "sftp"},
            {"MORVA_FTP_HOST", "127.0.0.1"},
            {"MORVA_FTP_PORT", std::to_string(Daemon->Port())},
            {"MORVA_FTP_USER", TSftpDaemon::User},
            {"MORVA_FTP_KEY_FILE", Daemon->KeyFile()},
            {"MORVA_FTP_REMOTE_DIR", Daemon->Root()},
            {"MORVA_FTP_CONNECTIONS", "1"},
            {"HOME", Home.Path()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_STATE_HOME", Home.Path() + "/state"},
            {"SSH_AUTH_SOCK", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morva-test-bus"}});
    }

    // Members are destroyed in reverse order: the environment override goes first, then the folder
    // its paths point into, and the daemon last.
    std::unique_ptr<TSftpDaemon> Daemon;
    TTempFolder Home;
    std::unique_ptr<TEnvironmentOverride> Environment;
};

TEST_F(WindowOverSftp, UnknownKeyIsAskedBeforeAnyLoginAndTrustedAlways) {
    // 2097155 bytes: the three odd bytes keep the size from being a multiple of any power-of-two
    // block, so the last piece sent is a short one.
    const std::string content = Payload(2 * 1024 * 1024 + 3, 1);
    TLocalFile file("página.bin", content);
    {
        // This window lives in its own block, so it is gone before the second run starts. What the
        // second run knows of the key must then come from disk.
        TWindowRun run;
        TDialogDriver driver;
        TSeen seen;
        Answer(driver, run, seen, "BtnTrustAlways", "host-key-unknown-dialog");
        int barMoves = 0;
        // Adds one for each change to a value above zero; a reset to zero does not count as
        // progress.
        QObject::connect(run.Window->ProgressBar1, &QProgressBar::valueChanged, run.Window.get(),
                         [&](int AValue) { barMoves += AValue > 0; });
        run.Upload(file.Path());
        EXPECT_EQ(driver.Answered, 1);
        EXPECT_EQ(seen.Title, "Chave do servidor desconhecida");
        EXPECT_TRUE(seen.TrustOffered);
        for (const std::string& part : {std::string("127.0.0.1:") + std::to_string(Daemon->Port()),
                                        std::string("ssh-ed25519"), Daemon->Fingerprint()})
            EXPECT_NE(seen.Text.find(part), std::string::npos) << part << "\n" << seen.Text;
        // Together these two place the question between the connection and the login: the first
        // entry is already there, the second is not.
        EXPECT_TRUE(Logged(seen.LogBefore, "Connected."));
        EXPECT_FALSE(Logged(seen.LogBefore, "Authenticated"));
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        EXPECT_EQ(FileContent(Daemon->Root() + "/página.bin"), content);
        const std::string entries[] = {"Host key " + Daemon->Fingerprint() + " accepted.",
                                       "Authenticated with public key.", "Opened página.bin for writing.",
                                       "Closed página.bin."};
        for (const std::string& entry : entries)
            EXPECT_EQ(run.LogCount(entry), 1) << entry;
        // The remote folder is not shown.
        for (const std::string& entry : run.LogEntries()) EXPECT_EQ(entry.find(Daemon->Root()), std::string::npos) << entry;
        EXPECT_GT(barMoves, 0);
        EXPECT_FALSE(run.Application.Terminated());
        run.SettleDisplay();
        Screenshot(*run.Window, "window-sftp-upload");
    }
    // A known hosts file writes the host in brackets with its port when the port is not 22, hence
    // the form searched for here.
    const std::string knownHosts = FileContent(Home.Path() + "/.config/morva-ftp/known_hosts");
    EXPECT_NE(knownHosts.find("[127.0.0.1]:" + std::to_string(Daemon->Port()) + " ssh-ed25519 "), std::string::npos)
        << knownHosts;

    // The next run knows the key: nothing is asked.
    TWindowRun next;
    // Any dialog in this run would be refused and counted, so a count of zero below means that
    // none appeared.
    TDialogDriver driver;
    driver.RefuseAll();
    next.Upload(file.Path());
    EXPECT_EQ(driver.Answered, 0);
    EXPECT_EQ(next.Boxes, std::vector<std::string>{SuccessBox});
}

TEST_F(WindowOverSftp, ChangedKeyIsRefusedWithNothingAuthenticated) {
    std::filesystem::create_directories(Home.Path() + "/.ssh");
    // The temporary stream is closed at the end of this statement, so the line is on disk before
    // the window is created.
    std::ofstream(Home.Path() + "/.ssh/known_hosts") << Daemon->OtherKnownHostsLine();
    TLocalFile file("a.txt", "a");
    TWindowRun run;
    TDialogDriver driver;
    TSeen seen;
    Answer(driver, run, seen, "BtnCancel", "host-key-changed-dialog");
    run.Upload(file.Path());
    // TrustOffered starts as false, so the check on it below would also pass had no dialog come
    // up; this count rules that out.
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(seen.Title, "Chave do servidor alterada");
    EXPECT_FALSE(seen.TrustOffered);
    EXPECT_NE(seen.Text.find(Daemon->Fingerprint()), std::string::npos) << seen.Text;
    ASSERT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(run.Boxes[0].rfind("MORVA FTP: Não foi possível se conectar ao servidor de SFTP.", 0), 0u) << run.Boxes[0];
    EXPECT_FALSE(run.Application.Terminated());
    EXPECT_FALSE(std::filesystem::exists(Daemon->Root() + "/a.txt"));
    EXPECT_FALSE(Logged(run.LogEntries(), "Authenticated"));
    // Refusing must not record the new key, or the next run would accept it without a word.
    EXPECT_FALSE(std::filesystem::exists(Home.Path() + "/.config/morva-ftp/known_hosts"));
    // The daemon's own log is checked as well as the window's, so a login attempt that the window
    // did not log would still be seen.
    EXPECT_EQ(Daemon->Log().find("userauth-request"), std::string::npos) << Daemon->Log();
}

// "Abortar" while the file goes: the aborted box, which says that the server holds a cut
// copy, and the next upload on the same session works.
TEST_F(WindowOverSftp, AbortEndsTheUploadAndTheNextOneWorks) {
    // With the key pinned in the settings no host key question comes up, and this test has no
    // driver to answer one.
    std::ofstream(Home.Path() + "/morva-ftp.conf") << "[sftp]\nhost_key=" << Daemon->Fingerprint() << "\n";
    // 134217728 bytes, so that the transfer is still under way when the bar first moves and the
    // click is handled. The check for a shorter file on the server depends on that.
    const std::size_t size = 128 * 1024 * 1024;
    TLocalFile large("large.bin", Payload(size, 5));
    TLocalFile small("small.bin", Payload(70000, 6));
    TWindowRun run;
    // Set up before the upload, because Upload returns only when the transfer has ended.
    WhenTheBarMoves(run, [&] { run.Window->AbortButton->click(); });
    run.Upload(large.Path());
    EXPECT_EQ(run.Boxes, std::vector<std::string>{AbortedBox + IncompleteCopyLine("large.bin")});
    EXPECT_LT(std::filesystem::file_size(Daemon->Root() + "/large.bin"), size);
    EXPECT_EQ(run.LogCount("Closed large.bin: the transfer was aborted."), 1);
    run.Upload(small.Path());
    // Boxes keeps growing from one upload to the next: the aborted box is still at the front, so
    // only the last one belongs to this upload.
    EXPECT_EQ(run.Boxes.back(), SuccessBox);
    EXPECT_EQ(FileContent(Daemon->Root() + "/small.bin"), Payload(70000, 6));
    EXPECT_EQ(run.LogCount("Connected."), 1);  // the same session
}

// A key file locked with a passphrase, no keyring: asked once for the run, never shown.
TEST_F(WindowOverSftp, ALockedKeysPassphraseIsAskedOnceForTheRun) {
    std::ofstream(Home.Path() + "/morva-ftp.conf") << "[sftp]\nhost_key=" << Daemon->Fingerprint() << "\n";
    // Changes only the key file on top of the fixture's environment, and as a local it is
    // destroyed before the fixture's own override.
    TEnvironmentOverride locked({{"MORVA_FTP_KEY_FILE", Daemon->LockedKeyFile()}});
    TLocalFile file("locked.txt", "locked");
    TWindowRun run;
    TDialogDriver driver;
    std::string asked;
    driver.When("", [&](QDialog& ADialog) {
        auto* input = qobject_cast<QInputDialog*>(&ADialog);
        // A failed ASSERT leaves only this lambda, not the test, and the dialog would then not be
        // accepted here.
        ASSERT_NE(input, nullptr);
        asked = input->windowTitle().toStdString();
        EXPECT_EQ(input->textEchoMode(), QLineEdit::Password);
        input->setTextValue(TSftpDaemon::KeyPassphrase);
        input->accept();
    });
    run.Upload(file.Path());
    EXPECT_EQ(asked, "Senha da chave SSH");
    EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_EQ(FileContent(Daemon->Root() + "/locked.txt"), "locked");
    // A new connection in the same run asks nothing.
    run.Window->Session().Close();
    driver.RefuseAll();
    run.Upload(file.Path());
    // The count includes the first upload's answer, so one means that the second connection asked
    // nothing.
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(run.Boxes.back(), SuccessBox);
    for (const std::string& entry : run.LogEntries())
        EXPECT_EQ(entry.find(TSftpDaemon::KeyPassphrase), std::string::npos) << entry;
}

TEST_F(WindowOverSftp, SettingsDialogChoosesSftpAndTestsTheConnection) {
    // The file's values as the dialog shows them; the key pinned there.
    std::ofstream(Home.Path() + "/morva-ftp.conf")
        << "[server]\nprotocol=sftp\nhost=127.0.0.1\nuser=nobody\nremote_dir=" << Daemon->Root() << "\n[sftp]\nhost_key="
        << Daemon->Fingerprint() << "\nkey_file=" << Daemon->KeyFile() << "\n";
    // Without these variables the dialog can take the values only from the file. The file names no
    // port, so the 22 checked below is the protocol's default.
    TEnvironmentOverride fileOnly({{"MORVA_FTP_PROTOCOL", std::nullopt},
                                   {"MORVA_FTP_HOST", std::nullopt},
                                   {"MORVA_FTP_PORT", std::nullopt},
                                   {"MORVA_FTP_USER", std::nullopt},
                                   {"MORVA_FTP_KEY_FILE", std::nullopt},
                                   {"MORVA_FTP_REMOTE_DIR", std::nullopt}});
    // Qt needs its application object before any widget exists, and this test creates no
    // TWindowRun.
    QtInstance();
    TSettingsDialog dialog(TEnvironmentOverride::Sealed());
    EXPECT_EQ(dialog.CbxProtocol->currentText(), "SFTP");
    EXPECT_EQ(dialog.EdtPort->text(), "22");
    EXPECT_EQ(dialog.EdtKeyFile->text().toStdString(), Daemon->KeyFile());
    // The port follows the protocol while it is the other's default.
    dialog.CbxProtocol->setCurrentIndex(0);
    EXPECT_EQ(dialog.EdtPort->text(), "21");
    dialog.CbxProtocol->setCurrentIndex(1);
    EXPECT_EQ(dialog.EdtPort->text(), "22");
    // Typed in after the protocol changes above, which rewrite this field. The file still has no
    // port, so the test below can succeed only with the values in the dialog, before they are
    // saved.
    dialog.EdtPort->setText(QString::number(Daemon->Port()));
    dialog.show();
    dialog.TestConnection();
    EXPECT_TRUE(dialog.LblTestResult->text().startsWith(QString::fromUtf8("Conexão bem-sucedida")))
        << dialog.LblTestResult->text().toStdString();
    Screenshot(dialog, "settings-dialog-sftp");
    ASSERT_TRUE(dialog.Save());
    const std::string saved = FileContent(Home.Path() + "/morva-ftp.conf");
    EXPECT_NE(saved.find("protocol=sftp"), std::string::npos) << saved;
    EXPECT_NE(saved.find("port=" + std::to_string(Daemon->Port())), std::string::npos) << saved;
    EXPECT_NE(saved.find("key_file=" + Daemon->KeyFile()), std::string::npos) << saved;
}

// "Arquivos no servidor" over SFTP: the folder listed folders first, a file downloaded
// whole with the server's time, a folder deleted with what it holds.
TEST_F(WindowOverSftp, TheServersFilesAreListedDownloadedAndDeleted) {
    std::ofstream(Home.Path() + "/morva-ftp.conf") << "[sftp]\nhost_key=" << Daemon->Fingerprint() << "\n";
    const std::string content = Payload(3 * 1024 * 1024 + 5, 8);
    std::ofstream(Daemon->Root() + "/grande.bin", std::ios::binary) << content;
    std::filesystem::create_directories(Daemon->Root() + "/velha/funda");
    std::ofstream(Daemon->Root() + "/velha/funda/a.txt") << "a";
    // Changing the owner is not recursive, so each level is listed. It needs the privilege to give
    // files away; without it the test stops here.
    for (const char* path : {"/grande.bin", "/velha", "/velha/funda", "/velha/funda/a.txt"})
        ASSERT_EQ(chown((Daemon->Root() + path).c_str(), 65534, 65534), 0);
    TTempFolder downloads;
    TWindowRun run;
    // Answers yes to each question the window asks through the application, so that the deletion
    // does not wait for a user.
    run.Application.OnQuestion = [](const std::string&, const std::string&) { return true; };
    run.Window->ShowRemoteFiles();
    TFrmArquivos* files = run.Window->RemoteFiles();
    ASSERT_NE(files, nullptr) << (run.Boxes.empty() ? "" : run.Boxes.back());
    // The listing goes on after the window opens, so the rows are read only once it is no longer
    // busy.
    ASSERT_TRUE(RunUntil([&] { return !files->Busy(); }));
    ASSERT_EQ(files->GrdArquivos->model()->rowCount(), 2) << files->LblSituacao->text().toStdString();
    // By name alone "grande.bin" would come before "velha", so this order shows that folders go
    // first.
    EXPECT_EQ(files->EntryAt(0).Name, "velha");
    EXPECT_EQ(files->EntryAt(1).Name, "grande.bin");

    // Takes the place of the folder picker and must be set before the click that asks for a
    // folder.
    files->OnChooseFolder = [&] { return std::optional<std::string>(downloads.Path()); };
    files->GrdArquivos->selectRow(1);
    files->BtnBaixar->click();
    ASSERT_TRUE(RunUntil([&] { return !files->Busy(); }));
    EXPECT_EQ(FileContent(downloads.Path() + "/grande.bin"), content);
    // The time as exact as SFTP gives it: whole seconds.
    auto seconds = [](const std::string& APath) {
        // Both times are cut to the second: a server file at 12.7 s and its copy at 12 s compare
        // equal, as the fraction does not travel.
        return std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(APath).time_since_epoch());
    };
    EXPECT_EQ(seconds(downloads.Path() + "/grande.bin"), seconds(Daemon->Root() + "/grande.bin"));

    files->GrdArquivos->selectRow(0);
    files->BtnExcluir->click();
    // Waits for the row to go as well, since not being busy does not by itself say that the list
    // was refreshed.
    ASSERT_TRUE(RunUntil([&] { return !files->Busy() && files->GrdArquivos->model()->rowCount() == 1; }));
    EXPECT_FALSE(std::filesystem::exists(Daemon->Root() + "/velha"));
    // The message after the check is evaluated only when it fails, and then the list has a first
    // element.
    EXPECT_TRUE(run.Boxes.empty()) << run.Boxes.front();
}

}  // namespace
}  // namespace morva::test
