// The program without a window over SFTP, against a real sshd on loopback started by the test
// (tests/fixtures/sftp_daemon.h): uploads, folder jobs with --mirror and --delete, resume from
// an offset, and the server's key refused (unknown or changed) with nothing authenticated.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "app/batch_program.h"
#include "fixtures/loopback.h"
#include "fixtures/payload.h"
#include "fixtures/sftp_daemon.h"
#include "fixtures/temp_file.h"
#include "transfer/resume_records.h"

namespace morva::test {
namespace {

// A file of the account's on the server, as if it had uploaded it.
void PutOnServer(const std::string& APath, const std::string& AContent) {
    WriteFile(APath, AContent);
    for (std::filesystem::path path = APath; path.has_relative_path(); path = path.parent_path()) {
        if (path.string().find("/root/") == std::string::npos) break;
        EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
}

class BatchOverSftp : public ::testing::Test {
protected:
    explicit BatchOverSftp(std::string ASftpOptions = std::string()) : FSftpOptions(std::move(ASftpOptions)) {}

    void SetUp() override {
        if (const std::string missing = TSftpDaemon::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
        Daemon = std::make_unique<TSftpDaemon>(TSftpDaemon::pwPassword, FSftpOptions);
        Config = Home.Path() + "/morva-ftp.conf";
        Site = Daemon->Root() + "/site";
        std::filesystem::create_directory(Site);
        ASSERT_EQ(chown(Site.c_str(), 65534, 65534), 0);
        // The key pinned and the key file: no password, no question.
        WriteConfig("[sftp]\nhost_key=" + Daemon->Fingerprint() + "\nkey_file=" + Daemon->KeyFile() + "\n");
    }

    void WriteConfig(const std::string& AExtra, const std::string& AServerExtra = std::string()) {
        WriteFile(Config, "[server]\nprotocol=sftp\nhost=127.0.0.1\nport=" + std::to_string(Daemon->Port()) +
                              "\nuser=" + TSftpDaemon::User + "\nremote_dir=" + Site + "\ntimeout=10\n" +
                              AServerExtra + "[upload]\nconnections=1\n" + AExtra);
        ASSERT_EQ(chmod(Config.c_str(), 0600), 0);
    }

    TProgramRun Run(const QStringList& AArguments) {
        QProcess program;
        StartProgram(program, Config, Home.Path(), AArguments, QString(), QString(), Variables);
        return FinishProgram(program);
    }

    std::string FSftpOptions;
    std::unique_ptr<TSftpDaemon> Daemon;
    std::map<std::string, std::string> Variables;
    TTempFolder Home;
    TTempFolder Local;
    std::string Config;
    std::string Site;
};

TEST_F(BatchOverSftp, FilesAreSentWithTheSessionInTheLogAndNothingSecretInIt) {
    const std::string a = Local.Path() + "/relatório.pdf";
    const std::string b = Local.Path() + "/b.bin";
    WriteFile(a, Payload(3 * 1024 * 1024 + 17, 1));
    WriteFile(b, Payload(5000, 2));
    for (const char* connections : {"1", "3"}) {
        SCOPED_TRACE(connections);
        WriteConfig(std::string("[sftp]\nhost_key=") + Daemon->Fingerprint() + "\nkey_file=" + Daemon->KeyFile() + "\n");
        Variables["MORVA_FTP_CONNECTIONS"] = connections;
        const TProgramRun run = Run({"--batch", QString::fromStdString(a), QString::fromStdString(b)});
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(FileContent(Site + "/relatório.pdf"), Payload(3 * 1024 * 1024 + 17, 1));
        EXPECT_EQ(FileContent(Site + "/b.bin"), Payload(5000, 2));
        const std::string entries[] = {"Connecting to 127.0.0.1.\n", "Host key " + Daemon->Fingerprint() + " accepted.\n",
                                       "Authenticated with public key.\n", "Opened .b.morva-part.bin for writing.\n",
                                       "2 arquivos transmitidos com sucesso!\n"};
        for (const std::string& entry : entries)
            EXPECT_TRUE(Contains(run.Errors, entry)) << entry << " missing in:\n" << run.Errors;
        // The folder is not told, as the FTP dialogue masks it.
        EXPECT_FALSE(Contains(run.Errors, Site)) << run.Errors;
    }
    EXPECT_EQ(std::string(Daemon->Log()).find("Failed"), std::string::npos);
}

TEST_F(BatchOverSftp, MirrorPublishesThenSendsNothingThenDeletes) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, {{"index.html", "<h1>oi</h1>"}, {"css/", ""}, {"css/site.css", "body{}"}, {"img/a.png", Payload(70000, 3)}});
    const QString folder = QString::fromStdString(site);
    TProgramRun run = Run({"--batch", "--mirror", folder});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(ReadTree(Site), ReadTree(site));
    EXPECT_TRUE(Contains(run.Errors, "3 arquivos enviados")) << run.Errors;

    // Nothing changed: nothing is sent.
    run = Run({"--batch", "--mirror", folder});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "0 arquivos enviados, 3 já estavam atualizados")) << run.Errors;
    EXPECT_FALSE(Contains(run.Errors, "for writing")) << run.Errors;

    // A changed file goes over the old one (under a temporary name first, then renamed onto
    // it); a file only the server has goes with --delete.
    WriteFile(site + "/index.html", "<h1>novo</h1>");
    std::filesystem::last_write_time(site + "/index.html",
                                     std::filesystem::last_write_time(site + "/index.html") + std::chrono::hours(1));
    PutOnServer(Site + "/velho.html", "x");
    // The plan first: printed, nothing changed.
    const TTree before = ReadTree(Site);
    run = Run({"--batch", "--mirror", folder, "--delete", "--dry-run"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(Contains(run.Output, " index.html (")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, " velho.html (")) << run.Output;
    EXPECT_EQ(ReadTree(Site), before);
    run = Run({"--batch", "--mirror", folder, "--delete"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(ReadTree(Site), ReadTree(site));
    EXPECT_TRUE(Contains(run.Errors, "1 arquivo enviado")) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "1 removido")) << run.Errors;
}

// A server without posix-rename: a changed file's old copy is removed before its new one,
// whole under its temporary name, is renamed onto its name, and the log says so.
class BatchOverSftpWithoutPosixRename : public BatchOverSftp {
protected:
    BatchOverSftpWithoutPosixRename() : BatchOverSftp("-P posix-rename") {}
};

TEST_F(BatchOverSftpWithoutPosixRename, AChangedFileIsReplacedAndTheLogSaysHow) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, {{"index.html", "<h1>oi</h1>"}, {"novo.html", "n"}});
    const QString folder = QString::fromStdString(site);
    TProgramRun run = Run({"--batch", "--mirror", folder});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_FALSE(Contains(run.Errors, "posix-rename")) << run.Errors;  // nothing was there to replace
    WriteFile(site + "/index.html", "<h1>novo</h1>");
    std::filesystem::last_write_time(site + "/index.html",
                                     std::filesystem::last_write_time(site + "/index.html") + std::chrono::hours(1));
    run = Run({"--batch", "--mirror", folder});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(ReadTree(Site), ReadTree(site));
    EXPECT_TRUE(Contains(run.Errors, "The server offers no posix-rename: index.html is removed before the rename.\n"))
        << run.Errors;
}

// A recorded upload whose part is on the server goes on from its offset once the part is
// found to match.
TEST_F(BatchOverSftp, ARecordedUploadIsResumedFromItsOffset) {
    const std::string content = Payload(4 << 20, 5);
    const std::size_t offset = 3 << 20;
    const std::string path = Local.Path() + "/grande.bin";
    WriteFile(path, content);
    // A file named on the command line goes under its temporary name first.
    PutOnServer(Site + "/.grande.morva-part.bin", content.substr(0, offset));
    TResumeRecord record;
    record.Server = "127.0.0.1:" + std::to_string(Daemon->Port());
    record.Account = TSftpDaemon::User;
    record.RemotePath = Site + "/.grande.morva-part.bin";
    record.LocalPath = std::filesystem::path(path).lexically_normal().string();
    record.LocalSize = static_cast<std::int64_t>(content.size());
    record.LocalModified = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::filesystem::last_write_time(path).time_since_epoch())
                               .count();
    record.BytesSent = static_cast<std::int64_t>(offset);
    TResumeRecords(Home.Path() + "/state/morva-ftp").Put(record);

    const TProgramRun run = Run({"--batch", QString::fromStdString(path)});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(FileContent(Site + "/grande.bin"), content);
    EXPECT_FALSE(std::filesystem::exists(Site + "/.grande.morva-part.bin"));
    EXPECT_TRUE(Contains(run.Errors, "Retomando o envio de \".grande.morva-part.bin\" a partir de " +
                                         std::to_string(offset) + " bytes.\n"))
        << run.Errors;
    EXPECT_TRUE(Contains(run.Errors,
                         "Opened .grande.morva-part.bin for writing from byte " + std::to_string(offset) + ".\n"))
        << run.Errors;
}

// A key that is not accepted ends the run with 1 before any login: sshd saw no login request.
TEST_F(BatchOverSftp, UnknownOrChangedHostKeyIsRefusedBeforeAnyLogin) {
    WriteFile(Local.Path() + "/a.bin", Payload(1000, 6));
    struct TCase {
        const char* Name;
        std::string Sftp;        // the [sftp] section
        std::string KnownHosts;  // ~/.ssh/known_hosts
        std::string Expected;
    };
    const std::string key = "key_file=" + Daemon->KeyFile() + "\n";
    const TCase cases[] = {
        {"unknown", "[sftp]\n" + key, "",
         "host_key=" + Daemon->Fingerprint() + " na seção [sftp] da configuração ou com MORVA_FTP_HOST_KEY=" +
             Daemon->Fingerprint()},
        {"changed against known_hosts", "[sftp]\n" + key, Daemon->OtherKnownHostsLine(),
         "mudou: ela é " + Daemon->Fingerprint() + ", não a conhecida. A conexão foi recusada antes de qualquer login."},
        {"changed against the pin", "[sftp]\nhost_key=SHA256:" + std::string(43, 'B') + "\n" + key,
         Daemon->KnownHostsLine(), "mudou: ela é " + Daemon->Fingerprint()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteConfig(c.Sftp);
        WriteFile(Home.Path() + "/.ssh/known_hosts", c.KnownHosts);
        const TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
        EXPECT_EQ(run.ExitCode, 1) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, c.Expected)) << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "Authenticated")) << run.Errors;
        EXPECT_FALSE(std::filesystem::exists(Site + "/a.bin"));
        EXPECT_FALSE(std::filesystem::exists(Home.Path() + "/.config/morva-ftp/known_hosts"));
    }
    EXPECT_FALSE(Contains(Daemon->Log(), "userauth-request")) << Daemon->Log();

    // The key in known_hosts: accepted without a pin.
    WriteConfig("[sftp]\n" + key);
    WriteFile(Home.Path() + "/.ssh/known_hosts", Daemon->KnownHostsLine());
    const TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_EQ(FileContent(Site + "/a.bin"), Payload(1000, 6));
}

TEST_F(BatchOverSftp, PasswordLoginAndARefusedLoginSaidPlainly) {
    WriteFile(Local.Path() + "/a.bin", Payload(1000, 7));
    const std::string pin = "[sftp]\nhost_key=" + Daemon->Fingerprint() + "\n";
    WriteConfig(pin, std::string("password=") + TSftpDaemon::Password + "\n");
    TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "Authenticated with password.\n")) << run.Errors;
    EXPECT_FALSE(Contains(run.Errors, TSftpDaemon::Password)) << run.Errors;

    WriteConfig(pin, "password=errada\n");
    run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_EQ(run.ExitCode, 1) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "O servidor de SFTP recusou o login: The server refused the login (tried the password).")) << run.Errors;
    EXPECT_FALSE(Contains(run.Errors, "errada")) << run.Errors;
}

// A key file locked with a passphrase that no keyring holds, and no agent: said, nothing sent.
TEST_F(BatchOverSftp, ALockedKeyWithoutItsPassphraseEndsTheRun) {
    WriteFile(Local.Path() + "/a.bin", Payload(1000, 9));
    WriteConfig("[sftp]\nhost_key=" + Daemon->Fingerprint() + "\nkey_file=" + Daemon->LockedKeyFile() + "\n");
    const TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_EQ(run.ExitCode, 1) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "A chave SSH " + Daemon->LockedKeyFile() +
                                         " tem senha, e ela não está no chaveiro do sistema."))
        << run.Errors;
    EXPECT_FALSE(Contains(run.Errors, "Connecting")) << run.Errors;
    EXPECT_FALSE(std::filesystem::exists(Site + "/a.bin"));
}

// A remote folder the server does not have: the run ends before anything is sent.
TEST_F(BatchOverSftp, AMissingRemoteFolderEndsTheRun) {
    WriteFile(Local.Path() + "/a.bin", Payload(1000, 10));
    Variables["MORVA_FTP_REMOTE_DIR"] = Site + "/naoexiste";
    const TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_EQ(run.ExitCode, 1) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "A pasta remota " + Site + "/naoexiste não existe no servidor.")) << run.Errors;
    EXPECT_FALSE(std::filesystem::exists(Site + "/a.bin"));
    EXPECT_FALSE(std::filesystem::exists(Site + "/naoexiste"));
}

// A server that accepts and never answers: the configured limit ends the run.
TEST_F(BatchOverSftp, ASilentServerEndsTheRunWithinTheTimeLimit) {
    TLoopbackListener silent;
    WriteFile(Local.Path() + "/a.bin", Payload(1000, 8));
    WriteConfig("[sftp]\nkey_file=" + Daemon->KeyFile() + "\n", "timeout=1\n");
    Variables["MORVA_FTP_PORT"] = std::to_string(silent.Port());
    Variables["MORVA_FTP_RETRIES"] = "0";
    const TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_EQ(run.ExitCode, 1) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "Não foi possível se conectar ao servidor de SFTP: Read Timeout")) << run.Errors;
}

}  // namespace
}  // namespace morva::test
