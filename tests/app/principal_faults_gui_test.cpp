// The window through the faults of broken networks, odd servers and hostile ones, against
// the scripted FTP peer: how an upload's fault and an abort by "Abortar" are shown, that the
// window stays usable, and that the next upload in the same window arrives (on a new
// connection where the old one was lost). The whole table of upload faults, and the daemon
// whose session is killed, are the transfer layer's tests (tests/transfer/).
// Failures while connecting end the program after the fixed message; closing the window in
// the middle of any wait ends the command at once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "app/window_peer.h"
#include "fixtures/loopback.h"
#include "ftp/ftp_client.h"
#include "platform/socket_binding.h"

namespace morva::test {
namespace {

// Name lookups of "<ms>.slow.test" take that long, as with a slow name server.
const bool GSlowLookups = (SetSocketLibraryName(MORVA_SLOW_RESOLVER), true);

// A faulty upload after a session that is already open, then the next upload in the same
// window: the fault's box, and the window still usable. (A session the server closed before
// the upload is no fault: it is opened again, see WindowIdleSession.)
TEST(WindowFaults, UploadFaultsAreShownAndTheNextUploadArrives) {
    struct Case {
        const char* Name;
        bool Passive;
        Steps Before;  // after the session, before the upload is chosen
        std::function<Steps(const std::string& APath)> Fault;
        bool Reconnects;
        std::string Box;
    };
    const std::size_t size = 16 << 20;
    const std::string failed = "MORVA FTP: ";
    auto opened = [](bool APassive) { return DataConnectionOpened(APassive, "STOR fault.bin"); };
    auto with = [](Steps AFirst, const Steps& AThen) { return Join(std::move(AFirst), AThen); };
    const std::vector<Case> cases = {
        {"control connection dropped during the upload", true, {},
         [&](const std::string&) {
             return with(opened(true), {Peer::ReadData(20000), Peer::CloseControl(), Peer::ReadData()});
         },
         true, failed + "Connection Closed Gracefully." + IncompleteCopyLine("fault.bin")},
        {"STOR refused with 550", true, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("550 fault.bin: Permission denied.")};
         },
         false, failed + "fault.bin: Permission denied.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = Payload(size, 3);
        const std::string next = Payload(70001, 4);
        TLocalFile file("fault.bin", content);
        TLocalFile nextFile("next.bin", next);

        std::atomic<bool> before{false};
        std::atomic<std::size_t> dataBefore{0};
        Peer* self = nullptr;
        Steps script = Join(Session(), c.Before);
        script.push_back(Peer::Do([&] { before = true; }));
        script = Join(script, c.Fault(file.Path()));
        if (c.Reconnects) script = Join(Join(script, {Peer::AcceptControl()}), Session());
        script.push_back(Peer::Do([&] { dataBefore = self->DataReceived().size(); }));
        script = Join(script, WholeUpload(c.Passive, "next.bin", next.size()));
        Peer peer(script);
        self = &peer;
        TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(c.Passive);
        run.Window->IdFTPMorva->SetAcceptTimeout(1500);

        run.Upload(std::nullopt);  // connects
        ASSERT_TRUE(run.Boxes.empty()) << run.Boxes.front();
        for (int i = 0; i < 1000 && !before; ++i) usleep(10000);
        run.Upload(file.Path());
        ASSERT_EQ(run.Boxes.size(), 1u);
        EXPECT_EQ(run.Boxes.front(), c.Box);
        EXPECT_EQ(run.Icons.front(), mbError);
        EXPECT_FALSE(run.Window->AbortButton->isVisible());
        EXPECT_FALSE(run.Application.Terminated());
        EXPECT_TRUE(FileContent(file.Path()) == content) << "the local file changed";

        run.Upload(nextFile.Path());
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
        EXPECT_EQ(run.Boxes.size(), 2u);
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), c.Reconnects ? 2 : 1);
        const std::string data = peer.DataReceived();
        EXPECT_TRUE(data.size() >= dataBefore && data.substr(dataBefore) == next)
            << "the next upload did not arrive intact";
        EXPECT_EQ(run.LogCount("->> USER Ok"), c.Reconnects ? 2 : 1);
    }
}

// A server that stops reading the data connection: the window keeps answering, and
// "Abortar" ends the upload although no progress comes to take the request; the next
// upload on the same session arrives.
TEST(WindowFaults, AServerThatStopsReadingIsEndedByAbortar) {
    for (bool passive : {true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const std::string next = Payload(70001, 4);
        TLocalFile file("stall.bin", Payload(64 << 20, 5));
        TLocalFile nextFile("next.bin", next);
        std::atomic<std::size_t> dataBefore{0};
        Peer* self = nullptr;
        Steps script = Join(Session(), DataConnectionOpened(passive, "STOR stall.bin"));
        script.insert(script.end(), {Peer::Expect("ABOR"), Peer::Reply("426 Transfer aborted."),
                                     Peer::Reply("226 ABOR successful."),
                                     Peer::Do([&] { dataBefore = self->DataReceived().size(); })});
        Peer peer(Join(script, WholeUpload(passive, "next.bin", next.size())), 30000);
        self = &peer;
        TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(passive);
        // Clicks "Abortar" once the bar has stood still for a second: the send is stuck.
        int still = 0;
        int last = -1;
        int ticksWhileStuck = 0;
        WhenReady(run.Window.get(), [&] {
            const int value = run.Window->ProgressBar1->value();
            if (value <= 0 || value != last) {
                last = value;
                still = 0;
                return false;
            }
            ++ticksWhileStuck;
            if (++still < 100) return false;
            run.Window->AbortButton->click();
            return true;
        });
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{AbortedBox + IncompleteCopyLine("stall.bin")});
        EXPECT_GE(ticksWhileStuck, 100) << "the window did not answer while the send was stuck";
        EXPECT_FALSE(run.Window->AbortButton->isVisible());
        EXPECT_EQ(run.LogCount("->> ABOR"), 1);

        run.Upload(nextFile.Path());
        EXPECT_EQ(run.Boxes, (std::vector<std::string>{AbortedBox + IncompleteCopyLine("stall.bin"), SuccessBox}));
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), 1);
        const std::string data = peer.DataReceived();
        EXPECT_TRUE(data.size() >= dataBefore && data.substr(dataBefore) == next);
    }
}

// A server that goes silent before the data, in the middle of a reply or with none:
// "Abortar" drops the connection, the window says the transfer was aborted, and the next
// upload reconnects and arrives.
TEST(WindowFaults, AServerSilentBeforeTheDataIsEndedByAbortar) {
    struct Case {
        const char* Name;
        bool Passive;
        Steps Silence;  // the upload's steps up to the silence
    };
    const std::vector<Case> cases = {
        {"no reply to STOR", false, {Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR silent.bin")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = Payload(1 << 20, 7);
        const std::string next = Payload(70001, 4);
        TLocalFile file("silent.bin", content);
        TLocalFile nextFile("next.bin", next);
        std::atomic<bool> silent{false};
        Steps script = Join(Join(Session(), c.Silence), {Peer::Do([&] { silent = true; }), Peer::ExpectClose(),
                                                        Peer::AcceptControl()});
        Peer peer(Join(Join(script, Session()), WholeUpload(c.Passive, "next.bin", next.size())), 30000);
        TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(c.Passive);
        std::chrono::steady_clock::time_point clickedAt;
        WhenReady(run.Window.get(), [&] {
            if (!silent || !run.Window->AbortButton->isVisible()) return false;
            clickedAt = std::chrono::steady_clock::now();
            run.Window->AbortButton->click();
            return true;
        });
        run.Upload(file.Path());
        EXPECT_LT(std::chrono::steady_clock::now() - clickedAt, std::chrono::seconds(3));
        EXPECT_EQ(run.Boxes, std::vector<std::string>{AbortedBox});
        EXPECT_FALSE(run.Window->AbortButton->isVisible());
        EXPECT_FALSE(run.Application.Terminated());
        EXPECT_TRUE(FileContent(file.Path()) == content) << "the local file changed";

        run.Upload(nextFile.Path());
        EXPECT_EQ(run.Boxes, (std::vector<std::string>{AbortedBox, SuccessBox}));
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), 2);
        EXPECT_EQ(peer.DataReceived(), next);
    }
}

// Failures while connecting, of the network and of the server: the fixed message, then the
// program ends; no file dialog.
TEST(WindowFaults, ConnectionFaultsShowTheFixedMessageAndEndTheProgram) {
    struct Case {
        const char* Name;
        std::string Host;  // empty: the peer
        int Port;          // 0: the peer's
        Steps Script;
    };
    const std::vector<Case> cases = {
        {"a refused connection", "127.0.0.1", UnusedPort(), {}},
        {"a host name that does not resolve", "300.fail.slow.test", 0, {}},
        {"a server that closes right after the greeting", "", 0, {Peer::Reply("220 ready"), Peer::CloseControl()}},
        {"a server that closes without a greeting", "", 0, {Peer::CloseControl()}},
        {"a greeting that refuses", "", 0, {Peer::Reply("421 Too many users.")}},
        {"a garbage greeting", "", 0, {Peer::Raw("\x01\x02\x03\x04garbage\r\n")}},
        {"a greeting without a code", "", 0, {Peer::Reply("Welcome to the server")}},
        {"a greeting over the maximum line length", "", 0, {Peer::Reply("220 " + std::string(20000, 'x'))}},
        {"a server that closes after USER", "", 0,
         {Peer::Reply("220 ready"), Peer::Expect("USER morvauser"), Peer::CloseControl()}},
        {"a garbage reply to USER", "", 0,
         {Peer::Reply("220 ready"), Peer::Expect("USER morvauser"), Peer::Raw("\xff\xfe\r\n")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(c.Script);
        TEnvironmentOverride environment(
            Account(c.Host.empty() ? "127.0.0.1" : c.Host, c.Port ? c.Port : peer.Port(), std::nullopt));
        TWindowRun run;
        run.Upload("/etc/hostname");
        EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
        EXPECT_EQ(run.Icons, std::vector<TMessageBoxIcon>{mbInformation});
        EXPECT_TRUE(run.Application.Terminated());
        EXPECT_TRUE(run.DialogTitles.empty());
        EXPECT_FALSE(run.Window->Busy());
        EXPECT_FALSE(run.LogHasPrefix("->> STOR"));
    }
}

// Closing the window in the middle of each wait of a command ends the command at once:
// no box, the program ends, nothing left running.
TEST(WindowFaults, ClosingTheWindowInTheMiddleOfAWaitEndsTheProgram) {
    struct Case {
        const char* Name;
        std::string Host;  // empty: the peer
        bool Passive;
        Steps Script;      // the peer's; a mark step says when the wait has begun
        bool Blackhole = false;
    };
    std::atomic<bool> waiting{false};
    const Peer::Step mark = Peer::Do([&] { waiting = true; });
    const Peer::Step hold = Peer::Pause(20000);
    const std::vector<Case> cases = {
        {"a slow name lookup", "9000.slow.test", true, {}},
        {"a connect that is never answered", "127.0.0.1", true, {}, true},
        {"a greeting cut in the middle", "", true, {Peer::Raw("220-Welcome\r\n"), mark, hold}},
        {"a PASV reply cut in the middle", "", true,
         Join(Session(), {Peer::Expect("PASV"), Peer::Raw("227-Entering\r\n"), mark, hold})},
        {"a server that stops reading the data", "", true, Join(Session(), Join(DataConnectionOpened(true, "STOR f.bin"), {mark, hold}))},
        {"the active-mode wait for the server", "", false,
         Join(Session(), {Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR f.bin"),
                          Peer::Reply("150 Go ahead"), mark, hold})},
        {"a final reply cut in the middle", "", true,
         Join(Session(), Join(DataConnectionOpened(true, "STOR f.bin"), {Peer::ReadData(), Peer::Raw("226-Transfer\r\n"), mark, hold}))},
    };
    TLocalFile file("f.bin", Payload(32 << 20, 6));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        waiting = c.Script.empty();
        Peer peer(c.Script, 30000);
        std::unique_ptr<TBlackHole> blackhole;
        if (c.Blackhole) blackhole = std::make_unique<TBlackHole>();
        const int port = blackhole ? blackhole->Port() : peer.Port();
        TEnvironmentOverride environment(Account(c.Host.empty() ? "127.0.0.1" : c.Host, port, std::nullopt));
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(c.Passive);
        std::chrono::steady_clock::time_point closedAt;
        std::chrono::steady_clock::time_point waitingSince;
        bool seen = false;
        WhenReady(run.Window.get(), [&] {
            if (!waiting || !run.Window->Busy()) return false;
            if (!seen) {
                seen = true;
                waitingSince = std::chrono::steady_clock::now();
            }
            if (std::chrono::steady_clock::now() - waitingSince < std::chrono::milliseconds(500)) return false;
            closedAt = std::chrono::steady_clock::now();
            run.Window->close();
            return true;
        });
        run.Upload(file.Path());
        ASSERT_TRUE(seen) << "the command ended before the window was closed";
        EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(2));
        EXPECT_TRUE(run.Boxes.empty()) << run.Boxes.front();
        EXPECT_TRUE(run.Application.Terminated());
        EXPECT_FALSE(run.Window->isVisible());
        EXPECT_FALSE(run.Window->Busy());
        EXPECT_FALSE(run.Window->IdFTPMorva->IsConnectionOpen());
    }
}

}  // namespace
}  // namespace morva::test
