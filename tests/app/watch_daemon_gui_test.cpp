// The window watching a site folder against a real FTP daemon: the folder is published, each
// saved change follows, the status bar tells the folder and the time of the last change
// sent, and Abortar ends the transfer under way but not the watch.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/dialog_driver.h"
#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& APath, const std::string& AContent) {
    // Creates missing parent folders first, since an ofstream makes only the file. The stream is a
    // temporary, so the file is closed, with its content written out, before the function returns.
    fs::create_directories(fs::path(APath).parent_path());
    std::ofstream(APath, std::ios::binary) << AContent;
}

std::map<std::string, std::optional<std::string>> WatchAccount(const TFtpDaemon& ADaemon) {
    std::map<std::string, std::optional<std::string>> values = DaemonAccount(ADaemon);
    values["MORVA_FTP_WATCH_SETTLE_MS"] = "100";
    values["MORVA_FTP_PUBLISH_DIR"] = std::nullopt;
    return values;
}

// Holds a daemon, the environment that points at it, the window and a local site folder. The order
// of the members matters: Account's initializer reads Daemon, so Daemon must be declared before
// it, and destruction runs in reverse, so the window goes while the environment and the daemon
// still exist.
class WatchWindowOnDaemon : public ::testing::Test {
protected:
    explicit WatchWindowOnDaemon(std::vector<std::string> ADaemonOptions = {}) : Daemon(std::move(ADaemonOptions)) {}

    void SetUp() override {
        SiteDir = Local.Path() + "/site";
        Write(SiteDir + "/index.html", "<p>um</p>");
        Write(SiteDir + "/css/site.css", "p{}");
    }

    std::string Status() const { return Run.Window->StatusBar1->PanelText(1).toStdString(); }
    std::optional<std::string> OnServer(const std::string& APath) const {
        return Daemon.FileOnServer("/httpdocs/" + APath);
    }

    TFtpDaemon Daemon;
    TEnvironmentOverride Account{WatchAccount(Daemon)};
    TWindowRun Run;
    TTempFolder Local;
    std::string SiteDir;
};

TEST_F(WatchWindowOnDaemon, TheFolderIsPublishedAndEachSavedChangeFollows) {
    Run.Window->WatchFolder(QString::fromStdString(SiteDir), false);
    ASSERT_TRUE(RunUntil([&] { return OnServer("css/site.css").has_value() && !Run.Window->Busy(); }));
    EXPECT_EQ(Run.Window->WatchedFolderName(), "site/");
    const std::string watching = "Observando site/ — última alteração enviada às ";
    // With a start position of 0, rfind matches only at the beginning, so this is a prefix test;
    // the time that follows differs from run to run.
    ASSERT_TRUE(RunUntil([&] { return Status().rfind(watching, 0) == 0; })) << Status();
    // "14:02:11"
    const std::string at = Status().substr(watching.size());
    // An ASSERT, so that a text of another length ends the test before the loop judges its
    // characters by position: colons at 2 and 5, digits elsewhere.
    ASSERT_EQ(at.size(), 8u) << Status();
    for (std::size_t i = 0; i < at.size(); ++i)
        EXPECT_TRUE(i == 2 || i == 5 ? at[i] == ':' : std::isdigit(static_cast<unsigned char>(at[i]))) << Status();

    Write(SiteDir + "/index.html", "<p>dois</p>");
    // The content is compared, not just the file's presence, because the first publication already
    // put "<p>um</p>" there under the same name.
    ASSERT_TRUE(RunUntil([&] { return OnServer("index.html") == std::string("<p>dois</p>") && !Run.Window->Busy(); }));
    ASSERT_TRUE(RunUntil([&] { return Run.LogHasPrefix("Alterações enviadas: 1 arquivo enviado"); }));
    EXPECT_EQ(Status().rfind("Observando site/ — última alteração enviada às ", 0), 0u) << Status();
    Run.SettleDisplay();
    Screenshot(*Run.Window, "watch-status");
    // One job after another, and no box between them.
    EXPECT_TRUE(Run.Boxes.empty()) << Run.Boxes.front();
    EXPECT_FALSE(Run.Window->AbortButton->isVisible());
}

TEST_F(WatchWindowOnDaemon, WithoutAFolderNorLocalDirNothingIsWatched) {
    Run.Window->WatchFolder(QString(), false);
    ASSERT_TRUE(RunUntil([&] { return !Run.Boxes.empty(); }));
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{
                             "MORVA FTP: Nenhuma pasta a publicar: defina local_dir na seção [publish] da configuração."});
    // The refused request leaves no watched folder behind, and the status panel never begins to
    // tell of one.
    EXPECT_EQ(Run.Window->WatchedFolderName(), "");
    EXPECT_EQ(Status().find("Observando"), std::string::npos);
}

// Transfers slowed to 512 KiB/s, so that Abortar comes mid-file.
class WatchWindowOnSlowDaemon : public WatchWindowOnDaemon {
protected:
    WatchWindowOnSlowDaemon() : WatchWindowOnDaemon({"-T", "512"}) {}
};

TEST_F(WatchWindowOnSlowDaemon, AbortarEndsTheTransferNotTheWatch) {
    Run.Window->WatchFolder(QString::fromStdString(SiteDir), false);
    ASSERT_TRUE(RunUntil([&] { return OnServer("css/site.css").has_value() && !Run.Window->Busy(); }));
    // Set up before the file is written, so that the click is ready when the bar first moves.
    WhenTheBarMoves(Run, [&] { Run.Window->AbortButton->click(); });
    // 1 MiB at 512 KiB/s takes about two seconds, which leaves time for the click to land before
    // the upload is complete.
    Write(SiteDir + "/grande.bin", Payload(1 << 20, 6));
    ASSERT_TRUE(RunUntil([&] { return Run.LogHasPrefix("Publicação abortada") && !Run.Window->Busy(); }));
    EXPECT_FALSE(OnServer("grande.bin"));
    EXPECT_EQ(Status().rfind("Observando site/", 0), 0u) << Status();
    // Still watching: the next change goes, and the folder is compared whole with it.
    Write(SiteDir + "/novo.html", "novo");
    ASSERT_TRUE(RunUntil([&] { return OnServer("novo.html") == std::string("novo"); }));
    // Checked without waiting, so the note must already be in the log by the time novo.html is on
    // the server.
    EXPECT_TRUE(Run.LogHasPrefix("O último envio não terminou; a pasta será comparada de novo com o servidor"));
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(Run.Boxes.empty()) << Run.Boxes.front();
}

}  // namespace
}  // namespace morva::test
