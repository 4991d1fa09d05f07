// The window against a real FTP daemon on loopback: uploads through "Enviar Arquivo" with
// the answers of the file dialog, the boxes that follow, failures while connecting and
// while storing, aborts, the protocol log, the passive box, a click during a running
// command, closing the window during an upload, and a session that ended while it sat idle.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "fixtures/daemon_sessions.h"
#include "fixtures/ftp_daemon.h"
#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

class WindowOnDaemon : public ::testing::Test {
protected:
    TFtpDaemon Daemon;
    TEnvironmentOverride Account{DaemonAccount(Daemon)};
    TWindowRun Run;
};

TEST_F(WindowOnDaemon, UploadsArriveUnderTheirOwnNamesOnOneSession) {
    const std::string first = Payload(300 * 1024 + 17, 1);
    const std::string second = Payload(5000, 2);
    TLocalFile firstFile("relatorio mensal.pdf", first);
    TLocalFile secondFile("b.bin", second);

    Run.Upload(firstFile.Path());
    ASSERT_EQ(Run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_EQ(Run.Icons.front(), mbInformation);
    EXPECT_EQ(Run.DialogTitles, std::vector<std::string>{"Selecione arquivo para envio"});
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/relatorio mensal.pdf") == first);

    Run.Upload(secondFile.Path());
    EXPECT_EQ(Run.Boxes, (std::vector<std::string>{SuccessBox, SuccessBox}));
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/b.bin") == second);
    EXPECT_EQ(Run.LogCount("->> USER Ok"), 1) << "the second upload reconnected";
    EXPECT_FALSE(Run.Application.Terminated());

    // Idle again: no abort button, an empty progress bar, the last status in panel 1.
    EXPECT_FALSE(Run.Window->AbortButton->isVisible());
    EXPECT_EQ(Run.Window->ProgressBar1->value(), 0);
    EXPECT_EQ(Run.Window->StatusBar1->PanelText(1).toStdString(), "Transfer complete");
    EXPECT_EQ(Run.Window->TransferRate(), 0);
}

// Each upload is followed by one SIZE that the daemon answers with the bytes it holds;
// verify=off sends none.
TEST(WindowVerifyOnDaemon, UploadsOfSeveralSizesInBothModes) {
    TFtpDaemon daemon;
    for (const char* mode : {"size", "off"}) {
        SCOPED_TRACE(mode);
        const bool verify = std::string(mode) == "size";
        auto account = DaemonAccount(daemon);
        account["MORVA_FTP_VERIFY"] = mode;
        TEnvironmentOverride environment(account);
        TWindowRun run;
        int uploads = 0;
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64 * 1024 + 3}, std::size_t{1 << 20}}) {
            const std::string name = std::string(mode) + "-" + std::to_string(size) + ".bin";
            const std::string content = Payload(size, static_cast<std::uint32_t>(size) + 1);
            TLocalFile file(name, content);
            run.Upload(file.Path());
            ++uploads;
            EXPECT_EQ(run.Boxes, std::vector<std::string>(uploads, SuccessBox)) << name;
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + name) == content) << name;
            EXPECT_EQ(run.LogCount("->> SIZE " + name), verify ? 1 : 0) << name;
            EXPECT_EQ(run.LogCount("<<- 213 " + std::to_string(size)), verify ? 1 : 0) << name;
        }
        EXPECT_EQ(run.LogHasPrefix("->> SIZE"), verify);
        EXPECT_EQ(run.LogCount("->> USER Ok"), 1);
    }
}

TEST_F(WindowOnDaemon, CancelledDialogSendsNothingAndKeepsTheConnection) {
    Run.Upload(std::nullopt);
    EXPECT_TRUE(Run.Boxes.empty());
    EXPECT_EQ(Run.DialogTitles.size(), 1u);
    EXPECT_TRUE(Run.Window->IdFTPMorva->IsConnectionOpen());
    EXPECT_FALSE(Run.LogHasPrefix("->> STOR"));
    EXPECT_FALSE(Run.LogHasPrefix("->> PORT"));

    const std::size_t entries = Run.LogEntries().size();
    Run.Upload(std::nullopt);
    EXPECT_EQ(Run.DialogTitles.size(), 2u);
    EXPECT_EQ(Run.LogEntries().size(), entries) << "the second click talked to the server";
    EXPECT_TRUE(Run.Boxes.empty());
}

// The session ended while the window sat idle (the daemon's session process is gone, as
// when the server ends an idle session): the next upload reconnects, says so in the log and
// arrives with the success box.
TEST_F(WindowOnDaemon, AnUploadAfterTheSessionEndedReconnects) {
    const std::string content = Payload(100000, 5);
    TLocalFile file("depois do cafe.bin", content);
    Run.Upload(std::nullopt);
    ASSERT_TRUE(Run.Window->IdFTPMorva->IsConnectionOpen());
    ASSERT_TRUE(EndSessions(Daemon));

    Run.Upload(file.Path());
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_EQ(Run.Icons, std::vector<TMessageBoxIcon>{mbInformation});
    EXPECT_EQ(Run.LogCount("O servidor encerrou a conexão ociosa; reconectando."), 1);
    EXPECT_EQ(Run.LogCount("->> USER Ok"), 2);
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/depois do cafe.bin") == content);
}

// The log shows the dialogue with account and directory masked, and the password nowhere.
TEST_F(WindowOnDaemon, LogShowsTheDialogueMasked) {
    TLocalFile file("x.txt", "hello");
    Run.Upload(file.Path());
    const std::vector<std::string> entries = Run.LogEntries();
    for (const char* expected : {"->> USER Ok", "->> PASS Ok", "->> TYPE I", "->> SYST", "->> Diretorio Ok",
                                 "<<- Alteracao de diretorio", "->> STOR x.txt", "Connection established",
                                 "Starting FTP transfer", "Transfer complete"})
        EXPECT_EQ(Run.LogCount(expected), 1) << expected;
    for (const std::string& entry : entries) {
        EXPECT_EQ(entry.find(Daemon.Password()), std::string::npos) << entry;
        EXPECT_EQ(entry.find("httpdocs"), std::string::npos) << entry;
        const bool prefixed = entry.rfind("->> ", 0) == 0 || entry.rfind("<<- ", 0) == 0;
        EXPECT_TRUE(prefixed || entry.find(">>") == std::string::npos) << entry;
    }
    EXPECT_TRUE(Run.LogHasPrefix("<<- 220"));
    EXPECT_TRUE(Run.LogHasPrefix("<<- 226"));
    EXPECT_EQ(Run.Window->DebugListBox->currentRow(), Run.Window->DebugListBox->count() - 1);
}

// Sent lines red, received lines and statuses blue, the selected one white on dark blue.
TEST_F(WindowOnDaemon, LogColours) {
    // The last entry, the selected one, is the 226 of the upload as without the size check.
    TEnvironmentOverride verifyOff(std::map<std::string, std::optional<std::string>>{{"MORVA_FTP_VERIFY", "off"}});
    TLocalFile file("x.txt", "hello");
    Run.Upload(file.Path());
    QListWidget& list = *Run.Window->DebugListBox;
    list.resize(list.width(), 13 * (list.count() + 2));  // every entry on screen
    Run.SettleDisplay();
    list.scrollToTop();
    const QImage image = list.viewport()->grab().toImage();

    // The kinds of pixel in the first 120 pixels of an entry: text pixels are told by
    // their dominant channel, since the edges of glyphs are blended with the background.
    enum TKind { kRed, kBlue, kWhite, kSelected };
    auto kindsOf = [&](int ARow) {
        const QRect rect = list.visualItemRect(list.item(ARow));
        std::set<TKind> kinds;
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x < rect.left() + 120; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 90 && c.blue() < 90) kinds.insert(kRed);
                if (c.blue() > 200 && c.red() < 90 && c.green() < 90) kinds.insert(kBlue);
                if (c.rgb() == qRgb(255, 255, 255)) kinds.insert(kWhite);
                if (c.rgb() == qRgb(10, 95, 137)) kinds.insert(kSelected);
            }
        }
        return kinds;
    };
    auto rowOf = [&](const std::string& AEntry) {
        for (int i = 0; i < list.count(); ++i) {
            if (list.item(i)->text().toStdString() == AEntry) return i;
        }
        return -1;
    };
    struct Case {
        std::string Entry;
        TKind Text;
        TKind Absent;
    };
    for (const Case& c : std::vector<Case>{{"->> USER Ok", kRed, kBlue},
                                           {"<<- Alteracao de diretorio", kBlue, kRed},
                                           {"Connection established", kBlue, kRed}}) {
        SCOPED_TRACE(c.Entry);
        const int row = rowOf(c.Entry);
        ASSERT_GE(row, 0);
        ASSERT_NE(row, list.currentRow());
        const std::set<TKind> kinds = kindsOf(row);
        EXPECT_TRUE(kinds.count(c.Text));
        EXPECT_FALSE(kinds.count(c.Absent));
        EXPECT_TRUE(kinds.count(kWhite)) << "background";
        EXPECT_FALSE(kinds.count(kSelected));
    }
    const std::set<TKind> current = kindsOf(list.currentRow());
    EXPECT_TRUE(current.count(kSelected));
    EXPECT_TRUE(current.count(kWhite));
    EXPECT_FALSE(current.count(kRed) || current.count(kBlue));
}

// A failure while connecting: the fixed message, termination, and no file dialog.
TEST(WindowConnectionFailure, FixedMessageAndTermination) {
    struct Case {
        const char* Name;
        bool WrongPassword;
        bool RefuseDirectory;
    };
    for (const Case& c : {Case{"wrong password", true, false}, Case{"/httpdocs refused", false, true}}) {
        SCOPED_TRACE(c.Name);
        TFtpDaemon daemon;
        auto account = DaemonAccount(daemon);
        if (c.WrongPassword) account["MORVA_FTP_PASSWORD"] = "not-the-password";
        if (c.RefuseDirectory) {
            ASSERT_EQ(chmod(daemon.PathOnServer("/httpdocs").c_str(), 0), 0);
        }
        TEnvironmentOverride environment(account);
        TWindowRun run;
        run.Upload("/etc/hostname");
        EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
        EXPECT_EQ(run.Icons.front(), mbInformation);
        EXPECT_TRUE(run.Application.Terminated());
        EXPECT_TRUE(run.DialogTitles.empty());
        for (const std::string& entry : run.LogEntries()) {
            EXPECT_EQ(entry.find("not-the-password"), std::string::npos);
        }
    }
}

// A refused STOR: the default error display with the server's text, then the window
// goes on working.
TEST_F(WindowOnDaemon, RefusedStoreShowsTheServersText) {
    TLocalFile file("x.txt", "hello");
    Run.Upload(std::nullopt);  // connect first
    ASSERT_EQ(chmod(Daemon.PathOnServer("/httpdocs").c_str(), 0555), 0);
    Run.Upload(file.Path());
    ASSERT_EQ(Run.Boxes.size(), 1u);
    EXPECT_EQ(Run.Icons.front(), mbError);
    std::string refusal;
    for (const std::string& entry : Run.LogEntries()) {
        if (entry.rfind("<<- 55", 0) == 0) refusal = entry.substr(8);
    }
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(Run.Boxes.front().rfind("MORVA FTP: ", 0), 0u);
    EXPECT_NE(Run.Boxes.front().find(refusal), std::string::npos) << Run.Boxes.front();
    EXPECT_FALSE(Run.Window->AbortButton->isVisible());

    ASSERT_EQ(chmod(Daemon.PathOnServer("/httpdocs").c_str(), 0755), 0);
    Run.Upload(file.Path());
    EXPECT_EQ(Run.Boxes.back(), SuccessBox);
    EXPECT_FALSE(Run.Application.Terminated());
}

const std::size_t LargeSize = 64 * 1024 * 1024;

// "Abortar" during a large upload: the aborted box, never the success box; the next
// upload on the same session works.
TEST_F(WindowOnDaemon, AbortedUploadSaysSoAndTheNextOneWorks) {
    TLocalFile large("large.bin", Payload(LargeSize, 5));
    TLocalFile small("small.bin", Payload(70000, 6));
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Run.Window->IdFTPMorva->DropSocket();  // the next click connects in the box's mode
        Run.Window->ChkBxConexaoPassiva->setChecked(passive);
        Run.Boxes.clear();
        bool abortSeen = false;
        WhenTheBarMoves(Run, [&] {
            abortSeen = Run.Window->AbortButton->isVisible();
            Run.Window->AbortButton->click();
        });
        Run.Upload(large.Path());
        EXPECT_TRUE(abortSeen);
        EXPECT_EQ(Run.Boxes, std::vector<std::string>{AbortedBox + IncompleteCopyLine("large.bin")});
        EXPECT_FALSE(Run.Window->AbortButton->isVisible());
        EXPECT_EQ(Run.Window->ProgressBar1->value(), 0);
        EXPECT_EQ(Run.LogCount("->> ABOR"), passive ? 2 : 1);
        const std::optional<std::string> partial = Daemon.FileOnServer("/httpdocs/large.bin");
        EXPECT_TRUE(!partial || partial->size() < LargeSize);

        QObject::disconnect(Run.Window->ProgressBar1, &QProgressBar::valueChanged, nullptr, nullptr);
        Run.Upload(small.Path());
        EXPECT_EQ(Run.Boxes.back(), SuccessBox);
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/small.bin") == Payload(70000, 6));
    }
}

// The passive box decides the mode at every connection, both ways.
TEST_F(WindowOnDaemon, PassiveBoxDecidesTheModeOfEachConnection) {
    TLocalFile file("x.txt", "hello");
    for (bool passive : {true, false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Run.Window->IdFTPMorva->DropSocket();
        Run.Window->ChkBxConexaoPassiva->setChecked(passive);
        const int pasv = Run.LogCount("->> PASV");
        Run.Upload(file.Path());
        EXPECT_EQ(Run.Window->IdFTPMorva->Passive(), passive);
        EXPECT_EQ(Run.LogCount("->> PASV"), pasv + (passive ? 1 : 0));
        EXPECT_EQ(Run.Boxes.back(), SuccessBox);
        // Between connections the box changes nothing.
        Run.Window->ChkBxConexaoPassiva->setChecked(!passive);
        Run.Upload(file.Path());
        EXPECT_EQ(Run.Window->IdFTPMorva->Passive(), passive);
    }
}

// A click on "Enviar Arquivo" while an upload runs is ignored.
TEST_F(WindowOnDaemon, ClickDuringAnUploadIsIgnored) {
    TLocalFile large("large.bin", Payload(8 * 1024 * 1024, 8));
    bool busySeen = false;
    WhenTheBarMoves(Run, [&] {
        busySeen = Run.Window->Busy();
        Run.Window->UploadButton->click();
    });
    Run.Upload(large.Path());
    EXPECT_TRUE(busySeen);
    EXPECT_EQ(Run.DialogTitles.size(), 1u);
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_EQ(Run.LogCount("->> STOR large.bin"), 1);
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/large.bin") == Payload(8 * 1024 * 1024, 8));
}

// Closing the window during an upload ends the command at once: no box, termination.
TEST_F(WindowOnDaemon, ClosingDuringAnUploadEndsItQuickly) {
    TLocalFile large("large.bin", Payload(LargeSize, 9));
    std::chrono::steady_clock::time_point closedAt;
    WhenTheBarMoves(Run, [&] {
        closedAt = std::chrono::steady_clock::now();
        Run.Window->close();
    });
    Run.Upload(large.Path());
    const auto took = std::chrono::steady_clock::now() - closedAt;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(Run.Boxes.empty());
    EXPECT_TRUE(Run.Application.Terminated());
    EXPECT_FALSE(Run.Window->isVisible());
    EXPECT_FALSE(Run.Window->Busy());
}

}  // namespace
}  // namespace morva::test
