// The FTP session: interrupted from another thread while it waits, without a time limit, for
// a server that stays silent, the wait ends at once with an error; kept alive while idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/errors.h"
#include "fixtures/ftp_script.h"
#include "platform/clock.h"
#include "transfer/ftp_session.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

TEST(FtpSessionInterrupt, AWaitForASilentServerEndsAtOnce) {
    struct Case {
        const char* What;
        bool Passive;
        Steps Silence;  // after the session: the server stops answering
        void (*Call)(TFtpSession&);
    };
    const std::vector<Case> cases = {
        {"a reply to MKD", true, {Peer::Expect("MKD x"), Peer::Pause(5000)},
         [](TFtpSession& ASession) { ASession.MakeFolder("x"); }},
        {"a listing's data", true,
         {Peer::Expect("FEAT"), Peer::Reply("211 End"), Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("LIST"),
          Peer::AcceptData(), Peer::Reply("150 Here it comes"), Peer::Pause(5000)},
         [](TFtpSession& ASession) { ASession.List(""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Peer peer(Join(Session(), c.Silence));
        // The session lives on a thread of its own, as a further session of a job does.
        std::mutex lock;
        TFtpSession* live = nullptr;
        std::atomic<bool> ready{false};
        bool connected = false;
        bool raised = false;
        std::int64_t took = 0;
        std::thread worker([&] {
            TUploadRun run(peer.Port(), c.Passive);
            connected = run.Connect();
            TFtpSession& session = *run.Session;
            // The listing's data connection is noted as it opens, as the pool does.
            run.Ftp->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t) { session.NoteSockets(); };
            session.NoteSockets();
            {
                const std::lock_guard<std::mutex> guard(lock);
                live = &session;
            }
            ready = true;
            const std::int64_t start = MonotonicMs();
            try {
                if (connected) c.Call(session);
            } catch (...) {
                raised = true;
            }
            took = MonotonicMs() - start;
            const std::lock_guard<std::mutex> guard(lock);
            live = nullptr;
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (live) live->Interrupt();
        }
        worker.join();
        ASSERT_TRUE(connected);
        EXPECT_TRUE(raised);
        EXPECT_LT(took, 4000);  // a hang guard: the server stays silent for 5 s
    }
}

// An idle session kept alive answers its NOOP; one the server has ended raises, so that the
// caller opens it again.
TEST(FtpSessionKeepAlive, SendsNoopAndRaisesWhenTheServerEndedTheSession) {
    Peer peer(Join(Session(), {Peer::Expect("NOOP"), Peer::Reply("200 NOOP ok."), Peer::Expect("NOOP"),
                               Peer::Reply("421 Timeout."), Peer::CloseControl()}));
    TUploadRun run(peer.Port(), true);
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    run.Session->KeepAlive();
    EXPECT_TRUE(run.Session->IsOpen());
    EXPECT_THROW(run.Session->KeepAlive(), EIdProtocolReplyError);
    ExpectScriptDone(peer);
    EXPECT_EQ(run.SentLines("NOOP"), 2);
}

}  // namespace
}  // namespace morva::test
