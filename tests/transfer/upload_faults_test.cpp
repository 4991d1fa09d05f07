// The uploader through the faults of broken networks, odd servers and hostile ones, against
// the scripted FTP peer: each faulty upload ends with its result (failed with the error's
// text, or aborted), never as sent when it did not complete; the local file stays as it
// was; and the next upload arrives byte for byte, on a new connection where the old one was
// lost. A server that stops reading, or stays silent before the data, is ended by the abort
// although no work event comes to take the request.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "fixtures/ftp_script.h"
#include "platform/clock.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

// The next upload after a fault: sent whole, connecting again when the session was lost.
void ExpectNextUploadArrives(TUploadRun& ARun, const std::string& APath) {
    // Goes through the queue and not through SendFile, because the queue is what opens a lost
    // session again; the tests themselves call Connect just once.
    const TQueueResult next = ARun.UploadQueued(APath);
    EXPECT_TRUE(next.Complete());
    EXPECT_EQ(next.Sent, 1);
    EXPECT_TRUE(ARun.ConnectErrors.empty()) << ARun.ConnectErrors.front();
}

// A faulty upload after a session that is already open, then the next upload on the same
// uploader.
TEST(UploadFaults, FaultsEndAsResultsAndTheNextUploadArrives) {
    // Which path is handed to SendFile: the temporary file itself, that name with a suffix that
    // does not exist, its folder, or the file with mode 0.
    enum TChoice { cFile, cMissing, cFolder, cNoPermission };
    // What the fault does to the file on disk. Only lUntouched has its content compared
    // afterwards.
    enum TLocal { lUntouched, lCut, lDeleted };
    struct Case {
        const char* Name;
        bool Passive;
        Steps Before;  // after the session, before the upload is chosen
        // A function and not a ready list, because the steps that cut or delete the file need its
        // path, which exists only once the loop has created it.
        std::function<Steps(const std::string& APath)> Fault;
        // Whether the fault costs the session. It adds a second control connection and login to
        // the script, and sets the expected number of connections and USER commands to 2.
        bool Reconnects;
        // For a refusal the text is the reply without its first four characters: "452 Disk full."
        // gives "Disk full." and a line end. The same cut turns "Entering Passive Mode", which has
        // no code, into "ring Passive Mode".
        std::string Error;  // the failure's text; "@" stands for the chosen path, a trailing "*" matches any end
        TChoice Choice = cFile;
        TLocal Local = lUntouched;
    };
    // Far more than the 20000 bytes the peer reads before a fault strikes, so the client is still
    // sending at that moment.
    const std::size_t size = 16 << 20;
    const std::string sent = "";  // no error: the upload is sent and verified
    auto opened = [](bool APassive) { return DataConnectionOpened(APassive, "STOR fault.bin"); };
    auto with = [](Steps AFirst, const Steps& AThen) { return Join(std::move(AFirst), AThen); };
    const std::vector<Case> cases = {
        {"control connection dropped before the upload", true, {Peer::CloseControl()},
         [](const std::string&) { return Steps{}; }, true, "Connection Closed Gracefully."},
        {"control connection dropped during the upload", true, {},
         [&](const std::string&) {
             // The peer goes on reading the data after closing the control connection, so the data
             // side works to the end and the error can come only from the missing final reply.
             return with(opened(true), {Peer::ReadData(20000), Peer::CloseControl(), Peer::ReadData()});
         },
         true, "Connection Closed Gracefully."},
        {"data connection reset mid-transfer", true, {},
         [&](const std::string&) {
             // The 426 belongs to the broken transfer and has to be read with it; left over, it
             // would be taken as the answer to the next command. Once it is read the session is in
             // step again and no new login is needed.
             return with(opened(true),
                         {Peer::ReadData(20000), Peer::ResetData(), Peer::Reply("426 Connection reset; transfer aborted.")});
         },
         false, "Socket Error # 10054\r\nConnection reset by peer."},
        {"data connection reset mid-transfer, active", false, {},
         [&](const std::string&) {
             return with(opened(false),
                         {Peer::ReadData(20000), Peer::ResetData(), Peer::Reply("426 Connection reset; transfer aborted.")});
         },
         false, "Socket Error # 10054\r\nConnection reset by peer."},
        {"STOR refused with 550", true, {},
         [](const std::string&) {
             // The refusal arrives after the passive address was given but before any data, so the
             // prepared data connection has to be given up without harm to the session.
             return Steps{Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("550 fault.bin: Permission denied.")};
         },
         false, "fault.bin: Permission denied.\r\n"},
        {"STOR refused with 452", false, {},
         [](const std::string&) {
             return Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("452 Insufficient storage space.")};
         },
         false, "Insufficient storage space.\r\n"},
        {"552 after the data", true, {},
         [&](const std::string&) {
             // Every byte was taken, yet the final reply decides: a 552 at this point still makes
             // the upload a failed one.
             return with(opened(true), {Peer::ReadData(), Peer::Reply("552 Exceeded storage allocation.")});
         },
         false, "Exceeded storage allocation.\r\n"},
        {"452 after the data", false, {},
         [&](const std::string&) { return with(opened(false), {Peer::ReadData(), Peer::Reply("452 Disk full.")}); },
         false, "Disk full.\r\n"},
        {"a final reply outside the accepted codes", true, {},
         [&](const std::string&) { return with(opened(true), {Peer::ReadData(), Peer::Reply("200 Whatever.")}); },
         false, "Whatever.\r\n"},
        {"PASV with a port of 256", true, {},
         [](const std::string&) {
             // Each field is one byte, so 256 is out of range. Calculated anyway, the port would
             // be 256 * 256 + 1 = 65537, above the highest port, 65535.
             return Steps{Peer::Expect("PASV"), Peer::Reply("227 Entering Passive Mode (127,0,0,1,256,1)")};
         },
         false, "Invalid passive mode reply: 227 Entering Passive Mode (127,0,0,1,256,1)"},
        {"PASV with seven fields", true, {},
         [](const std::string&) {
             // Four fields for the address and two for the port make six. The first six alone
             // would give a valid port, 4 * 256 + 21 = 1045, so the reply is rejected only if the
             // extra field is noticed.
             return Steps{Peer::Expect("PASV"), Peer::Reply("227 Entering Passive Mode (127,0,0,1,4,21,99)")};
         },
         false, "Invalid passive mode reply: 227 Entering Passive Mode (127,0,0,1,4,21,99)"},
        {"PASV without an address", true, {},
         [](const std::string&) { return Steps{Peer::Expect("PASV"), Peer::Reply("227 Entering Passive Mode")}; },
         false, "Invalid passive mode reply: 227 Entering Passive Mode"},
        {"a garbage reply", true, {},
         [](const std::string&) { return Steps{Peer::Expect("PASV"), Peer::Raw("\x01\x02\x03\x04garbage\r\n")}; }, false,
         "*"},
        {"a reply without a code", true, {},
         [](const std::string&) { return Steps{Peer::Expect("PASV"), Peer::Reply("Entering Passive Mode")}; }, false,
         "ring Passive Mode\r\n"},
        {"a reply over the maximum line length", true, {},
         [](const std::string&) {
             // The only malformed reply in this table that costs the session: the limit is hit
             // inside the line, and the next upload has to log in again.
             return Steps{Peer::Expect("PASV"), Peer::Reply("227 " + std::string(20000, 'x'))};
         },
         true, "Max line length exceeded."},
        {"the accept wait times out, the server says 425", false, {},
         [](const std::string&) {
             // The peer never connects to the client's port. The 425 is read after the wait has
             // run out, which keeps the session usable, but the reported error remains the timeout
             // and not the server's text.
             return Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("150 Opening data connection"), Peer::Reply("425 Can't open data connection.")};
         },
         false, "Accept timed out."},
        {"the accept wait times out, the server says nothing more", false, {},
         [](const std::string&) {
             // Here no final reply follows the 150, so the transfer stays unanswered on the
             // control connection and the next upload needs a new one.
             return Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR fault.bin"),
                          Peer::Reply("150 Opening data connection")};
         },
         true, "Accept timed out."},
        {"the local file is missing", true, {}, [](const std::string&) { return Steps{}; }, false,
         "Cannot open file \"@\". No such file or directory", cMissing},
        {"the local file is a folder", true, {}, [](const std::string&) { return Steps{}; }, false,
         "Cannot open file \"@\". Is a directory", cFolder},
        {"the local file may not be read", true, {}, [](const std::string&) { return Steps{}; }, false,
         "Cannot open file \"@\". Permission denied", cNoPermission},
        {"the local file is cut short while it is sent", true, {},
         [&](const std::string& APath) {
             // The file shrinks from 16 MiB to 100000 bytes under the open reader. How far the
             // client had read by then varies, hence the open end of the expected text. The 226
             // does not help: the source came up short, so the upload counts as failed.
             return with(opened(true), {Peer::ReadData(20000),
                                        Peer::Do([APath] { std::filesystem::resize_file(APath, 100000); }),
                                        Peer::ReadData(), Peer::Reply("226 Transfer complete.")});
         },
         false, "No data to read: the source ended after *", cFile, lCut},
        {"the local file is deleted while it is sent", true, {},
         [&](const std::string& APath) {
             // Removing the name does not take the data from a process that has the file open, so
             // the upload runs to its end and SIZE confirms all 16 MiB.
             return with(opened(true), {Peer::ReadData(20000), Peer::Do([APath] { std::filesystem::remove(APath); }),
                                        Peer::ReadData(), Peer::Reply("226 Transfer complete."),
                                        Peer::Expect("SIZE fault.bin"), Peer::Reply("213 " + std::to_string(size))});
         },
         false, sent, cFile, lDeleted},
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

        // Set by the peer's script and polled by the test, hence atomic.
        std::atomic<bool> before{false};
        std::atomic<std::size_t> dataBefore{0};
        // The script needs the peer for its byte count, but the peer is built from the script. The
        // pointer closes that circle: it is set right after construction, and the step that uses
        // it cannot run until the client has connected and gone through the session.
        Peer* self = nullptr;
        Steps script = Join(Session(), c.Before);
        script.push_back(Peer::Do([&] { before = true; }));
        script = Join(script, c.Fault(file.Path()));
        if (c.Reconnects) script = Join(Join(script, {Peer::AcceptControl()}), Session());
        // Must stand between the fault and the next upload: it marks where the faulty upload's
        // bytes end, so that the rest can be compared with next.bin alone.
        script.push_back(Peer::Do([&] { dataBefore = self->DataReceived().size(); }));
        script = Join(script, WholeUpload(c.Passive, "next.bin", next.size()));
        Peer peer(script);
        self = &peer;
        TUploadRun run(peer.Port(), c.Passive);
        // Keeps the two cases in which the server never connects short; it has to be set before
        // the upload starts waiting.
        run.Ftp->SetAcceptTimeout(1500);

        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        // Waits up to 10 seconds (1000 times 10 ms) for the Before steps, so that the control
        // connection is already closed when the upload starts in the case that drops it.
        for (int i = 0; i < 1000 && !before; ++i) usleep(10000);
        TUploadResult result;
        if (c.Choice == cNoPermission) {
            // Mode 0 does not stop a process running as root from opening the file. The object
            // lives for this one upload only, so the later checks and the next upload run without
            // it.
            TUnprivilegedFiles unprivileged;
            result = run.Uploader->SendFile(chosen);
        } else {
            result = run.Uploader->SendFile(chosen);
        }
        std::string error = c.Error;
        // Puts the real path in place of the mark, since the temporary path is not known when the
        // table is written.
        if (const std::size_t at = error.find('@'); at != std::string::npos) error.replace(at, 1, chosen);
        if (error.empty()) {
            EXPECT_EQ(result.Outcome, uoSent) << result.ErrorText;
            EXPECT_EQ(result.Verification, uvVerified);
        } else {
            EXPECT_EQ(result.Outcome, uoFailed);
            EXPECT_TRUE(result.Error);
            // Compares only what stands before the star. A lone "*" leaves an empty prefix, so any
            // text passes and just the failed outcome and the error flag count.
            if (error.back() == '*')
                EXPECT_EQ(result.ErrorText.substr(0, error.size() - 1), error.substr(0, error.size() - 1))
                    << result.ErrorText;
            else
                EXPECT_EQ(result.ErrorText, error);
        }
        // Holds for every case, sent or failed: the uploader must be back at rest before the next
        // upload.
        EXPECT_FALSE(run.Uploader->AbortOffered());
        EXPECT_EQ(run.Uploader->Phase(), tpIdle);
        if (c.Local == lUntouched) {
            // The mode has to be restored first, or the content could not be read back for the
            // comparison.
            if (c.Choice == cNoPermission) chmod(file.Path().c_str(), 0600);
            EXPECT_TRUE(FileContent(file.Path()) == content) << "the local file changed";
        }

        ExpectNextUploadArrives(run, nextFile.Path());
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), c.Reconnects ? 2 : 1);
        const std::string data = peer.DataReceived();
        // The size is tested first because substr throws when its start lies beyond the end.
        EXPECT_TRUE(data.size() >= dataBefore && data.substr(dataBefore) == next)
            << "the next upload did not arrive intact";
        EXPECT_EQ(run.SentLines("USER "), c.Reconnects ? 2 : 1);
    }
}

// A server that stops reading the data connection: the uploader keeps pumping, and the abort
// ends the upload although no work event comes to take the request; the next upload on the
// same session arrives.
TEST(UploadFaults, AServerThatStopsReadingIsEndedByTheAbort) {
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const std::string next = Payload(70001, 4);
        // Large enough to fill the socket buffers on both sides; a small file would fit into them
        // and the send would never get stuck.
        TLocalFile file("stall.bin", Payload(64 << 20, 5));
        TLocalFile nextFile("next.bin", next);
        std::atomic<std::size_t> dataBefore{0};
        Peer* self = nullptr;
        // No ReadData follows the opening, so the peer leaves the data untouched and waits for
        // ABOR on the control connection.
        Steps script = Join(Session(), DataConnectionOpened(passive, "STOR stall.bin"));
        script.insert(script.end(), {Peer::Expect("ABOR"), Peer::Reply("426 Transfer aborted."),
                                     Peer::Reply("226 ABOR successful."),
                                     Peer::Do([&] { dataBefore = self->DataReceived().size(); })});
        Peer peer(Join(script, WholeUpload(passive, "next.bin", next.size())), 30000);
        self = &peer;
        TUploadRun run(peer.Port(), passive);
        ASSERT_TRUE(run.Connect());
        // Asks for the abort once the count has stood still for a second: the send is stuck.
        std::int64_t last = -1;
        std::int64_t stillSince = 0;
        int pumpsWhileStuck = 0;
        bool requested = false;
        run.Application.OnPump = [&] {
            if (requested) return;
            const std::int64_t now = MonotonicMs();
            // Any progress starts the second anew, and so does a count of 0, as the time before
            // the first byte is no stall. If the count last changed at 5000 ms, the abort is
            // requested at the first pump from 6000 ms on.
            if (run.WorkCount <= 0 || run.WorkCount != last) {
                last = run.WorkCount;
                stillSince = now;
                pumpsWhileStuck = 0;
                return;
            }
            ++pumpsWhileStuck;
            if (now - stillSince < 1000) return;
            requested = true;
            run.Uploader->RequestAbort();
        };
        const TUploadResult result = run.Uploader->SendFile(file.Path());
        EXPECT_TRUE(requested);
        EXPECT_EQ(result.Outcome, uoAborted) << result.ErrorText;
        // The pumps are counted from the last progress only, so pumping during the normal part of
        // the transfer cannot satisfy this.
        EXPECT_GE(pumpsWhileStuck, 10) << "the uploader did not pump while the send was stuck";
        EXPECT_FALSE(run.Uploader->AbortOffered());
        EXPECT_EQ(run.SentLines("ABOR"), 1);

        run.Application.OnPump = nullptr;
        ExpectNextUploadArrives(run, nextFile.Path());
        ExpectScriptDone(peer);
        // Both replies to the abort were read, so the session survived and the next upload used it
        // without a new login.
        EXPECT_EQ(peer.ControlConnections(), 1);
        const std::string data = peer.DataReceived();
        EXPECT_TRUE(data.size() >= dataBefore && data.substr(dataBefore) == next);
    }
}

// A server that goes silent before the data, in the middle of a reply or with none: the
// abort drops the connection, the upload ends as aborted, and the next upload reconnects and
// arrives.
TEST(UploadFaults, AServerSilentBeforeTheDataIsEndedByTheAbort) {
    struct Case {
        const char* Name;
        bool Passive;
        Steps Silence;  // the upload's steps up to the silence
    };
    // "227-" opens a reply of several lines that ends only with a line starting "227 ". That line
    // never comes, so the client goes on waiting in the middle of the reply.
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
        // The peer expects the connection to be closed here, not an ABOR: the client is still owed
        // a reply. Only then does it accept the second connection.
        Steps script = Join(Join(Session(), c.Silence), {Peer::Do([&] { silent = true; }), Peer::ExpectClose(),
                                                        Peer::AcceptControl()});
        Peer peer(Join(Join(script, Session()), WholeUpload(c.Passive, "next.bin", next.size())), 30000);
        TUploadRun run(peer.Port(), c.Passive);
        ASSERT_TRUE(run.Connect());
        std::chrono::steady_clock::time_point requestedAt;
        bool requested = false;
        run.Application.OnPump = [&] {
            // Acts once, and only when the peer has reached its silence and the uploader offers
            // the abort; an earlier request would test another moment of the upload.
            if (requested || !silent || !run.Uploader->AbortOffered()) return;
            EXPECT_EQ(run.Uploader->Phase(), tpAwaitingDataConnection);
            requested = true;
            requestedAt = std::chrono::steady_clock::now();
            run.Uploader->RequestAbort();
        };
        const TUploadResult result = run.Uploader->SendFile(file.Path());
        // An assertion, because without a request requestedAt was never set and the time check
        // below would mean nothing.
        ASSERT_TRUE(requested);
        // Shows that the abort itself ended the wait, and not some longer timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - requestedAt, std::chrono::seconds(3));
        EXPECT_EQ(result.Outcome, uoAborted) << result.ErrorText;
        EXPECT_FALSE(run.Uploader->AbortOffered());
        EXPECT_TRUE(FileContent(file.Path()) == content) << "the local file changed";

        run.Application.OnPump = nullptr;
        ExpectNextUploadArrives(run, nextFile.Path());
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), 2);
        // No offset is needed here: the silent upload never got as far as sending data, so
        // everything received belongs to next.bin.
        EXPECT_EQ(peer.DataReceived(), next);
    }
}

}  // namespace
}  // namespace morva::test
