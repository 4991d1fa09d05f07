// The window keeps painting while a job runs against a real FTP daemon some milliseconds
// away: what reaches the screen (the window's backing store, as the offscreen platform keeps
// it) is sampled from a timer, which fires from the pumps of the running job as any paint
// does, and the log list, the progress bar and the status bar are seen to change while the
// job is under way: on the window's own session and over further sessions, for a folder job
// and for dropped files.
#include <gtest/gtest.h>

#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/slow_link.h"

namespace morva::test {
namespace {

// What a server on an ordinary internet connection takes to answer each command.
constexpr int ReplyDelayMs = 15;
constexpr int Files = 12;
constexpr int SampleIntervalMs = 40;

// The window as the screen shows it, sampled while the job ran.
struct TScreenSamples {
    int Taken = 0;
    int LogDrawn = 0;  // samples whose log list shows any entry
    std::set<qint64> LogImages;
    std::set<qint64> BarImages;
    std::set<qint64> StatusImages;
    std::set<int> Rows;
    std::set<int> BarValues;
};

qint64 ImageKey(const QImage& AImage) {
    return static_cast<qint64>(qHashBits(AImage.constBits(), static_cast<std::size_t>(AImage.sizeInBytes())));
}

// Whether anything but the list's background is drawn in its entries' area.
bool AnythingDrawn(const QImage& AList, const QColor& ABackground) {
    for (int y = 0; y < AList.height(); ++y)
        for (int x = 0; x < AList.width(); ++x)
            if (AList.pixelColor(x, y) != ABackground) return true;
    return false;
}

struct TPaintCase {
    const char* Name;
    int Connections;
    bool Folder;  // a folder job, else the folder's files dropped
    // The bar covers the job; files on the window's session alone show each as a single
    // upload does, the bar back at 0 at each file's end (and these files go in a moment).
    bool JobBar;
};

class WindowPaint : public ::testing::TestWithParam<TPaintCase> {};

TEST_P(WindowPaint, LogBarAndStatusReachTheScreenWhileTheJobRuns) {
    const TPaintCase& c = GetParam();
    TFtpDaemon daemon;
    TSlowLink link(daemon.Port(), ReplyDelayMs);
    auto account = DaemonAccount(daemon);
    account["MORVA_FTP_PORT"] = std::to_string(link.Port());
    account["MORVA_FTP_CONNECTIONS"] = std::to_string(c.Connections);
    TEnvironmentOverride environment(account);
    TWindowRun run;
    TTempFolder local;
    const std::string site = local.Path() + "/site";
    std::filesystem::create_directories(site);
    std::vector<std::string> paths;
    for (int i = 0; i < Files; ++i) {
        paths.push_back(site + "/pagina" + std::to_string(i) + ".html");
        std::ofstream(paths.back()) << std::string(30000, 'a' + i);
    }

    TFrmPrincipal& window = *run.Window;
    const QColor background = window.DebugListBox->palette().color(QPalette::Base);
    TScreenSamples samples;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!window.Busy()) return;
        ++samples.Taken;
        const QImage screen = window.screen()->grabWindow(window.winId()).toImage();
        const QWidget* viewport = window.DebugListBox->viewport();
        const QImage list = screen.copy(QRect(viewport->mapTo(&window, QPoint(0, 0)), viewport->size()));
        samples.LogDrawn += AnythingDrawn(list, background);
        samples.LogImages.insert(ImageKey(list));
        const QRect status = window.StatusBar1->geometry();
        samples.StatusImages.insert(ImageKey(screen.copy(status)));
        samples.BarImages.insert(ImageKey(screen.copy(window.ProgressBar1->geometry().translated(status.topLeft()))));
        samples.Rows.insert(window.DebugListBox->count());
        samples.BarValues.insert(window.ProgressBar1->value());
        // What the screen showed mid-job, for looking at it (see Screenshot).
        const QByteArray shots = qgetenv("MORVA_SCREENSHOTS");
        if (samples.Taken == 20 && c.Folder && !shots.isEmpty())
            screen.save(QString::fromLocal8Bit(shots) + "/folder-job-delayed-server-" +
                        QString::number(c.Connections) + ".png");
    });
    sampler.start(SampleIntervalMs);

    ASSERT_EQ(Drop(window, c.Folder ? std::vector<std::string>{site} : paths), Qt::CopyAction);
    ASSERT_TRUE(RunUntil([&] { return !run.Boxes.empty() && !window.Busy(); }));
    ASSERT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(run.Boxes.front(), c.Folder ? "MORVA FTP: Pasta publicada: 12 arquivos enviados, 0 já estavam "
                                            "atualizados, 0 removidos."
                                          : "MORVA FTP: 12 arquivos transmitidos com sucesso!");
    EXPECT_GE(link.Connections(), c.Connections);

    // Each command waits for its reply, so the job takes many sample intervals; the screen
    // followed it all along, not only at its end.
    ASSERT_GE(samples.Taken, 10) << "the timer hardly ran while the job ran";
    // The first entry comes with the first status of the connection and is painted at the
    // end of its interval: the list shows entries from the first samples on, and new ones in
    // most samples.
    EXPECT_GE(samples.LogDrawn, samples.Taken - 2) << "the log list was blank on the screen while the job ran";
    EXPECT_GE(samples.LogImages.size() * 3, static_cast<std::size_t>(samples.Taken) * 2)
        << "the log list on the screen did not follow the job";
    EXPECT_GE(samples.Rows.size(), 5u);
    if (c.JobBar) {
        EXPECT_GE(samples.BarValues.size(), 3u);
        EXPECT_GE(samples.BarImages.size(), 3u) << "the progress bar on the screen did not move";
    }
    EXPECT_GE(samples.StatusImages.size(), 3u) << "the status bar on the screen did not follow the job";
}

INSTANTIATE_TEST_SUITE_P(Jobs, WindowPaint,
                         ::testing::Values(TPaintCase{"FolderOnTheWindowsSession", 1, true, true},
                                           TPaintCase{"FolderOverThreeSessions", 3, true, true},
                                           TPaintCase{"DroppedFilesOnTheWindowsSession", 1, false, false},
                                           TPaintCase{"DroppedFilesOverThreeSessions", 3, false, true}),
                         [](const ::testing::TestParamInfo<TPaintCase>& AInfo) { return AInfo.param.Name; });

}  // namespace
}  // namespace morva::test
