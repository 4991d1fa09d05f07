// --watch without a window against a real FTP daemon: the program mirrors a site folder, then
// sends each change as it is saved (editors' saves, tools' writes, renames, new folders,
// deletions with --delete), and a signal ends it with 0 and nothing half-sent on the server.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QProcess>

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
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "transfer/folder_watcher.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

int Occurrences(const std::string& AText, const std::string& APart) {
    int count = 0;
    for (std::size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
    return count;
}

// What the server should hold of a local tree: all but the scratch files.
TTree Published(const TTree& ALocal) {
    TTree tree;
    for (const auto& [path, content] : ALocal) {
        const bool folder = path.back() == '/';
        const std::string name = fs::path(folder ? path.substr(0, path.size() - 1) : path).filename().string();
        if (folder || !WatchScratchName(name)) tree[path] = content;
    }
    return tree;
}

class WatchOnDaemon : public ::testing::Test {
protected:
    explicit WatchOnDaemon(std::vector<std::string> ADaemonOptions = {}) : Daemon(std::move(ADaemonOptions)) {}

    void SetUp() override {
        Config = Home.Path() + "/morva-ftp.conf";
        WriteFile(Config, "[server]\nhost=" + Daemon.Host() + "\nport=" + std::to_string(Daemon.Port()) +
                              "\nuser=" + Daemon.User() + "\npassword=" + Daemon.Password() + "\n");
        ASSERT_EQ(chmod(Config.c_str(), 0600), 0);
        Site = Local.Path() + "/site";
        WriteTree(Site, {{"index.html", "<p>início</p>"}, {"css/site.css", "p{color:red}"}, {"img/", ""}});
        ErrorsFile = Home.Path() + "/errors.txt";
    }

    void TearDown() override {
        if (Program.state() != QProcess::NotRunning) {
            Program.kill();
            Program.waitForFinished();
        }
    }

    // Starts the watch and waits until the mirror is done and the watch begins.
    void StartWatch(const QStringList& AExtra = {}, std::map<std::string, std::string> AVariables = {}) {
        Program.setStandardErrorFile(QString::fromStdString(ErrorsFile));
        AVariables.emplace("MORVA_FTP_WATCH_SETTLE_MS", "100");
        StartProgram(Program, Config, Home.Path(),
                     QStringList{"--batch", "--watch", "--mirror", QString::fromStdString(Site)} + AExtra, QString(),
                     QString(), AVariables);
        ASSERT_TRUE(Program.waitForStarted(10000));
        ASSERT_TRUE(WaitFor([&] { return Contains(Errors(), "Observando \"" + Site + "\""); })) << Errors();
    }

    std::string Errors() const { return FileContent(ErrorsFile); }
    TTree Server() const { return ReadTree(Daemon.PathOnServer("/httpdocs")); }

    // Waits at most 10 s (a hang guard) for ACondition.
    static bool WaitFor(const std::function<bool()>& ACondition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ACondition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The signal, and the run's end within a hang guard: its exit code.
    int Terminate(int ASignal = SIGTERM) {
        kill(static_cast<pid_t>(Program.processId()), ASignal);
        if (!Program.waitForFinished(10000)) {
            ADD_FAILURE() << "the watch did not end";
            return -1;
        }
        return Program.exitStatus() == QProcess::NormalExit ? Program.exitCode() : -1;
    }

    void Write(const std::string& APath, const std::string& AContent) { WriteFile(Site + "/" + APath, AContent); }

    TFtpDaemon Daemon;
    TTempFolder Home;
    TTempFolder Local;
    std::string Config;
    std::string Site;
    std::string ErrorsFile;
    QProcess Program;
};

// Each way a file is saved, in one run: the server ends up holding what the folder holds,
// and what the log shows of each says how it went there.
TEST_F(WatchOnDaemon, EachWayOfSavingReachesTheServer) {
    StartWatch();
    ASSERT_EQ(Server(), Published(ReadTree(Site)));
    struct TCase {
        const char* Name;
        std::function<void()> Save;
        // What the log must hold after it (from where it stood before the save).
        std::vector<std::string> Logged;
        std::vector<std::string> NotLogged;
    };
    const std::vector<TCase> cases = {
        {"an in-place write", [&] { Write("index.html", "<p>segunda versão</p>"); },
         {"->> STOR .index.morva-part.html", "Alterações enviadas: 1 arquivo enviado, 0 renomeados, 0 removidos."},
         {}},
        {"sed -i",
         [&] {
             QProcess sed;
             sed.start("sed", {"-i", "s/red/blue/", QString::fromStdString(Site + "/css/site.css")});
             ASSERT_TRUE(sed.waitForFinished(10000));
             ASSERT_EQ(sed.exitCode(), 0);
         },
         {"->> STOR css/.site.morva-part.css"},
         {"->> RNFR css/sed", "->> STOR css/sed"}},
        {"an editor's save: write test, swap file, backup by rename, new file",
         [&] {
             Write(".index.html.swp", "swap");
             Write("4913", "");
             fs::remove(Site + "/4913");
             fs::rename(Site + "/index.html", Site + "/index.html~");
             Write("index.html", "<p>salvo pelo editor</p>");
             fs::remove(Site + "/index.html~");
         },
         {"->> STOR .index.morva-part.html"},
         {"4913", "swp", "index.html~"}},
        {"a file written slowly, sent once when whole",
         [&] {
             std::ofstream slow(Site + "/lento.txt", std::ios::binary);
             for (int i = 0; i < 4; ++i) {
                 slow << std::string(1000, static_cast<char>('a' + i)) << std::flush;
                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
             }
         },
         {"->> STOR .lento.morva-part.txt"},
         {}},
        {"a .tmp file written and renamed onto its name",
         [&] {
             Write("dados.json.tmp", "{\"a\":1}");
             fs::rename(Site + "/dados.json.tmp", Site + "/dados.json");
         },
         {"->> STOR .dados.morva-part.json"},
         {"dados.json.tmp"}},
        {"a new folder with files",
         [&] {
             fs::create_directories(Site + "/js/lib");
             Write("js/app.js", "app()");
             Write("js/lib/util.js", "util()");
         },
         {"->> MKD js", "->> MKD js/lib", "->> STOR js/lib/.util.morva-part.js"},
         {}},
        {"a rename", [&] { fs::rename(Site + "/js/app.js", Site + "/js/main.js"); },
         {"->> RNFR js/app.js", "->> RNTO js/main.js", "Renomeado no servidor: \"js/app.js\" para \"js/main.js\"."},
         {"->> STOR js/.main.morva-part.js"}},
        {"a rename the server cannot make: the new name is sent",
         [&] {
             fs::remove(Daemon.PathOnServer("/httpdocs/css/site.css"));
             fs::rename(Site + "/css/site.css", Site + "/css/base.css");
         },
         {"->> RNFR css/site.css", "->> STOR css/.base.morva-part.css"},
         {"Renomeado no servidor"}},
        {"a folder renamed", [&] { fs::rename(Site + "/js", Site + "/scripts"); },
         {"->> RNFR js", "->> RNTO scripts"},
         {"->> STOR scripts"}},
    };
    for (const TCase& item : cases) {
        SCOPED_TRACE(item.Name);
        const std::size_t before = Errors().size();
        item.Save();
        EXPECT_TRUE(WaitFor([&] { return Server() == Published(ReadTree(Site)); }))
            << "the server does not hold what the folder holds:\n"
            << Errors().substr(before);
        // The job's end is logged after the server has the file.
        EXPECT_TRUE(WaitFor([&] { return Contains(Errors().substr(before), "Alterações enviadas: "); }));
        const std::string logged = Errors().substr(before);
        for (const std::string& line : item.Logged) EXPECT_TRUE(Contains(logged, line)) << line << "\n" << logged;
        for (const std::string& line : item.NotLogged) EXPECT_FALSE(Contains(logged, line)) << line << "\n" << logged;
        EXPECT_LE(Occurrences(logged, "->> STOR "), 2) << logged;
    }
    EXPECT_EQ(Occurrences(Errors(), "->> STOR .lento.morva-part.txt"), 1) << "a growing file was sent before its end";
    EXPECT_EQ(Daemon.FileOnServer("/httpdocs/lento.txt"),
              std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c') + std::string(1000, 'd'));
    EXPECT_FALSE(Contains(Errors(), "0 de 0 arquivos")) << "a progress line for a burst of renames";
    EXPECT_EQ(Terminate(), 0) << Errors();
    EXPECT_TRUE(Contains(Errors(), "Observação encerrada.")) << Errors();
}

// A removal goes to the server only with --delete.
TEST_F(WatchOnDaemon, DeletionsGoOnlyWithDelete) {
    struct TCase {
        const char* Name;
        QStringList Options;
        bool Removed;
    };
    for (const TCase& item : {TCase{"without --delete", {}, false}, TCase{"with --delete", {"--delete"}, true}}) {
        SCOPED_TRACE(item.Name);
        WriteTree(Site, {{"velho.html", "velho"}, {"arquivo/2020/a.html", "a"}});
        StartWatch(item.Options);
        ASSERT_TRUE(Daemon.FileOnServer("/httpdocs/velho.html"));
        const std::size_t before = Errors().size();
        fs::remove(Site + "/velho.html");
        fs::remove_all(Site + "/arquivo");
        Write("novo.html", "novo");
        ASSERT_TRUE(WaitFor([&] { return Daemon.FileOnServer("/httpdocs/novo.html").has_value(); })) << Errors();
        ASSERT_TRUE(WaitFor([&] { return Contains(Errors().substr(before), "Alterações enviadas: "); }));
        const std::string logged = Errors().substr(before);
        EXPECT_EQ(!Daemon.FileOnServer("/httpdocs/velho.html"), item.Removed) << logged;
        EXPECT_EQ(!fs::exists(Daemon.PathOnServer("/httpdocs/arquivo")), item.Removed) << logged;
        EXPECT_EQ(Contains(logged, "->> DELE velho.html"), item.Removed) << logged;
        EXPECT_EQ(Contains(logged, "->> RMD arquivo"), item.Removed) << logged;
        EXPECT_EQ(Contains(logged, "Apagado do servidor: \"velho.html\"."), item.Removed) << logged;
        EXPECT_TRUE(Contains(logged, "Alterações enviadas: 1 arquivo enviado, 0 renomeados, " +
                                         std::string(item.Removed ? "4 removidos." : "0 removidos.")))
            << logged;
        EXPECT_EQ(Terminate(), 0) << Errors();
    }
}

// A burst that cannot be carried out (the server has a folder where the file goes) is told,
// and the next change compares the whole folder, which sends what the failed one did not.
TEST_F(WatchOnDaemon, AFailedBurstIsMadeGoodByTheNextChange) {
    StartWatch();
    fs::create_directories(Daemon.PathOnServer("/httpdocs/conflito"));
    const std::size_t before = Errors().size();
    Write("conflito", "um arquivo");
    ASSERT_TRUE(WaitFor([&] { return Contains(Errors().substr(before), "não é um arquivo, mas localmente é um arquivo"); }))
        << Errors();
    fs::remove(Daemon.PathOnServer("/httpdocs/conflito"));
    Write("outro.html", "outro");
    EXPECT_TRUE(WaitFor([&] { return Server() == Published(ReadTree(Site)); })) << Errors().substr(before);
    // The job's end is logged after its renames, which the server may show first.
    EXPECT_TRUE(WaitFor([&] {
        return Contains(Errors().substr(before),
                        "Pasta publicada: 2 arquivos enviados, 2 já estavam atualizados, 0 removidos.");
    })) << Errors().substr(before);
    const std::string logged = Errors().substr(before);
    EXPECT_TRUE(Contains(logged, "O último envio não terminou; a pasta será comparada de novo com o servidor, como "
                                 "--mirror faz."))
        << logged;
    EXPECT_EQ(Terminate(), 0) << Errors();
}

// With no change after it, a failed burst is made good all the same a while later.
TEST_F(WatchOnDaemon, AFailedBurstIsComparedAgainAfterAWhile) {
    StartWatch({}, {{"MORVA_FTP_WATCH_RETRY_MS", "300"}});
    fs::create_directories(Daemon.PathOnServer("/httpdocs/conflito"));
    const std::size_t before = Errors().size();
    Write("conflito", "um arquivo");
    ASSERT_TRUE(WaitFor([&] { return Contains(Errors().substr(before), "não é um arquivo, mas localmente é um arquivo"); }))
        << Errors();
    // Failing again, and again later.
    ASSERT_TRUE(WaitFor([&] { return Occurrences(Errors().substr(before), "O último envio não terminou") >= 2; }))
        << Errors();
    fs::remove(Daemon.PathOnServer("/httpdocs/conflito"));
    EXPECT_TRUE(WaitFor([&] { return Daemon.FileOnServer("/httpdocs/conflito") == std::string("um arquivo"); }))
        << Errors().substr(before);
    EXPECT_EQ(Terminate(), 0) << Errors();
}

// Two hundred files written at once are one job over the configured connections.
TEST_F(WatchOnDaemon, ABurstOfFilesIsOneJob) {
    StartWatch();
    const std::size_t before = Errors().size();
    TTree burst;
    for (int i = 0; i < 200; ++i) burst["lote/" + std::to_string(i) + ".txt"] = "arquivo " + std::to_string(i);
    WriteTree(Site, burst);
    ASSERT_TRUE(WaitFor([&] { return Contains(Errors().substr(before), "Alterações enviadas: "); })) << Errors();
    EXPECT_TRUE(WaitFor([&] { return Server() == Published(ReadTree(Site)); }));
    const std::string logged = Errors().substr(before);
    EXPECT_EQ(Occurrences(logged, "Alterações enviadas: "), 1) << logged;
    EXPECT_TRUE(Contains(logged, "Alterações enviadas: 200 arquivos enviados, 0 renomeados, 0 removidos.")) << logged;
    EXPECT_TRUE(Contains(logged, "Enviando 200 de 200: ")) << logged;
    // The second session took its share.
    EXPECT_TRUE(Contains(logged, "[2] ->> STOR ")) << logged;
    EXPECT_EQ(Terminate(SIGINT), 0) << Errors();
}

// With a display (Qt's offscreen one here) and without --batch the window watches; closing
// it (SIGTERM closes the windows) ends the watch with 0.
TEST_F(WatchOnDaemon, TheWindowWatchesFromTheCommandLineUntilItCloses) {
    Program.setStandardErrorFile(QString::fromStdString(ErrorsFile));
    StartProgram(Program, Config, Home.Path(), {"--watch", "--mirror", QString::fromStdString(Site)}, QString(),
                 "offscreen", {{"MORVA_FTP_WATCH_SETTLE_MS", "100"}});
    ASSERT_TRUE(Program.waitForStarted(10000));
    ASSERT_TRUE(WaitFor([&] { return Server() == Published(ReadTree(Site)); })) << Errors();
    Write("css/site.css", "p{color:green}");
    EXPECT_TRUE(WaitFor([&] { return Daemon.FileOnServer("/httpdocs/css/site.css") == std::string("p{color:green}"); }))
        << Errors();
    EXPECT_EQ(Program.state(), QProcess::Running) << "the window ended while watching";
    EXPECT_EQ(Terminate(), 0) << Errors();
    // The window shows the log in its list.
    EXPECT_FALSE(Contains(Errors(), "->> STOR")) << Errors();
}

// Transfers slowed to 512 KiB/s, so that a signal comes mid-file.
class WatchOnSlowDaemon : public WatchOnDaemon {
protected:
    WatchOnSlowDaemon() : WatchOnDaemon({"-T", "512"}) {}
};

// SIGTERM while a change is sent: the file under way is aborted, its temporary file removed
// from the server, and the run ends with 0.
TEST_F(WatchOnSlowDaemon, ASignalEndsTheWatchWithNothingHalfSent) {
    StartWatch();
    Write("grande.bin", Payload(8 * 1024 * 1024, 3));
    const std::string part = Daemon.PathOnServer("/httpdocs/.grande.morva-part.bin");
    ASSERT_TRUE(WaitFor([&] {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(part, error);
        return !error && size > 100000;
    })) << Errors();
    EXPECT_EQ(Terminate(), 0) << Errors();
    EXPECT_FALSE(fs::exists(part)) << "the part was left on the server:\n" << Errors();
    EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/grande.bin"));
    EXPECT_TRUE(Contains(Errors(), "Observação encerrada.")) << Errors();
}

}  // namespace
}  // namespace morva::test
