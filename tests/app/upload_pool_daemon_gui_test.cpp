// The window's queue over two sessions against the real FTP daemon: the dropped files arrive,
// one box at the end, and the log list shows the second session's lines marked "[2]" and
// masked as the window's own; the window's own session stays open, the second says QUIT.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "app/window_drop.h"
#include "fixtures/ftp_daemon.h"
#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

int CountWithPrefix(const std::vector<std::string>& AEntries, const std::string& APrefix) {
    int count = 0;
    for (const std::string& entry : AEntries) count += entry.rfind(APrefix, 0) == 0;
    return count;
}

TEST(WindowUploadPool, AQueueGoesOverTwoSessionsWithTheSecondsLinesMarked) {
    TFtpDaemon daemon({"-T", "2048"});  // 2 MiB/s per session: the files are shared out
    TEnvironmentOverride account(DaemonAccount(daemon));
    TEnvironmentOverride sessions{{{"MORVA_FTP_CONNECTIONS", "2"}}};
    TWindowRun run;
    std::vector<std::unique_ptr<TLocalFile>> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        files.push_back(std::make_unique<TLocalFile>("p" + std::to_string(i) + ".bin",
                                                     Payload(300000, static_cast<std::uint32_t>(40 + i))));
        paths.push_back(files.back()->Path());
    }
    // What the user sees while the job runs (with MORVA_SCREENSHOT set: a picture of it).
    bool barMoved = false;
    bool abortShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        barMoved = barMoved || run.Window->ProgressBar1->value() > 0;
        abortShown = abortShown || run.Window->AbortButton->isVisible();
        if (barMoved && run.Window->Busy())
            if (const char* shot = std::getenv("MORVA_SCREENSHOT"))
                run.Window->grab().save(QString::fromUtf8(shot));
    });
    watch.start(5);
    ASSERT_EQ(Drop(*run.Window, paths), Qt::CopyAction);
    ASSERT_TRUE(RunUntil([&] { return !run.Boxes.empty() && !run.Window->Busy(); }));
    watch.stop();

    EXPECT_EQ(run.Boxes, std::vector<std::string>{"MORVA FTP: 8 arquivos transmitidos com sucesso!"});
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/p" + std::to_string(i) + ".bin") ==
                    Payload(300000, static_cast<std::uint32_t>(40 + i)));
    const std::vector<std::string> log = run.LogEntries();
    // Both sessions logged in, masked alike; each file was stored once, by one of them.
    EXPECT_EQ(run.LogCount("->> USER Ok"), 1);
    EXPECT_EQ(run.LogCount("[2] ->> USER Ok"), 1);
    EXPECT_EQ(run.LogCount("[2] ->> PASS Ok"), 1);
    EXPECT_EQ(CountWithPrefix(log, "[2] ->> PASS " + daemon.Password()), 0);
    const int ownStores = CountWithPrefix(log, "->> STOR ");
    const int secondStores = CountWithPrefix(log, "[2] ->> STOR ");
    EXPECT_GE(ownStores, 1);
    EXPECT_GE(secondStores, 1);
    EXPECT_EQ(ownStores + secondStores, 8);
    EXPECT_EQ(CountWithPrefix(log, "[2] <<- 226 "), secondStores);
    // On either session each went up under its temporary name and took its name whole.
    EXPECT_EQ(CountWithPrefix(log, "->> STOR .p") + CountWithPrefix(log, "[2] ->> STOR .p"), 8);
    EXPECT_EQ(CountWithPrefix(log, "->> RNTO p") + CountWithPrefix(log, "[2] ->> RNTO p"), 8);
    EXPECT_EQ(run.LogCount("[2] ->> QUIT"), 1);
    EXPECT_EQ(run.LogCount("->> QUIT"), 0);
    EXPECT_TRUE(run.Window->IdFTPMorva->IsConnectionOpen());
    // The job had one bar and Abortar all along; at the end both are back at rest.
    EXPECT_TRUE(barMoved);
    EXPECT_TRUE(abortShown);
    EXPECT_FALSE(run.Window->AbortButton->isVisible());
    EXPECT_EQ(run.Window->ProgressBar1->value(), 0);
}

}  // namespace
}  // namespace morva::test
