// The window against the real FTP daemon: "Abortar" pressed halfway through a large file, then
// "Enviar Arquivo" with the same file goes on from where the server's file ends, says so in
// the log, starts the bar there and ends with the success box and the file whole on the
// server.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"

namespace morva::test {
namespace {

std::map<std::string, std::optional<std::string>> AccountWithState(const TFtpDaemon& ADaemon,
                                                                   const std::string& AState) {
    std::map<std::string, std::optional<std::string>> values = DaemonAccount(ADaemon);
    values["XDG_STATE_HOME"] = AState;
    values["MORVA_FTP_RESUME"] = std::nullopt;
    return values;
}

class ResumeWindowOnDaemon : public ::testing::Test {
protected:
    TTempFolder State;
    TFtpDaemon Daemon{{"-T", "16384"}};  // 16 MiB/s: the abort comes in the middle
    TEnvironmentOverride Account{AccountWithState(Daemon, State.Path())};
    TWindowRun Run;
};

TEST_F(ResumeWindowOnDaemon, AnAbortedUploadGoesOnFromWhereItStopped) {
    const std::int64_t size = 32 << 20;
    const std::string content = Payload(static_cast<std::size_t>(size), 51);
    TLocalFile file("grande.bin", content);
    QProgressBar* bar = Run.Window->ProgressBar1;

    bool abortClicked = false;
    QObject::connect(bar, &QProgressBar::valueChanged, Run.Window.get(), [&](int AValue) {
        if (abortClicked || bar->maximum() != size || AValue < bar->maximum() / 2) return;
        abortClicked = true;
        QTimer::singleShot(0, Run.Window->AbortButton, &QPushButton::click);
    });
    Run.Upload(file.Path());
    ASSERT_EQ(Run.Boxes, std::vector<std::string>{AbortedBox + IncompleteCopyLine("grande.bin")});
    const std::int64_t offset = SettledFileSize(Daemon, "/httpdocs/grande.bin");
    ASSERT_GT(offset, 0);
    ASSERT_LT(offset, size);

    // The first position the bar shows for the whole file in the second upload.
    std::optional<int> firstPosition;
    QObject::connect(bar, &QProgressBar::valueChanged, Run.Window.get(), [&](int AValue) {
        if (!firstPosition && AValue > 0 && bar->maximum() == size) firstPosition = AValue;
    });
    Run.Upload(file.Path());
    EXPECT_EQ(Run.Boxes, (std::vector<std::string>{AbortedBox + IncompleteCopyLine("grande.bin"), SuccessBox}));
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/grande.bin") == content) << "the server's file differs";
    EXPECT_EQ(Run.LogCount("Retomando o envio de \"grande.bin\" a partir de " + std::to_string(offset) + " bytes."), 1);
    EXPECT_EQ(Run.LogCount("A parte de \"grande.bin\" no servidor confere (9 amostras de 64 KiB)."), 1);
    EXPECT_EQ(Run.LogCount("->> STOR grande.bin"), 2);
    EXPECT_EQ(Run.LogCount("->> REST " + std::to_string(offset)), 1);
    ASSERT_TRUE(firstPosition);
    EXPECT_GE(*firstPosition, offset);
    EXPECT_EQ(bar->value(), 0);
}

}  // namespace
}  // namespace morva::test
