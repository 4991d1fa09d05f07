// The uploader on a session the server ended while it sat idle between uploads, against the
// scripted FTP peer: closed, reset, or with a "421" left unasked. The next upload notices it
// without sending a byte on the old connection, closes it, opens a new session and arrives;
// what the server sent passes the log. A session that is still alive is used as it is.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

std::string Lines(const std::vector<std::string>& ALines) {
    std::string text;
    for (const std::string& line : ALines) text += line + "\r\n";
    return text;
}

TEST(UploadIdleSession, ASessionTheServerEndedIsReopenedBeforeTheUpload) {
    struct Case {
        const char* Name;
        Steps Idle;           // what the server does while the session is idle
        bool Ended;           // the session has to be opened again
        std::string Logged;   // what the log received from the server meanwhile
    };
    const std::vector<Case> cases = {
        {"closed", {Peer::CloseControl()}, true, ""},
        {"reset", {Peer::ResetControl()}, true, ""},
        {"421, then closed", {Peer::Reply("421 Timeout."), Peer::CloseControl()}, true, "421 Timeout.\r\n"},
        {"421 on a connection left open", {Peer::Reply("421 Timeout.")}, true, "421 Timeout.\r\n"},
        {"a multi-line 421 cut short", {Peer::Raw("421-Idle too long\r\n421")}, true, "421-Idle too long\r\n421"},
        {"alive", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = Payload(70001, 7);
        TLocalFile file("idle.bin", content);
        std::atomic<bool> idle{false};
        Steps script = Join(Join(Session(), c.Idle), {Peer::Do([&] { idle = true; })});
        // A connection the peer did not close stays open a while after the client has looked.
        if (c.Ended) script = Join(Join(script, {Peer::Pause(1500), Peer::AcceptControl()}), Session());
        script = Join(script, WholeUpload(true, "idle.bin", content.size()));
        Peer peer(script);
        TUploadRun run(peer.Port(), true);
        std::string received;
        run.Log->OnReceived = [&](TComponent*, const std::string&, const std::string& AData) { received += AData; };
        int ended = 0;
        run.Uploader->OnSessionEnded = [&](TUploader*) {
            ++ended;
            EXPECT_FALSE(run.Ftp->IsConnectionOpen()) << "closed before it is opened again";
        };

        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        for (int i = 0; i < 1000 && !idle; ++i) usleep(10000);
        // What the peer sent has reached the client's socket: a line sent right after the
        // last reply may wait for its acknowledgement, which a receiver may delay a while.
        usleep(300000);

        const TQueueResult result = run.UploadQueued(file.Path());
        EXPECT_TRUE(result.Complete());
        EXPECT_EQ(result.Sent, 1);
        EXPECT_TRUE(run.ConnectErrors.empty()) << run.ConnectErrors.front();
        ExpectScriptDone(peer);
        EXPECT_EQ(ended, c.Ended ? 1 : 0);
        EXPECT_EQ(peer.ControlConnections(), c.Ended ? 2 : 1);
        EXPECT_NE(received.find(c.Logged), std::string::npos) << received;
        EXPECT_TRUE(peer.DataReceived() == content) << "the upload did not arrive intact";
        // Nothing went out on the old session after it was opened: no probe, no QUIT.
        const std::string session = Lines(SessionCommands({"USER morvauser", "PASS secret"}));
        EXPECT_EQ(run.Sent, session + (c.Ended ? session : "") + Lines({"PASV", "STOR idle.bin", "SIZE idle.bin"}));
    }
}

}  // namespace
}  // namespace morva::test
