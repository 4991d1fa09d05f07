// Files dropped onto the window against a real FTP daemon go up under a temporary name and
// take their name on arrival: re-sent over a good copy on the server, an abort or a dropped
// connection leaves that copy as it was. "Enviar Arquivo" stores under the name itself, as it
// always has; cut short, its box says that the server now holds an incomplete copy.
#include <signal.h>

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "app/window_peer.h"
#include "fixtures/daemon_sessions.h"
#include "fixtures/ftp_daemon.h"

namespace morva::test {
namespace {

constexpr std::size_t FileSize = 24 << 20;
const std::string Name = "site.zip";
const std::string Part = "/httpdocs/.site.morva-part.zip";
const std::string Target = "/httpdocs/" + Name;
const std::string IncompleteLine = IncompleteCopyLine(Name);  // with the line break before it

// How the upload is cut once the server holds a megabyte of it.
enum TCut { ctAbort, ctDroppedConnection };

std::int64_t SizeOnServer(const TFtpDaemon& ADaemon, const std::string& APath) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(ADaemon.PathOnServer(APath), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

std::map<std::string, std::optional<std::string>> Settings(const TFtpDaemon& ADaemon) {
    std::map<std::string, std::optional<std::string>> values = DaemonAccount(ADaemon);
    values["MORVA_FTP_CONNECTIONS"] = "1";
    values["MORVA_FTP_RETRIES"] = "0";  // a dropped connection ends the file
    values["MORVA_FTP_RESUME"] = "off";
    return values;
}

class PartsOnDaemon : public ::testing::Test {
protected:
    void SetUp() override { Daemon.PutFileOnServer(Target, Good); }

    // Cuts the upload as ACut says once the server's file at APath holds a megabyte (fewer
    // bytes than the whole: a good copy there is first cut back to nothing).
    void CutWhenUnderWay(TCut ACut, const std::string& APath) {
        WhenReady(Run.Window.get(), [this, ACut, APath] {
            const std::int64_t size = SizeOnServer(Daemon, APath);
            if (size < (1 << 20) || size >= static_cast<std::int64_t>(FileSize)) return false;
            if (ACut == ctAbort)
                Run.Window->AbortButton->click();
            else
                for (pid_t pid : SessionProcesses(Daemon)) kill(pid, SIGKILL);
            return true;
        });
    }

    TFtpDaemon Daemon{{"-T", "8192"}};  // 8 MiB/s: the file is still under way when it is cut
    TEnvironmentOverride Account{Settings(Daemon)};
    TWindowRun Run;
    const std::string Good = Payload(FileSize, 60);
    TLocalFile NewVersion{Name, Payload(FileSize, 61)};
};

struct TCutCase {
    const char* Name;
    TCut Cut;
};
const std::vector<TCutCase> Cuts = {{"abort", ctAbort}, {"dropped connection", ctDroppedConnection}};

TEST_F(PartsOnDaemon, ADroppedFileCutShortLeavesTheGoodCopy) {
    for (const TCutCase& c : Cuts) {
        SCOPED_TRACE(c.Name);
        Run.Boxes.clear();
        CutWhenUnderWay(c.Cut, Part);
        ASSERT_EQ(Drop(*Run.Window, {NewVersion.Path()}), Qt::CopyAction);
        ASSERT_TRUE(RunUntil([&] { return !Run.Boxes.empty() && !Run.Window->Busy(); }));
        ASSERT_EQ(Run.Boxes.size(), 1u);
        if (c.Cut == ctAbort) {
            EXPECT_EQ(Run.Boxes.front(), AbortedBox);
        }
        // The good copy was never touched: nothing to say about it.
        EXPECT_EQ(Run.Boxes.front().find("incompleta"), std::string::npos) << Run.Boxes.front();
        EXPECT_TRUE(Daemon.FileOnServer(Target) == Good) << "the good copy on the server was changed";
        EXPECT_EQ(Run.LogCount("->> RNTO " + Name), 0);
        // An aborted file's part goes; a lost session leaves it for the next upload.
        SettledFileSize(Daemon, Part);
        EXPECT_EQ(SizeOnServer(Daemon, Part) >= 0, c.Cut == ctDroppedConnection);
        std::filesystem::remove(Daemon.PathOnServer(Part));
    }
    // Sent whole, the new version takes the name.
    Run.Boxes.clear();
    ASSERT_EQ(Drop(*Run.Window, {NewVersion.Path()}), Qt::CopyAction);
    ASSERT_TRUE(RunUntil([&] { return !Run.Boxes.empty() && !Run.Window->Busy(); }, 30));
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_TRUE(Daemon.FileOnServer(Target) == Payload(FileSize, 61));
    EXPECT_EQ(SizeOnServer(Daemon, Part), -1);
}

TEST_F(PartsOnDaemon, EnviarArquivoCutShortSaysTheServerHoldsAnIncompleteCopy) {
    for (const TCutCase& c : Cuts) {
        SCOPED_TRACE(c.Name);
        Run.Boxes.clear();
        Run.Icons.clear();
        Daemon.PutFileOnServer(Target, Good);
        CutWhenUnderWay(c.Cut, Target);
        Run.Upload(NewVersion.Path());
        ASSERT_EQ(Run.Boxes.size(), 1u);
        const std::string& box = Run.Boxes.front();
        // The command it has always sent: the file itself is stored, never a temporary one.
        EXPECT_GE(Run.LogCount("->> STOR " + Name), 1);
        EXPECT_FALSE(Run.LogHasPrefix("->> RNFR"));
        if (c.Cut == ctAbort) {
            EXPECT_EQ(box, AbortedBox + IncompleteLine);
            EXPECT_EQ(Run.Icons.front(), mbInformation);
        } else {
            // The error's own text (the default error display's), then the line.
            EXPECT_EQ(box.rfind("MORVA FTP: ", 0), 0u) << box;
            EXPECT_GT(box.size(), std::string("MORVA FTP: ").size() + IncompleteLine.size()) << box;
            EXPECT_EQ(box.substr(box.size() - IncompleteLine.size()), IncompleteLine) << box;
            EXPECT_EQ(Run.Icons.front(), mbError);
        }
        // What the box says: the server's file is cut.
        const std::int64_t left = SettledFileSize(Daemon, Target);
        EXPECT_GE(left, 0);
        EXPECT_LT(left, static_cast<std::int64_t>(FileSize));
    }
}

}  // namespace
}  // namespace morva::test
