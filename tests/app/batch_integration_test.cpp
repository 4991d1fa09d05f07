// The program without a window (--batch, or no display) against a real FTP daemon: run as a
// subprocess with a sealed environment and its own configuration file, it sends what the
// command line names, logs the masked dialogue and its progress on standard error, and ends
// with 0 only when everything was sent and verified.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/batch_program.h"
#include "fixtures/daemon_sessions.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "transfer/publish_plan.h"
#include "transfer/resume_records.h"

namespace morva::test {
namespace {

// The program with the daemon's account in a configuration file of a temporary home; no
// display, and nothing of the caller's environment that the program reads.
class BatchOnDaemon : public ::testing::Test {
protected:
    explicit BatchOnDaemon(std::vector<std::string> ADaemonOptions = {}, TFtpDaemonServer AServer = dsPureFtpd)
        : Daemon(std::move(ADaemonOptions), "/tmp", "127.0.0.1", AServer) {}

    void SetUp() override {
        Config = Home.Path() + "/morva-ftp.conf";
        WriteConfig("");
    }

    void WriteConfig(const std::string& AExtra) {
        WriteFile(Config, "[server]\nhost=" + Daemon.Host() + "\nport=" + std::to_string(Daemon.Port()) +
                              "\nuser=" + Daemon.User() + "\npassword=" + Daemon.Password() + "\n" + AExtra);
        ASSERT_EQ(chmod(Config.c_str(), 0600), 0);
    }

    void Start(QProcess& AProgram, const QStringList& AArguments, const QString& AWorkingDir = QString(),
               const QString& APlatform = QString()) {
        StartProgram(AProgram, Config, Home.Path(), AArguments, AWorkingDir, APlatform, Variables);
    }

    // Starts the program with its standard error going to ErrorsFile (nobody reads a pipe
    // while the test waits, and a full pipe would stop the program) and waits, at most 10 s,
    // until AUnderWay holds; whether it did.
    bool StartUntil(QProcess& AProgram, const QStringList& AArguments, const std::function<bool()>& AUnderWay) {
        AProgram.setStandardErrorFile(QString::fromStdString(ErrorsFile));
        Start(AProgram, AArguments);
        if (!AProgram.waitForStarted(10000)) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!AUnderWay())
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }
    // The size of a file on the server, 0 when there is none.
    std::uintmax_t SizeOnServer(const std::string& APath) const {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(Daemon.PathOnServer(APath), error);
        return error ? 0 : size;
    }

    TProgramRun Run(const QStringList& AArguments, const QString& AWorkingDir = QString()) {
        QProcess program;
        Start(program, AArguments, AWorkingDir);
        return FinishProgram(program);
    }

    TFtpDaemon Daemon;
    // What a test gives the program's environment besides the sealed one.
    std::map<std::string, std::string> Variables;
    TTempFolder Home;
    TTempFolder Local;
    std::string Config;
    const std::string ErrorsFile = Home.Path() + "/errors.txt";
};

TEST_F(BatchOnDaemon, FilesAreSentWithTheMaskedLogAndTheProgressOnStandardError) {
    WriteFile(Local.Path() + "/relatorio mensal.pdf", Payload(300 * 1024 + 17, 1));
    WriteFile(Local.Path() + "/b.bin", Payload(5000, 2));
    // One session: its lines and the progress line in the order they happened.
    WriteConfig("[upload]\nconnections=1\n");
    // Without a display the program runs without a window, --batch or not.
    for (const bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "--batch" : "no display");
        QStringList arguments{"relatorio mensal.pdf", QString::fromStdString(Local.Path() + "/b.bin")};
        if (batch) arguments.prepend("--batch");
        const TProgramRun run = Run(arguments, QString::fromStdString(Local.Path()));
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/relatorio mensal.pdf") == Payload(300 * 1024 + 17, 1));
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/b.bin") == Payload(5000, 2));
        EXPECT_TRUE(run.Output.empty()) << run.Output;
        for (const char* entry :
             {"->> USER Ok\n", "->> PASS Ok\n", "->> Diretorio Ok\n", "<<- Alteracao de diretorio\n",
              "->> STOR .relatorio mensal.morva-part.pdf\n", "->> RNFR .relatorio mensal.morva-part.pdf\n",
              "->> RNTO relatorio mensal.pdf\n", "Transfer complete\n", "2 arquivos transmitidos com sucesso!\n"})
            EXPECT_TRUE(Contains(run.Errors, entry)) << entry << " missing in:\n" << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, Daemon.Password())) << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "CWD /httpdocs")) << run.Errors;
        // Not a terminal: plain lines, no carriage returns; the last one says all is done.
        EXPECT_FALSE(Contains(run.Errors, "\r")) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, "[####################] 100%  304.9 KiB / 304.9 KiB  ")) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, "  2 de 2 arquivos\n2 arquivos transmitidos")) << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "  2 de 2 arquivos\n[")) << "the last line drawn twice:\n" << run.Errors;
    }
}

// The server as pasted from a browser, with spaces and the port in it, reaches the daemon;
// sftp:// ends the run with what to write before anything is sent.
TEST_F(BatchOnDaemon, APastedServerIsUnderstoodAndSftpIsRefused) {
    WriteFile(Local.Path() + "/a.bin", Payload(5000, 4));
    const std::string host = Daemon.Host().find(':') == std::string::npos ? Daemon.Host() : "[" + Daemon.Host() + "]";
    Variables["MORVA_FTP_PORT"] = "21";
    Variables["MORVA_FTP_HOST"] = " ftp://" + host + ":" + std::to_string(Daemon.Port()) + "/ ";
    TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/a.bin") == Payload(5000, 4));

    Variables["MORVA_FTP_HOST"] = "sftp://" + host;
    WriteFile(Local.Path() + "/b.bin", Payload(10, 5));
    run = Run({"--batch", QString::fromStdString(Local.Path() + "/b.bin")});
    EXPECT_EQ(run.ExitCode, 1) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "Um servidor sftp:// fala SFTP")) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "sem sftp://")) << run.Errors;
    EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/b.bin").has_value());
}

// Exit 1, with the reason on standard error, when not everything arrived.
TEST_F(BatchOnDaemon, FailuresEndWithOne) {
    WriteFile(Local.Path() + "/a.bin", Payload(5000, 3));
    struct Case {
        const char* Name;
        std::string Configuration;  // added to the file's [server] section, or a file of its own
        QStringList Arguments;
        std::string InErrors;
    };
    const std::string a = Local.Path() + "/a.bin";
    const std::string gone = Local.Path() + "/gone.bin";
    const std::vector<Case> cases = {
        {"local file missing",
         "",
         {"--batch", QString::fromStdString(a), QString::fromStdString(gone)},
         "morva-ftp: Falha ao enviar \"" + gone + "\": "},
        {"server refuses",
         "",
         {"--batch", QString::fromStdString(Local.Path() + "/refused.bin")},
         "morva-ftp: Falha ao enviar \""},
        {"no server there",
         "[server]\nhost=127.0.0.1\nport=1\nuser=x\npassword=p\n",
         {QString::fromStdString(a)},
         "morva-ftp: Não foi possível se conectar ao servidor de FTP: "},
        {"no configuration",
         "[upload]\n",
         {QString::fromStdString(a)},
         "morva-ftp: O servidor de FTP não está configurado (falta host)."},
    };
    WriteFile(Local.Path() + "/refused.bin", "x");
    std::filesystem::create_directory(Daemon.PathOnServer("/httpdocs/refused.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Configuration.empty()) {
            WriteConfig("");
        } else {
            WriteFile(Config, c.Configuration);
            chmod(Config.c_str(), 0600);
        }
        const TProgramRun run = Run(c.Arguments);
        EXPECT_EQ(run.ExitCode, 1) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, c.InErrors)) << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "com sucesso")) << run.Errors;
    }
    // The first file of the failed run was sent all the same.
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/a.bin") == Payload(5000, 3));
}

const TTree Site = {
    {"index.html", "<h1>ola</h1>"},
    {".htaccess", "Options -Indexes\n"},
    {"css/", ""},
    {"css/site.css", "body{}"},
    {"img/", ""},
    {"img/logo grande.png", Payload(70000, 4)},
    {"img/vazia/", ""},
    {"docs/", ""},
    {"docs/relatório.txt", "acentuação"},
    {"docs/a/", ""},
    {"docs/a/b/", ""},
    {"docs/a/b/fundo.bin", Payload(5 * 1024 * 1024, 5)},
};

// --mirror twice: everything, then nothing; the server's tree is then the local one.
TEST_F(BatchOnDaemon, MirrorSendsEverythingThenNothing) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, Site);
    const TProgramRun first = Run({"--mirror", "site", "--batch"}, QString::fromStdString(Local.Path()));
    EXPECT_EQ(first.ExitCode, 0) << first.Errors;
    EXPECT_TRUE(
        Contains(first.Errors, "Pasta publicada: 6 arquivos enviados, 0 já estavam atualizados, 0 removidos.\n"))
        << first.Errors;
    EXPECT_TRUE(Contains(first.Errors, "Enviando 1 de 6: ")) << first.Errors;
    EXPECT_TRUE(Contains(first.Errors, "  6 de 6 arquivos\n")) << first.Errors;
    EXPECT_FALSE(Contains(first.Errors, Daemon.Password()));
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), Site);

    const TProgramRun second = Run({"--batch", "--mirror=" + QString::fromStdString(site)});
    EXPECT_EQ(second.ExitCode, 0) << second.Errors;
    EXPECT_TRUE(
        Contains(second.Errors, "Pasta publicada: 0 arquivos enviados, 6 já estavam atualizados, 0 removidos.\n"))
        << second.Errors;
    EXPECT_FALSE(Contains(second.Errors, "->> STOR")) << second.Errors;
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), Site);

    // The configured folder, when none is named.
    WriteFile(site + "/novo.txt", "novo");
    WriteConfig("[publish]\nlocal_dir=" + site + "\n");
    const TProgramRun third = Run({"--mirror"});
    EXPECT_EQ(third.ExitCode, 0) << third.Errors;
    EXPECT_TRUE(Contains(third.Errors, "Pasta publicada: 1 arquivo enviado, 6 já estavam atualizados, 0 removidos.\n"))
        << third.Errors;
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/novo.txt") == std::string("novo"));

    WriteConfig("");
    const TProgramRun none = Run({"--mirror"});
    EXPECT_EQ(none.ExitCode, 1);
    EXPECT_TRUE(Contains(none.Errors, "local_dir")) << none.Errors;
}

// A folder named on the command line goes under the remote directory with its own name.
// A password that neither the environment nor the file gives, with no keyring to hold it
// (no session bus, as in CI): the run ends with 1 naming where to give it, before any
// connection, rather than logging in with an empty password.
TEST_F(BatchOnDaemon, AMissingPasswordWithoutAKeyringIsAnErrorNamingHowToGiveIt) {
    WriteFile(Local.Path() + "/a.bin", Payload(100, 4));
    const std::string account = "[server]\nhost=" + Daemon.Host() + "\nport=" + std::to_string(Daemon.Port()) +
                                "\nuser=" + Daemon.User() + "\n";
    struct Case {
        const char* Name;
        std::string Configuration;
        std::vector<std::string> InErrors;
    };
    const std::vector<Case> cases = {
        {"the account's", account,
         {"morva-ftp: A senha de " + Daemon.User() + "@" + Daemon.Host() + ":" + std::to_string(Daemon.Port()) +
              " não foi informada.",
          "MORVA_FTP_PASSWORD", "password da seção [server]", "morva-ftp --configure"}},
        {"the SOCKS 5 proxy's", account + "password=" + Daemon.Password() + "\n[proxy]\nsocks=socks5://ana@127.0.0.1:9\n",
         {"morva-ftp: A senha de socks5://ana@127.0.0.1:9 não foi informada.", "MORVA_FTP_SOCKS_PASSWORD",
          "socks_password da seção [proxy]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(Config, c.Configuration);
        ASSERT_EQ(chmod(Config.c_str(), 0600), 0);
        const TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
        EXPECT_EQ(run.ExitCode, 1);
        for (const std::string& text : c.InErrors) EXPECT_TRUE(Contains(run.Errors, text)) << text << " in:\n" << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "Connect")) << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "->> ")) << run.Errors;
        EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/a.bin").has_value());
    }
}

TEST_F(BatchOnDaemon, FolderGoesUnderTheRemoteDirectory) {
    WriteTree(Local.Path() + "/site", Site);
    WriteFile(Local.Path() + "/solto.txt", "solto");
    const TProgramRun run = Run({"solto.txt", "site"}, QString::fromStdString(Local.Path()));
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/solto.txt") == std::string("solto"));
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs/site")), Site);
}

// The data connections follow the passive setting, for files and for folders alike.
TEST_F(BatchOnDaemon, PassiveSettingChoosesTheDataConnection) {
    WriteTree(Local.Path() + "/site", Site);
    WriteFile(Local.Path() + "/solto.txt", "solto");
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive=true" : "not set");
        WriteConfig(passive ? "passive=true\n" : "");
        std::filesystem::remove_all(Daemon.PathOnServer("/httpdocs/site"));
        const TProgramRun run = Run({"--batch", "solto.txt", "site"}, QString::fromStdString(Local.Path()));
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs/site")), Site);
        const bool passiveSeen = Contains(run.Errors, "->> PASV\n") || Contains(run.Errors, "->> EPSV\n");
        const bool activeSeen = Contains(run.Errors, "->> PORT ") || Contains(run.Errors, "->> EPRT ");
        EXPECT_EQ(passiveSeen, passive) << run.Errors;
        EXPECT_EQ(activeSeen, !passive) << run.Errors;
    }
}

// How many lines of AText hold APart.
int CountLines(const std::string& AText, const std::string& APart) {
    int count = 0;
    for (std::size_t at = 0; (at = AText.find(APart, at)) != std::string::npos; at += APart.size()) ++count;
    return count;
}

// A server that sends 2 MiB/s per session, so that the files are shared among the sessions.
class BatchOnThrottledDaemon : public BatchOnDaemon {
protected:
    BatchOnThrottledDaemon() : BatchOnDaemon({"-T", "2048"}) {}
};

// Files and a folder's files over three sessions: each file once, all of them whole, the
// further sessions' lines marked; a second run of the folder sends nothing.
TEST_F(BatchOnThrottledDaemon, FilesAndFoldersGoOverTheConfiguredConnections) {
    TTree tree = Site;
    tree.erase("docs/a/b/fundo.bin");
    for (int i = 0; i < 3; ++i) tree["pasta " + std::to_string(i) + "/"] = "";
    for (int i = 0; i < 24; ++i)
        tree["pasta " + std::to_string(i % 3) + "/arquivo " + std::to_string(i) + ".bin"] =
            Payload(60000 + static_cast<std::size_t>(i) * 911, static_cast<std::uint32_t>(40 + i));
    WriteTree(Local.Path() + "/site", tree);
    WriteFile(Local.Path() + "/solto 1.bin", Payload(150000, 6));
    WriteFile(Local.Path() + "/solto 2.bin", Payload(150001, 7));
    WriteFile(Local.Path() + "/solto 3.bin", Payload(150002, 8));
    WriteConfig("[upload]\nconnections=3\n");
    const TProgramRun first =
        Run({"--batch", "solto 1.bin", "solto 2.bin", "solto 3.bin", "site"}, QString::fromStdString(Local.Path()));
    EXPECT_EQ(first.ExitCode, 0) << first.Errors;
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/solto " + std::to_string(i) + ".bin") ==
                    Payload(150000 + static_cast<std::size_t>(i) - 1, static_cast<std::uint32_t>(5 + i)));
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs/site")), tree);
    EXPECT_TRUE(
        Contains(first.Errors, "Pasta publicada: 29 arquivos enviados, 0 já estavam atualizados, 0 removidos.\n"))
        << first.Errors;
    EXPECT_TRUE(Contains(first.Errors, "  29 de 29 arquivos\n")) << first.Errors;
    // Each file stored once, under its temporary name, by one of the sessions.
    for (const auto& [path, content] : tree) {
        if (path.back() == '/') continue;
        const std::filesystem::path file(path);
        const std::string folder = file.parent_path().empty() ? std::string() : file.parent_path().string() + "/";
        const std::string store = "->> STOR site/" + folder + PublishTempName(file.filename().string()) + "\n";
        EXPECT_EQ(CountLines(first.Errors, store), 1) << path;
    }
    EXPECT_TRUE(Contains(first.Errors, "[2] ->> STOR ") || Contains(first.Errors, "[3] ->> STOR ")) << first.Errors;
    EXPECT_FALSE(Contains(first.Errors, Daemon.Password()));

    const TProgramRun second = Run({"--batch", "site"}, QString::fromStdString(Local.Path()));
    EXPECT_EQ(second.ExitCode, 0) << second.Errors;
    EXPECT_TRUE(
        Contains(second.Errors, "Pasta publicada: 0 arquivos enviados, 29 já estavam atualizados, 0 removidos.\n"))
        << second.Errors;
    EXPECT_FALSE(Contains(second.Errors, "->> STOR")) << second.Errors;
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs/site")), tree);
}

// --dry-run prints the plan on standard output and changes nothing; --delete then removes
// what is on the server only, without a question.
TEST_F(BatchOnDaemon, DryRunPrintsThePlanAndDeleteRemoves) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, Site);
    ASSERT_EQ(Run({"--mirror", QString::fromStdString(site)}).ExitCode, 0);
    WriteFile(site + "/css/site.css", "body{color:red}");
    Daemon.PutFileOnServer("/httpdocs/velho.html", "velho");
    const TTree before = ReadTree(Daemon.PathOnServer("/httpdocs"));

    const TProgramRun plan = Run({"--mirror", QString::fromStdString(site), "--delete", "--dry-run"});
    EXPECT_EQ(plan.ExitCode, 0) << plan.Errors;
    for (const char* line : {"enviar css/site.css (tamanho diferente)\n", "manter index.html (igual)\n",
                             "manter .htaccess (igual)\n", "apagar velho.html (não existe localmente)\n"})
        EXPECT_TRUE(Contains(plan.Output, line)) << line << " missing in:\n" << plan.Output;
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), before);
    EXPECT_FALSE(Contains(plan.Errors, "->> STOR")) << plan.Errors;

    const TProgramRun mirror = Run({"--mirror", QString::fromStdString(site), "--delete"});
    EXPECT_EQ(mirror.ExitCode, 0) << mirror.Errors;
    EXPECT_TRUE(Contains(mirror.Errors, "Pasta publicada: 1 arquivo enviado, 5 já estavam atualizados, 1 removido.\n"))
        << mirror.Errors;
    TTree expected = Site;
    expected["css/site.css"] = "body{color:red}";
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), expected);
}

// The patterns in a run: [publish] protect and the folder's .morvaignore. The dry run shows
// what they leave alone only with --verbose, and never as a deletion; the run then keeps
// what they name on the server and never sends the .morvaignore.
TEST_F(BatchOnDaemon, ADryRunShowsWhatThePatternsLeaveAloneOnlyWhenVerboseAndDeleteKeepsIt) {
    WriteConfig("[publish]\nprotect=\".well-known/, uploads/\"\n");
    const std::string site = Local.Path() + "/site";
    WriteTree(site, {{".morvaignore", "*.log\n"}, {"index.html", "<html>novo</html>"}, {"debug.log", "log"}});
    for (const char* folder : {"/httpdocs/.well-known", "/httpdocs/uploads"}) {
        const std::string path = Daemon.PathOnServer(folder);
        std::filesystem::create_directory(path);
        struct stat account {};
        ASSERT_EQ(stat(Daemon.PathOnServer("/httpdocs").c_str(), &account), 0);
        ASSERT_EQ(chown(path.c_str(), account.st_uid, account.st_gid), 0);
    }
    Daemon.PutFileOnServer("/httpdocs/.well-known/token", "desafio");
    Daemon.PutFileOnServer("/httpdocs/uploads/foto.jpg", "foto");
    Daemon.PutFileOnServer("/httpdocs/antigo.log", "registro");
    Daemon.PutFileOnServer("/httpdocs/velho.html", "velho");
    const TTree before = ReadTree(Daemon.PathOnServer("/httpdocs"));
    const QString siteArgument = QString::fromStdString(site);
    const std::vector<std::string> planned = {"enviar index.html (novo)\n", "apagar velho.html (não existe localmente)\n"};
    const std::vector<std::string> leftAlone = {
        "ignorar .morvaignore (padrão \"/.morvaignore\")\n",
        "ignorar debug.log (padrão \"*.log\" de .morvaignore)\n",
        "ignorar antigo.log (só no servidor; padrão \"*.log\" de .morvaignore)\n",
        "proteger .well-known/ (só no servidor; padrão \".well-known/\")\n",
        "proteger uploads/ (só no servidor; padrão \"uploads/\")\n",
    };
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "not verbose");
        QStringList arguments = {"--mirror", siteArgument, "--delete", "--dry-run"};
        if (verbose) arguments << "--verbose";
        const TProgramRun plan = Run(arguments);
        EXPECT_EQ(plan.ExitCode, 0) << plan.Errors;
        for (const std::string& line : planned) EXPECT_TRUE(Contains(plan.Output, line)) << line << plan.Output;
        for (const std::string& line : leftAlone) EXPECT_EQ(Contains(plan.Output, line), verbose) << line << plan.Output;
        // never as a deletion, verbose or not
        for (const char* name : {"well-known", "uploads", "antigo.log", "debug.log", ".morvaignore"})
            EXPECT_FALSE(Contains(plan.Output, std::string("apagar ") + name)) << plan.Output;
        EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), before);
    }

    const TProgramRun run = Run({"--mirror", siteArgument, "--delete"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "Pasta publicada: 1 arquivo enviado, 0 já estavam atualizados, 1 removido.\n"))
        << run.Errors;
    EXPECT_FALSE(Contains(run.Errors, "ignorar ")) << run.Errors;
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")),
              (TTree{{".well-known/", ""},
                     {".well-known/token", "desafio"},
                     {"uploads/", ""},
                     {"uploads/foto.jpg", "foto"},
                     {"antigo.log", "registro"},
                     {"index.html", "<html>novo</html>"}}));
}

// A recorded upload whose part is on the server goes on from it once the part is found to
// match, and the output says how it was checked; a part altered in its middle is sent over.
TEST_F(BatchOnDaemon, ARecordedUploadIsResumedAndTheOutputSaysHowThePartWasChecked) {
    const std::string content = Payload(4 << 20, 5);
    const std::size_t offset = 3 << 20;
    const std::string path = Local.Path() + "/grande.bin";
    WriteConfig("[upload]\nconnections=1\n");
    for (const bool altered : {false, true}) {
        SCOPED_TRACE(altered ? "altered" : "unchanged");
        WriteFile(path, content);
        std::string part = content.substr(0, offset);
        if (altered) part[offset / 2] = static_cast<char>(~part[offset / 2]);
        // Left under its temporary name, where the file goes up before it takes its name.
        Daemon.PutFileOnServer("/httpdocs/.grande.morva-part.bin", part);
        TResumeRecord record;
        record.Server = Daemon.Host() + ":" + std::to_string(Daemon.Port());
        record.Account = Daemon.User();
        record.RemotePath = "/httpdocs/.grande.morva-part.bin";
        record.LocalPath = std::filesystem::path(path).lexically_normal().string();
        record.LocalSize = static_cast<std::int64_t>(content.size());
        record.LocalModified = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::filesystem::last_write_time(path).time_since_epoch())
                                   .count();
        record.BytesSent = static_cast<std::int64_t>(offset);
        TResumeRecords(Home.Path() + "/state/morva-ftp").Put(record);

        const TProgramRun run = Run({"--batch", QString::fromStdString(path)});
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/grande.bin") == content);
        EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/.grande.morva-part.bin"));
        const std::string checked =
            "A parte de \".grande.morva-part.bin\" no servidor confere (9 amostras de 64 KiB).\n";
        const std::string resumed =
            "Retomando o envio de \".grande.morva-part.bin\" a partir de " + std::to_string(offset) + " bytes.\n";
        const std::string refused = "A parte de \".grande.morva-part.bin\" que já está no servidor difere do arquivo "
                                    "local; o arquivo será enviado inteiro.\n";
        EXPECT_EQ(Contains(run.Errors, checked), !altered) << run.Errors;
        EXPECT_EQ(Contains(run.Errors, resumed), !altered) << run.Errors;
        EXPECT_EQ(Contains(run.Errors, refused), altered) << run.Errors;
    }
}

// A remote_dir that the server does not have: every job ends with 1 naming the folder and the
// server's reason, before anything is sent, planned or deleted (the login folder included).
TEST_F(BatchOnDaemon, AMissingRemoteFolderEndsEveryJobBeforeAnythingHappens) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, Site);
    const std::string a = Local.Path() + "/a.bin";
    WriteFile(a, Payload(3000, 8));
    Daemon.PutFileOnServer("/keep.html", "fica");
    Daemon.PutFileOnServer("/httpdocs/keep.html", "fica");
    WriteConfig("remote_dir=/naoexiste\n");
    const TTree before = ReadTree(Daemon.Root());
    const QString siteArgument = QString::fromStdString(site);
    const std::vector<std::pair<const char*, QStringList>> cases = {
        {"files", {"--batch", QString::fromStdString(a), siteArgument + "/index.html"}},
        {"folder", {"--batch", siteArgument}},
        {"mirror with --delete", {"--batch", "--mirror", siteArgument, "--delete"}},
        {"dry run", {"--batch", "--mirror", siteArgument, "--delete", "--dry-run"}},
    };
    for (const auto& [name, arguments] : cases) {
        SCOPED_TRACE(name);
        const TProgramRun run = Run(arguments);
        EXPECT_EQ(run.ExitCode, 1) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, "morva-ftp: A pasta remota /naoexiste não existe no servidor (550 "))
            << run.Errors;
        EXPECT_EQ(run.Output, "") << "a plan was printed";
        for (const char* command : {"->> PASV", "->> PORT", "->> STOR", "->> MKD", "->> DELE", "->> RMD", "->> MLSD",
                                    "->> LIST", "->> RNFR"})
            EXPECT_FALSE(Contains(run.Errors, command)) << command << " sent:\n" << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "com sucesso")) << run.Errors;
        EXPECT_EQ(ReadTree(Daemon.Root()), before);
    }
}

// Three files, the second of which cannot be read: the first and the third arrive, the
// second is named with the reason, and the run ends with 1. On one session and on two.
TEST_F(BatchOnDaemon, AFileThatCannotBeReadFailsAloneAndTheOthersArrive) {
    const std::string a = Local.Path() + "/a.bin";
    const std::string gone = Local.Path() + "/gone.bin";
    const std::string c = Local.Path() + "/c.bin";
    WriteFile(a, Payload(4000, 9));
    WriteFile(c, Payload(6000, 10));
    for (const int connections : {1, 2}) {
        SCOPED_TRACE(connections);
        std::filesystem::remove(Daemon.PathOnServer("/httpdocs/a.bin"));
        std::filesystem::remove(Daemon.PathOnServer("/httpdocs/c.bin"));
        WriteConfig("[upload]\nconnections=" + std::to_string(connections) + "\n");
        const TProgramRun run =
            Run({"--batch", QString::fromStdString(a), QString::fromStdString(gone), QString::fromStdString(c)});
        EXPECT_EQ(run.ExitCode, 1) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, "morva-ftp: Falha ao enviar \"" + gone + "\": Cannot open file")) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, "morva-ftp: Arquivos transmitidos: 2 de 3.\n")) << run.Errors;
        EXPECT_FALSE(Contains(run.Errors, "Nova tentativa")) << run.Errors;
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/a.bin") == Payload(4000, 9));
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/c.bin") == Payload(6000, 10));
    }
}

// A folder job one of whose files the server refuses for good. Renamed at the end (the
// default), the server's files stay as they were, the run says so and keeps what it sent for
// the next run, which, once the file can go, sends only it and renames all at its end;
// rename_at_end=false puts the others under their names as they arrive.
TEST_F(BatchOnDaemon, AFolderJobThatStopsBeforeItsRenamesLeavesTheServerAsItWas) {
    WriteFile(Local.Path() + "/site/index.html", "<h1>novo</h1>");
    WriteFile(Local.Path() + "/site/css/site.css", "body{}");
    WriteFile(Local.Path() + "/site/recusado.txt", "recusado");
    const std::string site = Daemon.PathOnServer("/httpdocs/site");
    struct stat account {};
    ASSERT_EQ(stat(Daemon.PathOnServer("/httpdocs").c_str(), &account), 0);
    for (const bool atEnd : {true, false}) {
        SCOPED_TRACE(atEnd ? "rename_at_end=true" : "rename_at_end=false");
        std::filesystem::remove_all(site);
        ASSERT_TRUE(std::filesystem::create_directory(site));
        ASSERT_EQ(chown(site.c_str(), account.st_uid, account.st_gid), 0);
        Daemon.PutFileOnServer("/httpdocs/site/index.html", "<h1>velho</h1>");
        // Where the temporary file of recusado.txt must go: a folder, so the server refuses it.
        const std::string blocker = site + "/" + PublishTempName("recusado.txt");
        ASSERT_TRUE(std::filesystem::create_directory(blocker));
        WriteConfig(std::string("[upload]\nconnections=1\n[publish]\nrename_at_end=") + (atEnd ? "true" : "false") +
                    "\n");
        const TProgramRun first = Run({"--batch", "site"}, QString::fromStdString(Local.Path()));
        EXPECT_EQ(first.ExitCode, 1) << first.Errors;
        EXPECT_TRUE(Contains(first.Errors, "\"recusado.txt\"")) << first.Errors;
        EXPECT_EQ(Contains(first.Errors, "Os arquivos que já estavam no servidor continuam como estavam. Os 2 arquivos "
                                         "já enviados aguardam lá com nomes temporários; a próxima publicação vai "
                                         "aproveitá-los.\n"),
                  atEnd)
            << first.Errors;
        EXPECT_EQ(CountLines(first.Errors, "->> RNFR "), atEnd ? 0 : 2) << first.Errors;
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/site/index.html") == (atEnd ? "<h1>velho</h1>" : "<h1>novo</h1>"));
        EXPECT_EQ(Daemon.FileOnServer("/httpdocs/site/css/site.css").has_value(), !atEnd);

        std::filesystem::remove(blocker);
        const TProgramRun next = Run({"--batch", "site"}, QString::fromStdString(Local.Path()));
        EXPECT_EQ(next.ExitCode, 0) << next.Errors;
        EXPECT_EQ(ReadTree(site), ReadTree(Local.Path() + "/site"));
        // The kept files are checked and not sent again.
        EXPECT_EQ(CountLines(next.Errors, "->> STOR "), 1) << next.Errors;
        EXPECT_EQ(CountLines(next.Errors, "->> RNFR "), atEnd ? 3 : 1) << next.Errors;
        EXPECT_EQ(Contains(next.Errors, "Os 3 arquivos enviados estão no servidor; agora eles recebem os seus nomes.\n"),
                  atEnd)
            << next.Errors;
    }
}

// With a display (here Qt's offscreen one) and without --batch, --mirror runs in the window
// as soon as it shows; SIGTERM then closes it.
TEST_F(BatchOnDaemon, WindowMirrorsFromTheCommandLine) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, Site);
    QProcess program;
    Start(program, {"--mirror", QString::fromStdString(site)}, QString(), "offscreen");
    ASSERT_TRUE(program.waitForStarted(10000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadTree(Daemon.PathOnServer("/httpdocs")) != Site && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), Site);
    EXPECT_EQ(program.state(), QProcess::Running) << "the window ended before its box";
    kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // The window shows the log in its list, not on standard error.
    EXPECT_FALSE(Contains(program.readAllStandardError().toStdString(), "->> STOR"));
}

// Transfers slowed to 512 KiB/s, so that a signal comes mid-file.
class BatchOnSlowDaemon : public BatchOnDaemon {
protected:
    BatchOnSlowDaemon() : BatchOnDaemon({"-T", "512"}) {}
};

// SIGINT, SIGTERM and SIGHUP end the run at once, with 1, and nothing is called a success;
// the file under way is aborted and its temporary part deleted from the server.
TEST_F(BatchOnSlowDaemon, SignalsEndTheRunWithOne) {
    WriteFile(Local.Path() + "/site/grande.bin", Payload(8 * 1024 * 1024, 7));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        QProcess program;
        // To a file: nobody reads the pipe while the test waits, and a full pipe would stop
        // the program.
        const std::string errorsFile = Home.Path() + "/errors.txt";
        program.setStandardErrorFile(QString::fromStdString(errorsFile));
        Start(program, {"--batch", "--mirror", QString::fromStdString(Local.Path() + "/site")});
        ASSERT_TRUE(program.waitForStarted(10000));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto sent = [&] {
            std::error_code error;
            const std::uintmax_t size =
                std::filesystem::file_size(Daemon.PathOnServer("/httpdocs/" + PublishTempName("grande.bin")), error);
            return error ? 0 : size;
        };
        while (sent() < 100000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload did not start:\n"
                                                              << FileContent(errorsFile);
        const auto signalled = std::chrono::steady_clock::now();
        kill(static_cast<pid_t>(program.processId()), signal);
        ASSERT_TRUE(program.waitForFinished(10000));
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3)) << "the file went on";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 1);
        const std::string errors = FileContent(errorsFile);
        EXPECT_TRUE(Contains(errors, "morva-ftp: Interrompido.\n")) << errors;
        EXPECT_FALSE(Contains(errors, "Pasta publicada")) << errors;
        EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/grande.bin"));
        EXPECT_FALSE(std::filesystem::exists(Daemon.PathOnServer("/httpdocs/" + PublishTempName("grande.bin"))))
            << "the part was left on the server:\n"
            << errors;
        EXPECT_TRUE(Contains(errors, "->> ABOR")) << errors;
    }
}

// On a terminal the progress line is redrawn in place about ten times a second while the
// files go, also while the system's buffers hold their bytes and no count comes (a file of
// 1.5 MiB is in them at once, and the server takes three seconds to read it): on one
// session, and with the window's pump waiting for a further one.
TEST_F(BatchOnSlowDaemon, OnATerminalTheProgressLineKeepsItsPace) {
    WriteFile(Local.Path() + "/grande.bin", Payload(1536 * 1024, 3));
    WriteFile(Local.Path() + "/pequeno.bin", Payload(1000, 4));
    struct Case {
        int Connections;
        QStringList Files;
    };
    for (const Case& c : {Case{1, {"grande.bin"}}, Case{2, {"pequeno.bin", "grande.bin"}}}) {
        SCOPED_TRACE(c.Connections);
        WriteConfig("[upload]\nconnections=" + std::to_string(c.Connections) + "\n");
        QStringList arguments{"--batch"};
        for (const QString& file : c.Files) arguments << QString::fromStdString(Local.Path()) + "/" + file;
        const TTerminalRun run = RunOnTerminal(Config, Home.Path(), arguments);
        EXPECT_EQ(run.ExitCode, 0) << run.Text;
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/grande.bin") == Payload(1536 * 1024, 3));
        const std::string files = std::to_string(c.Files.size());
        EXPECT_TRUE(Contains(run.Text, "  " + files + " de " + files + " arquivo")) << run.Text;
        ASSERT_GE(run.Redraws.size(), 10u) << run.Text;
        std::int64_t longest = 0;
        for (std::size_t i = 1; i < run.Redraws.size(); ++i)
            longest = std::max(longest, run.Redraws[i] - run.Redraws[i - 1]);
        // A hang guard, not a speed target: the pace is ten times a second.
        EXPECT_LT(longest, 1500) << "the progress line stood still for " << longest << " ms";
    }
}

// A file named on the command line goes up under its temporary name: re-sent over a good
// copy, a signal or a dropped connection leaves that copy as it was. With temporary names
// off it goes under its name, and the output says that the copy there is now cut short.
TEST_F(BatchOnSlowDaemon, AFileCutShortLeavesTheGoodCopy) {
    const std::string file = Local.Path() + "/site.zip";
    WriteFile(file, Payload(2 << 20, 13));
    const std::string good = Payload(2 << 20, 14);
    struct Case {
        const char* Name;
        bool Signal;  // else the session is killed
        bool TempNames;
    };
    for (const Case& c : {Case{"signal", true, true}, Case{"dropped connection", false, true},
                          Case{"signal, temporary names off", true, false},
                          Case{"dropped connection, temporary names off", false, false}}) {
        SCOPED_TRACE(c.Name);
        Daemon.PutFileOnServer("/httpdocs/site.zip", good);
        std::filesystem::remove(Daemon.PathOnServer("/httpdocs/.site.morva-part.zip"));
        WriteConfig(std::string("[upload]\nconnections=1\nretries=0\nresume=off\n[publish]\ntemp_names=") +
                    (c.TempNames ? "on" : "off") + "\n");
        const std::string stored = c.TempNames ? "/httpdocs/.site.morva-part.zip" : "/httpdocs/site.zip";
        QProcess program;
        // Under way: the server holds part of the new version (a good copy stored over is
        // first cut back to nothing).
        ASSERT_TRUE(StartUntil(program, {"--batch", QString::fromStdString(file)}, [&] {
            return SizeOnServer(stored) >= 100000 && SizeOnServer(stored) < (2u << 20);
        })) << "the upload did not start:\n" << FileContent(ErrorsFile);
        if (c.Signal)
            kill(static_cast<pid_t>(program.processId()), SIGINT);
        else
            for (pid_t pid : SessionProcesses(Daemon)) kill(pid, SIGKILL);
        ASSERT_TRUE(program.waitForFinished(20000));
        const std::string errors = FileContent(ErrorsFile);
        EXPECT_EQ(program.exitCode(), 1) << errors;
        const std::string incomplete = "O servidor ficou com uma cópia incompleta de \"site.zip\"; envie o arquivo de novo.";
        EXPECT_EQ(Contains(errors, incomplete), !c.TempNames) << errors;
        EXPECT_EQ(Daemon.FileOnServer("/httpdocs/site.zip") == good, c.TempNames)
            << "the good copy on the server was changed";
        EXPECT_FALSE(Contains(errors, "RNTO site.zip")) << errors;
    }
}

// The server's session process killed in the middle of a file: the run logs the retry in one
// line, connects again after a second, goes on from the part and ends with 0.
TEST_F(BatchOnSlowDaemon, AKilledSessionIsRetriedAndTheFileArrives) {
    const std::string file = Local.Path() + "/grande.bin";
    WriteFile(file, Payload(1 << 20, 12));
    QProcess program;
    ASSERT_TRUE(StartUntil(program, {"--batch", QString::fromStdString(file)},
                           [&] { return SizeOnServer("/httpdocs/.grande.morva-part.bin") >= 200000; }))
        << "the upload did not start:\n" << FileContent(ErrorsFile);
    for (pid_t pid : SessionProcesses(Daemon)) kill(pid, SIGKILL);
    ASSERT_TRUE(program.waitForFinished(20000));
    const std::string errors = FileContent(ErrorsFile);
    EXPECT_EQ(program.exitCode(), 0) << errors;
    EXPECT_TRUE(Contains(errors, "\nNova tentativa (1 de 3) de \"grande.bin\" em 1 s: ")) << errors;
    EXPECT_TRUE(Contains(errors, "Retomando o envio de \".grande.morva-part.bin\" a partir de ")) << errors;
    EXPECT_TRUE(Contains(errors, "Arquivo transmitido com sucesso!")) << errors;
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/grande.bin") == Payload(1 << 20, 12));
}

TEST_F(BatchOnDaemon, UsageErrorsEndWithTwoAndSendNothing) {
    WriteFile(Local.Path() + "/a.bin", "a");
    const QString a = QString::fromStdString(Local.Path() + "/a.bin");
    for (const QStringList& arguments : std::vector<QStringList>{{"--batch"},
                                                                 {},
                                                                 {"--batch", "--bogus", a},
                                                                 {"--batch", "--delete", a},
                                                                 {"--mirror", a, a},
                                                                 {"--dry-run", a},
                                                                 {"--batch", "--checksum", a},
                                                                 {"--batch", "--watch", a}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TProgramRun run = Run(arguments);
        EXPECT_EQ(run.ExitCode, 2) << run.Errors;
        EXPECT_TRUE(Contains(run.Errors, "morva-ftp: ")) << run.Errors;
    }
    EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/a.bin"));
}

// ProFTPD with mod_digest: it gives the digest of a whole file.
class BatchOnProftpd : public BatchOnDaemon {
protected:
    BatchOnProftpd() : BatchOnDaemon({}, dsProftpd) {}
};

const TTree SmallSite = {
    {"index.html", "<h1>ola</h1>"},
    {"css/", ""},
    {"css/site.css", "body{color:blue}"},
    {"img/", ""},
    {"img/logo.png", Payload(70000, 6)},
};

// A file changed on the server with its size and time kept is seen and sent again only with
// --checksum; --dry-run shows the plan that decides it; with verify=hash each upload is
// checked by its digest.
TEST_F(BatchOnProftpd, ChecksumRepairsAChangeOfTheSameSizeAndTime) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, SmallSite);
    const TProgramRun first = Run({"--mirror", QString::fromStdString(site)});
    ASSERT_EQ(first.ExitCode, 0) << first.Errors << Daemon.DaemonOutput();
    const std::string css = Daemon.PathOnServer("/httpdocs/css/site.css");
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(css);
    WriteFile(css, "body{color:red}}");
    ASSERT_EQ(std::filesystem::file_size(css), SmallSite.at("css/site.css").size());
    std::filesystem::last_write_time(css, time);
    const TTree changed = ReadTree(Daemon.PathOnServer("/httpdocs"));

    const TProgramRun plain = Run({"--mirror", QString::fromStdString(site), "--dry-run"});
    EXPECT_EQ(plain.ExitCode, 0) << plain.Errors;
    EXPECT_TRUE(Contains(plain.Output, "manter css/site.css (igual)\n")) << plain.Output;
    EXPECT_FALSE(Contains(plain.Errors, "->> HASH")) << plain.Errors;

    const TProgramRun plan = Run({"--mirror", QString::fromStdString(site), "--checksum", "--dry-run"});
    EXPECT_EQ(plan.ExitCode, 0) << plan.Errors;
    for (const char* line : {"enviar css/site.css (conteúdo diferente)\n", "manter index.html (mesmo conteúdo)\n",
                             "manter img/logo.png (mesmo conteúdo)\n"})
        EXPECT_TRUE(Contains(plan.Output, line)) << line << " missing in:\n" << plan.Output;
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), changed);

    WriteConfig("[upload]\nverify=hash\n");
    const TProgramRun repair = Run({"--mirror", QString::fromStdString(site), "--checksum"});
    EXPECT_EQ(repair.ExitCode, 0) << repair.Errors;
    EXPECT_TRUE(Contains(repair.Errors, "Pasta publicada: 1 arquivo enviado, 2 já estavam atualizados")) << repair.Errors;
    EXPECT_TRUE(Contains(repair.Errors, "->> HASH ")) << repair.Errors;
    EXPECT_FALSE(Contains(repair.Errors, "->> SIZE ")) << repair.Errors;
    EXPECT_FALSE(Contains(repair.Errors, "não oferece o hash")) << repair.Errors;
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), SmallSite);
}

// pure-ftpd gives no digest: --checksum leaves the size and time to decide, and verify=hash
// the size, each said once.
TEST_F(BatchOnDaemon, WithoutDigestsChecksumAndHashVerificationSaySoOnce) {
    const std::string site = Local.Path() + "/site";
    WriteTree(site, SmallSite);
    WriteConfig("[upload]\nverify=hash\n");
    const TProgramRun first = Run({"--mirror", QString::fromStdString(site), "--checksum"});
    EXPECT_EQ(first.ExitCode, 0) << first.Errors;
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), SmallSite);
    const auto count = [](const std::string& AText, const std::string& ALine) {
        int found = 0;
        for (std::size_t at = AText.find(ALine); at != std::string::npos; at = AText.find(ALine, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count(first.Errors, "O servidor não oferece o hash dos arquivos; os envios são conferidos pelo tamanho."), 1)
        << first.Errors;
    EXPECT_EQ(count(first.Errors, "->> SIZE "), 3) << first.Errors;

    const TProgramRun plan = Run({"--mirror", QString::fromStdString(site), "--checksum", "--dry-run"});
    EXPECT_EQ(plan.ExitCode, 0) << plan.Errors;
    EXPECT_TRUE(Contains(plan.Output, "manter css/site.css (igual)\n")) << plan.Output;
    EXPECT_EQ(count(plan.Errors, "O servidor não oferece o hash dos arquivos; só o tamanho e a data foram comparados."), 1)
        << plan.Errors;
}

}  // namespace
}  // namespace morva::test

namespace morva::test {
namespace {

// A server that takes the login and then never answers: the run ends at the configured
// limit with 1 and says it timed out, instead of waiting as long as the server is silent.
TEST_F(BatchOnDaemon, ASilentServerEndsTheRunAtTheTimeLimit) {
    Steps script = Session();
    script.pop_back();  // the reply to CWD /httpdocs
    script.push_back(Peer::Pause(10000));
    Peer peer(script, 12000);
    WriteFile(Config, "[server]\nhost=127.0.0.1\nport=" + std::to_string(peer.Port()) +
                          "\nuser=morvauser\npassword=secret\n[upload]\nconnections=1\n");
    ASSERT_EQ(chmod(Config.c_str(), 0600), 0);
    WriteFile(Local.Path() + "/a.bin", Payload(5000, 4));
    Variables["MORVA_FTP_TIMEOUT"] = "1";
    const auto start = std::chrono::steady_clock::now();
    const TProgramRun run = Run({"--batch", QString::fromStdString(Local.Path() + "/a.bin")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << run.Errors;
    EXPECT_EQ(run.ExitCode, 1) << run.Errors;
    EXPECT_TRUE(Contains(run.Errors, "Read Timeout")) << run.Errors;
    EXPECT_FALSE(Contains(run.Errors, "com sucesso")) << run.Errors;
}

}  // namespace
}  // namespace morva::test

