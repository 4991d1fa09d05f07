// A folder's files spread over several sessions against the real FTP daemon: the folders are
// made on session 1 before any file goes into them, each file is sent once by one session,
// the tree arrives byte for byte and a second run sends nothing; the publisher's events come
// on the calling thread; refused logins leave the job on the sessions it has. An abort in the
// middle stops every session and leaves no file under its real name that is not whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "platform/clock.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"
#include "transfer/upload_pool.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

// Session 1 on the daemon's account, a pool over it and the publisher of session 1, with
// what they report.
struct TPoolPublish {
    TUploadRun Run;
    TUploadPool Pool{*Run.Uploader};
    TPublisher Publisher{*Run.Uploader};
    std::map<int, std::string> SessionLines;
    std::vector<std::string> Refused;
    std::vector<int> Started;  // the indexes OnEntryStarted gave
    bool EventsOffThread = false;

    TPoolPublish(const TFtpDaemon& ADaemon, bool APassive, int AConnections) : Run(ADaemon.Port(), APassive) {
        Run.SpreadOver(Pool, ADaemon, AConnections);
        Pool.OnSessionLog = [this](TUploadPool*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
            if (AKind == slSent) SessionLines[AConnection] += AText;
        };
        Pool.OnSessionRefused = [this](TUploadPool*, int, const std::string& AReason) { Refused.push_back(AReason); };
        const std::thread::id caller = std::this_thread::get_id();
        Publisher.OnEntryStarted = [this, caller](TPublisher*, int AIndex, int, const std::string&) {
            EventsOffThread = EventsOffThread || std::this_thread::get_id() != caller;
            Started.push_back(AIndex);
        };
        Publisher.OnEntryDone = [this, caller](TPublisher*, const TPublishEntryResult&) {
            EventsOffThread = EventsOffThread || std::this_thread::get_id() != caller;
        };
    }

    // How many lines starting with APrefix all sessions sent.
    int AllLines(const std::string& APrefix) const {
        int count = CountLines(Run.Sent, APrefix);
        for (const auto& [connection, sent] : SessionLines) count += CountLines(sent, APrefix);
        return count;
    }
};

TEST(UploadPoolPublishOnDaemon, ATreeOverThreeSessionsArrivesWholeAndASecondRunSendsNothing) {
    TFtpDaemon daemon({"-T", "4096"});  // 4 MiB/s per session, so that the files are shared
    for (const bool passive : {false, true}) {
        const std::string name = passive ? "site-passive" : "site-active";
        SCOPED_TRACE(name);
        TTempFolder local;
        const fs::path root = fs::path(local.Path()) / name;
        std::vector<std::string> files = {".htaccess", "index.html", "vazio.txt"};
        for (int i = 0; i < 27; ++i)
            files.push_back("n" + std::to_string(i % 3) + "/m" + std::to_string(i % 2) + "/página " +
                            std::to_string(i) + ".bin");
        for (std::size_t i = 0; i < files.size(); ++i)
            WriteFile(root / files[i],
                      i == 2 ? std::string() : Payload(40000 + i * 7919, static_cast<std::uint32_t>(i)));
        fs::create_directories(root / "n0" / "vazia");

        TPoolPublish job(daemon, passive, 3);
        ASSERT_TRUE(job.Run.Connect());
        const TPublishPlan plan = job.Publisher.MakePlan(root.string(), TPublishOptions{});
        ASSERT_EQ(plan.FilesToSend(), static_cast<int>(files.size()));
        const TPublishResult result = job.Publisher.Run(plan, job.Pool);

        EXPECT_TRUE(result.Complete()) << result.ErrorText;
        EXPECT_EQ(result.Sent, static_cast<int>(files.size()));
        EXPECT_TRUE(job.Refused.empty());
        EXPECT_FALSE(job.EventsOffThread);
        // Each file taken once and numbered once.
        std::multiset<int> started(job.Started.begin(), job.Started.end());
        ASSERT_EQ(started.size(), files.size());
        for (int index = 1; index <= static_cast<int>(files.size()); ++index) EXPECT_EQ(started.count(index), 1u);
        for (const std::string& file : files) {
            const fs::path path(file);
            const std::string folder = path.has_parent_path() ? path.parent_path().string() + "/" : std::string();
            EXPECT_EQ(job.AllLines("STOR " + name + "/" + folder + PublishTempName(path.filename().string())), 1)
                << file;
        }
        // The folders were made by session 1 alone, and the further sessions had their share.
        EXPECT_EQ(CountLines(job.Run.Sent, "MKD "), job.AllLines("MKD "));
        EXPECT_GT(job.AllLines("STOR ") - CountLines(job.Run.Sent, "STOR "), 0);
        EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/" + name)), Tree(root));

        // Nothing changed: nothing is sent.
        const int stores = job.AllLines("STOR ");
        const TPublishPlan again = job.Publisher.MakePlan(root.string(), TPublishOptions{});
        EXPECT_EQ(again.FilesToSend(), 0);
        const TPublishResult second = job.Publisher.Run(again, job.Pool);
        EXPECT_TRUE(second.Complete());
        EXPECT_EQ(second.Sent, 0);
        EXPECT_EQ(second.UpToDate, static_cast<int>(files.size()));
        EXPECT_EQ(job.AllLines("STOR "), stores);
        EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/" + name)), Tree(root));
    }
}

// A server that takes two sessions from one address: the folder is published on those two.
TEST(UploadPoolPublishOnDaemon, RefusedLoginsLeaveTheJobOnTheSessionsItHas) {
    TFtpDaemon daemon({"-C", "2", "-T", "2048"});
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "site";
    for (int i = 0; i < 8; ++i)
        WriteFile(root / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i) + ".bin"),
                  Payload(150000, static_cast<std::uint32_t>(i)));
    TPoolPublish job(daemon, true, 4);
    ASSERT_TRUE(job.Run.Connect());
    const TPublishResult result = job.Publisher.Run(job.Publisher.MakePlan(root.string(), TPublishOptions{}), job.Pool);
    EXPECT_TRUE(result.Complete()) << result.ErrorText;
    EXPECT_EQ(result.Sent, 8);
    ASSERT_EQ(job.Refused.size(), 2u);
    for (const std::string& reason : job.Refused) EXPECT_NE(reason.find("onnections"), std::string::npos) << reason;
    EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/site")), Tree(root));
}

TEST(UploadPoolPublishOnDaemon, AnAbortStopsEverySessionAndLeavesNoPartUnderARealName) {
    TFtpDaemon daemon({"-T", "256"});  // 256 KiB/s per session: each file takes seconds
    for (const bool passive : {false, true}) {
        const std::string name = passive ? "site-passive" : "site-active";
        SCOPED_TRACE(name);
        TTempFolder local;
        const fs::path root = fs::path(local.Path()) / name;
        WriteFile(root / "a.txt", "pequeno");
        // Larger than what the sockets' buffers take in at once, so that data still flows.
        for (int i = 1; i <= 4; ++i)
            WriteFile(root / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i) + ".bin"),
                      Payload(12 << 20, static_cast<std::uint32_t>(i)));

        TPoolPublish job(daemon, passive, 3);
        ASSERT_TRUE(job.Run.Connect());
        // Abortar once every session has been sending for a while, as a click does: from the
        // pump, which also takes in what the further sessions reported.
        std::int64_t allSending = 0;
        std::int64_t abortedAt = 0;
        job.Run.Application.OnPump = [&] {
            job.Pool.DeliverEvents();
            if (abortedAt) return;
            if (!allSending && job.Started.size() >= 4) allSending = MonotonicMs();
            if (!allSending || MonotonicMs() - allSending < 400) return;
            abortedAt = MonotonicMs();
            job.Publisher.RequestAbort();
        };
        const TPublishPlan plan = job.Publisher.MakePlan(root.string(), TPublishOptions{});
        const TPublishResult result = job.Publisher.Run(plan, job.Pool);

        ASSERT_NE(abortedAt, 0);
        EXPECT_LT(MonotonicMs() - abortedAt, 3000);  // long before the files could be whole
        EXPECT_EQ(result.Outcome, uoAborted);
        EXPECT_LT(result.Sent, 2);  // the small one at most
        EXPECT_FALSE(job.EventsOffThread);
        for (const auto& [path, content] : Tree(daemon.PathOnServer("/httpdocs/" + name))) {
            if (content == "<folder>" || path.find(".morva-part") != std::string::npos) continue;
            EXPECT_TRUE(content == FileContent((root / path).string())) << path << " is on the server but not whole";
        }
    }
}

// Files that the sockets' buffers take in whole: when Abortar comes every session waits for
// the server's final reply, with no work event to take the abort, and is ended from outside.
// Those files were aborted, not refused: none is told as a file that failed.
TEST(UploadPoolPublishOnDaemon, FilesEndedByAnAbortAreNoFailures) {
    TFtpDaemon daemon({"-T", "128"});  // 128 KiB/s per session: the server reads for seconds
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "site";
    for (int i = 1; i <= 3; ++i)
        WriteFile(root / ("f" + std::to_string(i) + ".bin"), Payload(300000, static_cast<std::uint32_t>(i)));
    TPoolPublish job(daemon, true, 3);
    ASSERT_TRUE(job.Run.Connect());
    std::int64_t allSending = 0;
    bool aborted = false;
    job.Run.Application.OnPump = [&] {
        job.Pool.DeliverEvents();
        if (aborted) return;
        if (!allSending && job.Started.size() >= 3) allSending = MonotonicMs();
        if (!allSending || MonotonicMs() - allSending < 600) return;
        aborted = true;
        job.Publisher.RequestAbort();
    };
    const TPublishResult result = job.Publisher.Run(job.Publisher.MakePlan(root.string(), TPublishOptions{}), job.Pool);
    ASSERT_TRUE(aborted);
    EXPECT_EQ(result.Outcome, uoAborted);
    for (const TPublishEntryResult& failed : result.Failed) ADD_FAILURE() << failed.Path << ": " << failed.ErrorText;
}

}  // namespace
}  // namespace morva::test
