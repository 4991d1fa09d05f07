// Sessions that fail and files that fail, against the scripted FTP peer. A session is open
// only in its folder: one whose change to the remote directory is refused is closed with
// nothing stored, made or deleted on it. A file whose session fails (a 421, another 4xx, a
// reset, a time-out) goes again on a new session after the back-off wait, up to the retries
// configured; a permanent refusal or a local file that cannot be read fails that file alone
// and the queue goes on; the user's abort ends a wait at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/publisher.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

// The wait before the first retry in these tests; each further one doubles it.
constexpr int RetryDelayMs = 20;

// An uploader with retries on, whose retries are recorded as "attempt/retries name wait".
struct TRetryRun : TUploadRun {
    explicit TRetryRun(int APort, int ARetries = 3) : TUploadRun(APort, true) {
        Configuration.Retries = ARetries;
        Uploader->SetRetryDelayMs(RetryDelayMs);
        Uploader->OnRetry = [this](TUploader*, int AAttempt, int ARetries, const std::string& AName, int ADelayMs,
                                   const std::string& AReason) {
            Retries.push_back(std::to_string(AAttempt) + "/" + std::to_string(ARetries) + " " + AName + " " +
                              std::to_string(ADelayMs));
            Reasons.push_back(AReason);
        };
    }
    std::vector<std::string> Retries;
    std::vector<std::string> Reasons;
};

// A session whose change to /httpdocs the server refuses with AReply.
Steps RefusedFolder(const std::string& AReply) {
    Steps steps = Session();
    steps.pop_back();
    steps.push_back(Peer::Reply(AReply));
    return steps;
}

TEST(SessionFolder, NothingIsSentOnASessionWhoseFolderChangeFailed) {
    struct Case {
        const char* Name;
        std::string Reply;
        std::string Error;
    };
    const std::vector<Case> replies = {
        {"missing", "550 No such directory.",
         "A pasta remota /httpdocs não existe no servidor (550 No such directory.)."},
        {"refused otherwise", "553 Not allowed.",
         "O servidor não deixou entrar na pasta remota /httpdocs (553 Not allowed.)."},
    };
    enum TJob { jQueue, jPool, jFolder };
    for (const Case& c : replies) {
        for (const TJob job : {jQueue, jPool, jFolder}) {
            SCOPED_TRACE(std::string(c.Name) + (job == jQueue ? " queue" : job == jPool ? " pool" : " folder"));
            TLocalFile a("a.bin", Payload(3000, 1));
            TLocalFile b("b.bin", Payload(3000, 2));
            // Anything sent after the refusal fails the close.
            Peer peer(Join(RefusedFolder(c.Reply), {Peer::ExpectClose()}), StepLimitMs);
            TRetryRun run(peer.Port());
            if (job == jQueue) {
                run.Uploader->Add({a.Path(), b.Path()});
                const TQueueResult result = run.Uploader->RunQueue();
                EXPECT_EQ(result.Sent, 0);
                EXPECT_EQ(result.Total, 2);
            } else if (job == jPool) {
                TUploadPool pool(*run.Uploader);
                pool.SetConnections(2);
                pool.Add({a.Path(), b.Path()});
                const TQueueResult result = pool.Run();
                EXPECT_EQ(result.Sent, 0);
                EXPECT_FALSE(result.Complete());
            } else {
                TPublisher publisher(*run.Uploader);
                TPublishOptions options;
                options.Mode = pmMirror;
                options.Delete = true;
                EXPECT_THROW(publisher.MakePlan(std::filesystem::path(a.Path()).parent_path().string(), options),
                             EPublishError);
            }
            ASSERT_EQ(run.ConnectErrors.size(), 1u) << "one connection, no further attempt";
            EXPECT_EQ(run.ConnectErrors.front(), c.Error);
            EXPECT_FALSE(run.Ftp->IsConnectionOpen());
            ExpectScriptDone(peer);
            EXPECT_EQ(run.Sent, "USER morvauser\r\nPASS secret\r\nTYPE I\r\nSYST\r\nCWD /httpdocs\r\n");
            EXPECT_TRUE(run.Retries.empty());
        }
    }
}

TEST(UploadRetry, AFileWhoseSessionFailedGoesAgainOnANewSession) {
    const std::string content = Payload(200000, 3);
    struct Case {
        const char* Name;
        Steps Fault;          // after the session: the failed attempt
        std::string Reason;   // the start of the reason logged
        int ReadTimeoutMs = 0;
    };
    const Steps opened = DataConnectionOpened(true, "STOR r.bin");
    const std::vector<Case> cases = {
        {"421 to STOR", {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR r.bin"),
                         Peer::Reply("421 Too many users.")},
         "421 Too many users"},
        {"450 to STOR", {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR r.bin"),
                         Peer::Reply("450 File busy.")},
         "450 File busy"},
        {"451 after the data", Join(opened, {Peer::ReadData(), Peer::Reply("451 Local error.")}), "451 Local error"},
        {"control connection reset during the data", Join(opened, {Peer::ReadData(50000), Peer::ResetControl(),
                                                                   Peer::ResetData()}),
         ""},
        // The peer stays silent a while longer than the client waits.
        {"no final reply", Join(opened, {Peer::ReadData(), Peer::Pause(1300)}), "", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TLocalFile file("r.bin", content);
        Peer peer(Join(Join(Join(Session(), c.Fault), Join({Peer::AcceptControl()}, Session())),
                       WholeUpload(true, "r.bin", content.size())),
                  StepLimitMs);
        TRetryRun run(peer.Port());
        run.Ftp->SetReadTimeout(c.ReadTimeoutMs);
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        const TQueueResult result = run.UploadQueued(file.Path());
        EXPECT_TRUE(result.Complete());
        EXPECT_EQ(result.Sent, 1);
        EXPECT_EQ(run.Retries, std::vector<std::string>{"1/3 r.bin 20"});
        ASSERT_EQ(run.Reasons.size(), 1u);
        EXPECT_EQ(run.Reasons.front().rfind(c.Reason, 0), 0u) << run.Reasons.front();
        EXPECT_FALSE(run.Reasons.front().empty());
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), 2);
        EXPECT_EQ(run.SentLines("USER "), 2);
        EXPECT_EQ(run.SentLines("STOR r.bin"), 2);
        const std::string data = peer.DataReceived();
        ASSERT_GE(data.size(), content.size());
        EXPECT_TRUE(data.compare(data.size() - content.size(), content.size(), content) == 0)
            << "the file did not arrive whole on the new session";
    }
}

TEST(UploadRetry, RetriesStopAtTheConfiguredCountWaitingTwiceAsLongEachTime) {
    auto refused = [] {
        return Steps{Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR r.bin"), Peer::Reply("421 Busy.")};
    };
    for (const int retries : {0, 2}) {
        SCOPED_TRACE(retries);
        TLocalFile file("r.bin", "abc");
        Steps script = Join(Session(), refused());
        for (int i = 0; i < retries; ++i)
            script = Join(script, Join(Join({Peer::AcceptControl()}, Session()), refused()));
        Peer peer(script, StepLimitMs);
        TRetryRun run(peer.Port(), retries);
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        const TQueueResult result = run.UploadQueued(file.Path());
        EXPECT_EQ(result.Sent, 0);
        EXPECT_EQ(result.Total, 1);
        ASSERT_EQ(result.Failed.size(), 1u);
        EXPECT_EQ(result.Failed.front().ErrorText.rfind("Busy.", 0), 0u) << result.Failed.front().ErrorText;
        const std::vector<std::string> expected =
            retries == 0 ? std::vector<std::string>{} : std::vector<std::string>{"1/2 r.bin 20", "2/2 r.bin 40"};
        EXPECT_EQ(run.Retries, expected);
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), retries + 1);
        EXPECT_EQ(run.SentLines("STOR "), retries + 1);
    }
}

// A server that aborts the transfer (426) at every attempt fails that file once the retries
// are spent; the next file of the queue goes on the same session.
TEST(UploadRetry, AFileTheServerAbortsAtEveryAttemptFailsAloneAfterItsRetries) {
    const std::string content = Payload(20000, 4);
    TLocalFile r("r.bin", content);
    TLocalFile s("s.bin", "next");
    const Steps aborted =
        Join(DataConnectionOpened(true, "STOR r.bin"), {Peer::ReadData(), Peer::Reply("426 Transfer aborted.")});
    Peer peer(Join(Join(Join(Session(), aborted), Join(Join({Peer::AcceptControl()}, Session()), aborted)),
                   WholeUpload(true, "s.bin", 4)),
              StepLimitMs);
    TRetryRun run(peer.Port(), 1);
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    run.Uploader->Add({r.Path(), s.Path()});
    const TQueueResult result = run.Uploader->RunQueue();
    EXPECT_EQ(result.Sent, 1);
    EXPECT_EQ(result.Total, 2);
    EXPECT_FALSE(result.Last.has_value());
    ASSERT_EQ(result.Failed.size(), 1u);
    EXPECT_EQ(result.Failed.front().LocalPath, r.Path());
    EXPECT_EQ(result.Failed.front().Outcome, uoFailed);
    EXPECT_EQ(result.Failed.front().ErrorText, "O servidor interrompeu a transferência em todas as 2 tentativas.");
    EXPECT_EQ(run.Retries, std::vector<std::string>{"1/1 r.bin 20"});
    ExpectScriptDone(peer);
    EXPECT_EQ(run.SentLines("STOR r.bin"), 2);
    EXPECT_EQ(run.SentLines("ABOR"), 0);
}

// Three files, the second refused for good or gone from the disk: the first and third arrive,
// the second fails alone with its reason, and nothing is retried.
TEST(UploadRetry, AFileThatFailsForGoodFailsAloneAndTheQueueGoesOn) {
    const std::string first = Payload(4000, 4);
    const std::string third = Payload(5000, 5);
    struct Case {
        const char* Name;
        Steps Second;
        std::string Error;  // the start of the second file's error
    };
    const std::vector<Case> cases = {
        {"550 to STOR",
         {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR b.bin"), Peer::Reply("550 Permission denied.")},
         "Permission denied."},
        {"local file gone", {}, "Cannot open file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TLocalFile a("a.bin", first);
        TLocalFile b("b.bin", "bb");
        TLocalFile d("d.bin", third);
        if (c.Second.empty()) std::filesystem::remove(b.Path());
        Peer peer(Join(Join(Join(Session(), WholeUpload(true, "a.bin", first.size())), c.Second),
                       WholeUpload(true, "d.bin", third.size())),
                  StepLimitMs);
        TRetryRun run(peer.Port());
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        run.Uploader->Add({a.Path(), b.Path(), d.Path()});
        const TQueueResult result = run.Uploader->RunQueue();
        EXPECT_EQ(result.Sent, 2);
        EXPECT_EQ(result.Total, 3);
        EXPECT_FALSE(result.Complete());
        ASSERT_EQ(result.Failed.size(), 1u);
        EXPECT_EQ(result.Failed.front().LocalPath, b.Path());
        EXPECT_EQ(result.Failed.front().ErrorText.rfind(c.Error, 0), 0u) << result.Failed.front().ErrorText;
        EXPECT_TRUE(run.Retries.empty());
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), 1);
        EXPECT_TRUE(peer.DataReceived() == first + third);
    }
}

// Abortar during the wait before a retry ends the file at once, aborted, with no new session.
TEST(UploadRetry, AnAbortEndsTheWaitBeforeARetry) {
    TLocalFile file("r.bin", "abc");
    Peer peer(Join(Session(),
                   {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR r.bin"), Peer::Reply("421 Busy.")}),
              StepLimitMs);
    TRetryRun run(peer.Port());
    run.Uploader->SetRetryDelayMs(20000);
    run.Uploader->OnRetry = [&](TUploader*, int, int, const std::string&, int, const std::string&) {
        run.Application.CallLater(100, [&] { run.Uploader->RequestAbort(); });
    };
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    const auto start = std::chrono::steady_clock::now();
    const TQueueResult result = run.UploadQueued(file.Path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the wait went on";
    ASSERT_TRUE(result.Last);
    EXPECT_EQ(result.Last->Outcome, uoAborted);
    EXPECT_TRUE(result.Failed.empty());
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.ControlConnections(), 1);
}

}  // namespace
}  // namespace morva::test
