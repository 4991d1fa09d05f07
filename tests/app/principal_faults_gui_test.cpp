// The window through the faults of broken networks, odd servers and hostile ones, against
// the scripted FTP peer and the real daemon: what the user is shown, that no success is
// shown for an upload that did not complete, that the local file stays as it was, and that
// the next upload in the same window arrives byte for byte (on a new connection where the
// old one was lost).
// Failures while connecting end the program after the fixed message; closing the window in
// the middle of any wait ends the command at once.
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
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

std::string FileContent(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The steps of an upload of ARemote up to the server's 150 with the data connection open.
Steps DataOpened(bool APassive, const std::string& ARemote) {
    if (APassive)
        return {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR " + ARemote), Peer::AcceptData(),
                Peer::Reply("150 Go ahead")};
    return {Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR " + ARemote), Peer::Reply("150 Go ahead"),
            Peer::ConnectData()};
}

// A whole upload of ARemote (ASize bytes) with its size check.
Steps WholeUpload(bool APassive, const std::string& ARemote, std::size_t ASize) {
    return Join(DataOpened(APassive, ARemote), {Peer::ReadData(), Peer::Reply("226 Transfer complete."),
                                                Peer::Expect("SIZE " + ARemote), Peer::Reply("213 " + std::to_string(ASize))});
}

// Makes the window thread see files as an unprivileged user while it lives: root reads a
// file of mode 000 all the same. The file system identity is the calling thread's only.
class TUnprivilegedFiles {
public:
    TUnprivilegedFiles() : FOld(geteuid() == 0 ? setfsuid(65534) : -1) {}
    ~TUnprivilegedFiles() {
        if (FOld >= 0) setfsuid(static_cast<uid_t>(FOld));
    }
    TUnprivilegedFiles(const TUnprivilegedFiles&) = delete;
    TUnprivilegedFiles& operator=(const TUnprivilegedFiles&) = delete;

private:
    int FOld;
};

// A faulty upload after a session that is already open, then the next upload in the same
// window.
TEST(WindowFaults, UploadFaultsAreShownAndTheNextUploadArrives) {
    enum TChoice { cFile, cMissing, cFolder, cNoPermission };
    enum TLocal { lUntouched, lCut, lDeleted };
    struct Case {
        const char* Name;
        bool Passive;
        Steps Before;  // after the session, before the upload is chosen
        std::function<Steps(const std::string& APath)> Fault;
        bool Reconnects;
        std::string Box;  // "@" stands for the chosen path; a trailing "*" matches any end
        TChoice Choice = cFile;
        TLocal Local = lUntouched;
    };
    const std::size_t size = 16 << 20;
    const std::string failed = "MORVA FTP: ";
    auto opened = [](bool APassive) { return DataOpened(APassive, "fault.bin"); };
    auto with = [](Steps AFirst, const Steps& AThen) { return Join(std::move(AFirst), AThen); };
    const std::vector<Case> cases = {
        {"control connection dropped before the upload", true, {Peer::CloseControl()},
         [](const std::string&) { return Steps{}; }, true, failed + "Connection Closed Gracefully."},
        {"control connection dropped during the upload", true, {},
         [&](const std::string&) {
             return with(opened(true), {Peer::ReadData(20000), Peer::CloseControl(), Peer::ReadData()});
         },
         true, failed + "Connection Closed Gracefully."},
        {"data connection reset mid-transfer", true, {},
         [&](const std::string&) {
             return with(opened(true),
                         {Peer::ReadData(20000), Peer::ResetData(), Peer::Reply("426 Connection reset; transfer aborted.")});
         },
         false, failed + "Socket Error # 10054\r\nConnection reset by peer."},
        {"data connection reset mid-transfer, active", false, {},
         [&](const std::string&) {
             return with(opened(false),
                         {Peer::ReadData(20000), Peer::ResetData(), Peer::Reply("426 Connection reset; transfer aborted.")});
         },
         false, failed + "Socket Error # 10054\r\nConnection reset by peer."},
        {"STOR refused with 550", true, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("550 fault.bin: Permission denied.")};
         },
         false, failed + "fault.bin: Permission denied.\r\n"},
        {"STOR refused with 452", false, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("452 Insufficient storage space.")};
         },
         false, failed + "Insufficient storage space.\r\n"},
        {"552 after the data", true, {},
         [&](const std::string&) {
             return with(opened(true), {Peer::ReadData(), Peer::Reply("552 Exceeded storage allocation.")});
         },
         false, failed + "Exceeded storage allocation.\r\n"},
        {"452 after the data", false, {},
         [&](const std::string&) {
             return with(opened(false), {Peer::ReadData(), Peer::Reply("452 Disk full.")});
         },
         false, failed + "Disk full.\r\n"},
        {"a final reply outside the accepted codes", true, {},
         [&](const std::string&) { return with(opened(true), {Peer::ReadData(), Peer::Reply("200 Whatever.")}); },
         false, failed + "Whatever.\r\n"},
        {"PASV with a port of 256", true, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PASV"), Peer::Reply("227 Entering Passive Mode (127,0,0,1,256,1)")};
         },
         false, failed + "Invalid passive mode reply: 227 Entering Passive Mode (127,0,0,1,256,1)"},
        {"PASV with seven fields", true, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PASV"), Peer::Reply("227 Entering Passive Mode (127,0,0,1,4,21,99)")};
         },
         false, failed + "Invalid passive mode reply: 227 Entering Passive Mode (127,0,0,1,4,21,99)"},
        {"PASV without an address", true, {},
         [](const std::string&) { return Steps{Peer::Expect("PASV"), Peer::Reply("227 Entering Passive Mode")}; },
         false, failed + "Invalid passive mode reply: 227 Entering Passive Mode"},
        {"a garbage reply", true, {},
         [](const std::string&) { return Steps{Peer::Expect("PASV"), Peer::Raw("\x01\x02\x03\x04garbage\r\n")}; }, false,
         failed + "*"},
        {"a reply without a code", true, {},
         [](const std::string&) { return Steps{Peer::Expect("PASV"), Peer::Reply("Entering Passive Mode")}; }, false,
         failed + "ring Passive Mode\r\n"},
        {"a reply over the maximum line length", true, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PASV"), Peer::Reply("227 " + std::string(20000, 'x'))};
         },
         true, failed + "Max line length exceeded."},
        {"the accept wait times out, the server says 425", false, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("150 Opening data connection"), Peer::Reply("425 Can't open data connection.")};
         },
         false, failed + "Accept timed out."},
        {"the accept wait times out, the server says nothing more", false, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("150 Opening data connection")};
         },
         true, failed + "Accept timed out."},
        {"the local file is missing", true, {}, [](const std::string&) { return Steps{}; }, false,
         failed + "Cannot open file \"@\". No such file or directory", cMissing},
        {"the local file is a folder", true, {}, [](const std::string&) { return Steps{}; }, false,
         failed + "Cannot open file \"@\". Is a directory", cFolder},
        {"the local file may not be read", true, {}, [](const std::string&) { return Steps{}; }, false,
         failed + "Cannot open file \"@\". Permission denied", cNoPermission},
        {"the local file is cut short while it is sent", true, {},
         [&](const std::string& APath) {
             return with(opened(true), {Peer::ReadData(20000),
                                        Peer::Do([APath] { std::filesystem::resize_file(APath, 100000); }),
                                        Peer::ReadData(), Peer::Reply("226 Transfer complete.")});
         },
         false, failed + "No data to read: the source ended after *", cFile, lCut},
        {"the local file is deleted while it is sent", true, {},
         [&](const std::string& APath) {
             return with(opened(true), {Peer::ReadData(20000), Peer::Do([APath] { std::filesystem::remove(APath); }),
                                        Peer::ReadData(), Peer::Reply("226 Transfer complete."),
                                        Peer::Expect("SIZE fault.bin"), Peer::Reply("213 " + std::to_string(size))});
         },
         false, SuccessBox, cFile, lDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = Payload(size, 3);
        const std::string next = Payload(70001, 4);
        TLocalFile file("fault.bin", content);
        TLocalFile nextFile("next.bin", next);
        std::string chosen = file.Path();
        if (c.Choice == cMissing) chosen += ".apagado";
        if (c.Choice == cFolder) chosen = std::filesystem::path(file.Path()).parent_path();
        if (c.Choice == cNoPermission) {
            ASSERT_EQ(chmod(file.Path().c_str(), 0), 0);
        }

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
        if (c.Choice == cNoPermission) {
            TUnprivilegedFiles unprivileged;
            run.Upload(chosen);
        } else {
            run.Upload(chosen);
        }
        ASSERT_EQ(run.Boxes.size(), 1u);
        std::string box = c.Box;
        if (const std::size_t at = box.find('@'); at != std::string::npos) box.replace(at, 1, chosen);
        if (box.back() == '*')
            EXPECT_EQ(run.Boxes.front().substr(0, box.size() - 1), box.substr(0, box.size() - 1)) << run.Boxes.front();
        else
            EXPECT_EQ(run.Boxes.front(), box);
        EXPECT_EQ(run.Icons.front(), box == SuccessBox ? mbInformation : mbError);
        EXPECT_FALSE(run.Window->AbortButton->isVisible());
        EXPECT_FALSE(run.Application.Terminated());
        if (c.Local == lUntouched) {
            if (c.Choice == cNoPermission) chmod(file.Path().c_str(), 0600);
            EXPECT_TRUE(FileContent(file.Path()) == content) << "the local file changed";
        }

        run.Upload(nextFile.Path());
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
        EXPECT_EQ(run.Boxes.size(), 2u);
        EXPECT_TRUE(peer.WaitDone(10000));
        EXPECT_TRUE(peer.Failures().empty()) << (peer.Failures().empty() ? "" : peer.Failures().front());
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
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const std::string next = Payload(70001, 4);
        TLocalFile file("stall.bin", Payload(64 << 20, 5));
        TLocalFile nextFile("next.bin", next);
        std::atomic<std::size_t> dataBefore{0};
        Peer* self = nullptr;
        Steps script = Join(Session(), DataOpened(passive, "stall.bin"));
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
        EXPECT_EQ(run.Boxes, std::vector<std::string>{AbortedBox});
        EXPECT_GE(ticksWhileStuck, 100) << "the window did not answer while the send was stuck";
        EXPECT_FALSE(run.Window->AbortButton->isVisible());
        EXPECT_EQ(run.LogCount("->> ABOR"), 1);

        run.Upload(nextFile.Path());
        EXPECT_EQ(run.Boxes, (std::vector<std::string>{AbortedBox, SuccessBox}));
        EXPECT_TRUE(peer.WaitDone(10000));
        EXPECT_TRUE(peer.Failures().empty()) << (peer.Failures().empty() ? "" : peer.Failures().front());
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
        {"a PASV reply cut in the middle", true, {Peer::Expect("PASV"), Peer::Raw("227-Entering\r\n")}},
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
        EXPECT_TRUE(peer.WaitDone(10000));
        EXPECT_TRUE(peer.Failures().empty()) << (peer.Failures().empty() ? "" : peer.Failures().front());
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
        {"a server that stops reading the data", "", true, Join(Session(), Join(DataOpened(true, "f.bin"), {mark, hold}))},
        {"the active-mode wait for the server", "", false,
         Join(Session(), {Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR f.bin"),
                          Peer::Reply("150 Go ahead"), mark, hold})},
        {"a final reply cut in the middle", "", true,
         Join(Session(), Join(DataOpened(true, "f.bin"), {Peer::ReadData(), Peer::Raw("226-Transfer\r\n"), mark, hold}))},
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

// The daemon's processes that serve a connection to its port: found by their sockets.
std::vector<pid_t> SessionProcesses(const TFtpDaemon& ADaemon) {
    std::set<std::string> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        if (port == ADaemon.Port() && state == "01") sockets.insert("socket:[" + inode + "]");
    }
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (sockets.count(std::filesystem::read_symlink(fd.path(), linkError).string())) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

// The daemon's process for the window's session is killed before and during an upload:
// the connection is lost, the upload is refused with an error, and the next upload
// reconnects and arrives byte for byte.
TEST(WindowFaultsOnDaemon, ALostSessionIsShownAndTheNextUploadReconnects) {
    TFtpDaemon daemon({"-T", "2048"});  // 2 MiB/s: an upload of 8 MiB takes a while
    TEnvironmentOverride account(DaemonAccount(daemon));
    const std::string large = Payload(8 << 20, 21);
    const std::string next = Payload(300001, 22);
    TLocalFile largeFile("large.bin", large);
    TLocalFile nextFile("next.bin", next);
    for (bool during : {false, true}) {
        for (bool passive : {false, true}) {
            SCOPED_TRACE(std::string(during ? "during" : "before") + (passive ? ", passive" : ", active"));
            TWindowRun run;
            run.Window->ChkBxConexaoPassiva->setChecked(passive);
            run.Upload(std::nullopt);  // connects
            ASSERT_TRUE(run.Window->IdFTPMorva->IsConnectionOpen());
            auto kill = [&] {
                for (pid_t pid : SessionProcesses(daemon)) ::kill(pid, SIGKILL);
            };
            if (during)
                WhenTheBarMoves(run, kill);
            else
                kill();
            run.Upload(largeFile.Path());
            ASSERT_EQ(run.Boxes.size(), 1u);
            EXPECT_NE(run.Boxes.front(), SuccessBox);
            EXPECT_EQ(run.Boxes.front().rfind("MORVA FTP: ", 0), 0u) << run.Boxes.front();
            EXPECT_EQ(run.Icons.front(), mbError);
            EXPECT_FALSE(run.Application.Terminated());
            EXPECT_TRUE(FileContent(largeFile.Path()) == large);

            QObject::disconnect(run.Window->ProgressBar1, &QProgressBar::valueChanged, nullptr, nullptr);
            run.Upload(nextFile.Path());
            EXPECT_EQ(run.Boxes.back(), SuccessBox);
            EXPECT_EQ(run.LogCount("->> USER Ok"), 2);
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/next.bin") == next);
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/next.bin"));
        }
    }
}

}  // namespace
}  // namespace morva::test
