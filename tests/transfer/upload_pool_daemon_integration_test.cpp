// A job of many files over several sessions against the real FTP daemon: every file arrives
// byte for byte and is sent once; a server that takes fewer sessions from one address gets
// the job done on those it takes; an abort in the middle stops every session, and no file is
// reported sent that is not whole on the server; the files' renames go together, also after
// an abort, and those that Stop left waiting are only renamed by the next job.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/daemon_sessions.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "fixtures/tls_certificate.h"
#include "platform/clock.h"
#include "transfer/publish_plan.h"
#include "transfer/upload_pool.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

// Local files "f00.bin" ... in a temporary folder, of the given sizes.
struct TLocalFiles {
    TTempFolder Folder;
    std::vector<std::string> Paths;
    std::vector<std::string> Contents;
    explicit TLocalFiles(const std::vector<std::size_t>& ASizes) {
        for (std::size_t i = 0; i < ASizes.size(); ++i) {
            const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".bin";
            Contents.push_back(Payload(ASizes[i], static_cast<std::uint32_t>(100 + i)));
            Paths.push_back(Folder.Path() + "/" + name);
            std::ofstream(Paths.back(), std::ios::binary)
                .write(Contents.back().data(), static_cast<std::streamsize>(Contents.back().size()));
        }
    }
    static std::string Name(const std::string& APath) { return std::filesystem::path(APath).filename().string(); }
};

// Session 1 on the daemon's account, with a pool over it that records what it reports.
struct TPoolRun {
    TUploadRun Run;
    TUploadPool Pool{*Run.Uploader};
    std::map<int, std::string> SessionLines;  // each further session's sent lines, one per line
    std::map<int, std::string> SessionReplies;
    std::vector<std::pair<int, std::string>> Refused;
    std::vector<std::pair<int, std::string>> FolderRefused;
    std::vector<std::string> Retries;  // "session attempt name"
    std::vector<std::pair<int, TUploadResult>> Done;
    std::int64_t LastSent = 0;
    std::int64_t LastTotal = 0;

    TPoolRun(const TFtpDaemon& ADaemon, bool APassive, int AConnections) : Run(ADaemon.Port(), APassive) {
        Run.SpreadOver(Pool, ADaemon, AConnections);
        Pool.OnSessionLog = [this](TUploadPool*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
            if (AKind == slSent) SessionLines[AConnection] += AText;
            if (AKind == slReceived) SessionReplies[AConnection] += AText;
        };
        Pool.OnSessionRefused = [this](TUploadPool*, int AConnection, const std::string& AReason) {
            Refused.emplace_back(AConnection, AReason);
        };
        Pool.OnSessionFolderRefused = [this](TUploadPool*, int AConnection, const std::string& AReason) {
            FolderRefused.emplace_back(AConnection, AReason);
        };
        Pool.OnRetry = [this](TUploadPool*, int AConnection, int AAttempt, int, const std::string& AName, int,
                              const std::string&) {
            Retries.push_back(std::to_string(AConnection) + " " + std::to_string(AAttempt) + " " + AName);
        };
        Run.Uploader->OnRetry = [this](TUploader*, int AAttempt, int, const std::string& AName, int,
                                       const std::string&) {
            Retries.push_back("1 " + std::to_string(AAttempt) + " " + AName);
        };
        Pool.OnFileDone = [this](TUploadPool*, int AConnection, const TUploadResult& AResult) {
            Done.emplace_back(AConnection, AResult);
        };
        Pool.OnProgress = [this](TUploadPool*, std::int64_t ASent, std::int64_t ATotal) {
            LastSent = ASent;
            LastTotal = ATotal;
        };
    }

    // How many lines session AConnection sent that start with APrefix (session 1: its own log).
    int Lines(int AConnection, const std::string& APrefix) const {
        const auto lines = SessionLines.find(AConnection);
        if (AConnection != 1 && lines == SessionLines.end()) return 0;
        return CountLines(AConnection == 1 ? Run.Sent : lines->second, APrefix);
    }
};

TEST(UploadPoolOnDaemon, FiftyFilesOverThreeSessionsArriveOnceEach) {
    // 4 MiB/s per session: session 1 alone would take seconds, so the others, logged in after
    // some milliseconds, find files left however slow the machine is.
    TFtpDaemon daemon({"-T", "4096"});
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 50; ++i) sizes.push_back(i * 30011 % 400000 + (i % 7 == 0 ? 0 : 1));
    TLocalFiles files(sizes);
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TPoolRun job(daemon, passive, 3);
        ASSERT_TRUE(job.Run.Connect());
        job.Pool.Add(files.Paths);
        const TQueueResult result = job.Pool.Run();

        EXPECT_TRUE(result.Complete());
        EXPECT_EQ(result.Sent, 50);
        EXPECT_EQ(result.Total, 50);
        EXPECT_TRUE(job.Refused.empty());
        // Each file once, by one session, whole on the server.
        std::map<std::string, int> sent;
        std::set<int> sessions;
        for (const auto& [connection, done] : job.Done) {
            EXPECT_EQ(done.Outcome, uoSent) << done.LocalPath;
            ++sent[done.RemoteName];
            sessions.insert(connection);
        }
        EXPECT_EQ(sent.size(), 50u);
        for (const auto& [name, count] : sent) EXPECT_EQ(count, 1) << name;
        // Session 1 starts at once, the others after their login; all of them take files.
        EXPECT_EQ(sessions.size(), 3u);
        EXPECT_TRUE(sessions.count(1));
        for (std::size_t i = 0; i < files.Paths.size(); ++i)
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + TLocalFiles::Name(files.Paths[i])) == files.Contents[i])
                << files.Paths[i];
        int stores = job.Lines(1, "STOR ");
        for (int connection : {2, 3}) {
            stores += job.Lines(connection, "STOR ");
            // Logged in with the same account, into the same folder; TYPE I once, at the login;
            // FEAT at most once; QUIT at the end.
            EXPECT_EQ(job.Lines(connection, "USER " + daemon.User()), 1);
            EXPECT_EQ(job.Lines(connection, "CWD /httpdocs"), 1);
            EXPECT_EQ(job.Lines(connection, "TYPE "), 1);
            EXPECT_LE(job.Lines(connection, "FEAT"), 1);
            EXPECT_EQ(job.Lines(connection, "QUIT"), 1);
            EXPECT_NE(job.SessionReplies[connection].find("221"), std::string::npos);
        }
        EXPECT_EQ(stores, 50);
        EXPECT_EQ(job.Lines(1, "TYPE "), 1);
        EXPECT_EQ(job.Lines(1, "QUIT"), 0);
        EXPECT_TRUE(job.Run.Ftp->IsConnectionOpen());  // session 1 stays open
        std::int64_t total = 0;
        for (std::size_t size : sizes) total += static_cast<std::int64_t>(size);
        EXPECT_EQ(job.LastSent, total);
        EXPECT_EQ(job.LastTotal, total);
        for (const std::string& path : files.Paths)
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/" + TLocalFiles::Name(path)));
    }
}

TEST(UploadPoolOnDaemon, AServerTakingTwoSessionsGetsTheJobDoneOnTwo) {
    // At most two sessions from one address; 2 MiB/s each, so that the files are shared.
    TFtpDaemon daemon({"-C", "2", "-T", "2048"});
    TLocalFiles files(std::vector<std::size_t>(6, 400000));
    TPoolRun job(daemon, true, 4);
    ASSERT_TRUE(job.Run.Connect());
    job.Pool.Add(files.Paths);
    const TQueueResult result = job.Pool.Run();

    EXPECT_TRUE(result.Complete());
    EXPECT_EQ(result.Sent, 6);
    ASSERT_EQ(job.Refused.size(), 2u);
    for (const auto& [connection, reason] : job.Refused) {
        EXPECT_GE(connection, 2);
        EXPECT_NE(reason.find("onnections"), std::string::npos) << reason;
    }
    // The one further session the server took did its share.
    std::set<int> sessions;
    for (const auto& [connection, done] : job.Done) sessions.insert(connection);
    EXPECT_EQ(sessions.size(), 2u);
    for (const auto& [connection, reason] : job.Refused) EXPECT_EQ(sessions.count(connection), 0u);
    for (std::size_t i = 0; i < files.Paths.size(); ++i)
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + TLocalFiles::Name(files.Paths[i])) == files.Contents[i]);
}

TEST(UploadPoolOnDaemon, AnAbortStopsEverySessionAndNoPartIsReportedSent) {
    TFtpDaemon daemon({"-T", "256"});  // 256 KiB/s per session: each file takes seconds
    TTempFolder state;
    const std::string stateFolder = state.Path() + "/morva-ftp";
    // Larger than what the sockets' buffers take in at once, so that data still flows.
    constexpr std::size_t Size = 12 << 20;
    TLocalFiles files(std::vector<std::size_t>(4, Size));
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TPoolRun job(daemon, passive, 3);
        job.Run.Uploader->SetStateFolder(stateFolder);
        job.Pool.SetSessionSettings({8192, 4096, 0, stateFolder});
        ASSERT_TRUE(job.Run.Connect());
        job.Pool.Add(files.Paths);
        // Abortar once every session has been sending for a while, as a click does: from the
        // pump, which also takes in what the further sessions reported.
        bool aborted = false;
        std::int64_t abortedAt = 0;
        std::int64_t allSending = 0;
        job.Run.Application.OnPump = [&] {
            job.Pool.DeliverEvents();
            if (aborted) return;
            if (!allSending && job.Lines(2, "STOR ") && job.Lines(3, "STOR ")) allSending = MonotonicMs();
            if (!allSending || MonotonicMs() - allSending < 300) return;
            aborted = true;
            abortedAt = MonotonicMs();
            job.Pool.RequestAbort();
        };
        const TQueueResult result = job.Pool.Run();
        for (const auto& [connection, reason] : job.Refused) ADD_FAILURE() << connection << ": " << reason;
        ASSERT_TRUE(aborted);
        EXPECT_LT(MonotonicMs() - abortedAt, 3000);  // long before the files could be whole
        EXPECT_FALSE(result.Complete());
        ASSERT_TRUE(result.Last);
        EXPECT_EQ(result.Last->Outcome, uoAborted);
        EXPECT_EQ(result.Total, 4);
        // Each session's file ended as aborted; none was reported sent, nothing else was taken.
        EXPECT_EQ(job.Done.size(), 3u);
        for (const auto& [connection, done] : job.Done) EXPECT_EQ(done.Outcome, uoAborted) << connection;
        // What is on the server is a part, recorded for the next upload to resume.
        const std::vector<TResumeRecord> records = TResumeRecords(stateFolder).Load();
        for (const auto& [connection, done] : job.Done) {
            const std::int64_t size = SettledFileSize(daemon, "/httpdocs/" + done.RemoteName);
            EXPECT_LT(size, static_cast<std::int64_t>(Size)) << done.RemoteName;
            bool recorded = false;
            for (const TResumeRecord& record : records)
                recorded = recorded || record.RemotePath == "/httpdocs/" + done.RemoteName;
            if (size > 0) {
                EXPECT_TRUE(recorded) << done.RemoteName;
            }
        }
        std::filesystem::remove_all(stateFolder);
    }
}

// A job's files wait under their temporary names and are renamed together: on session 1 in one
// write, before a file large enough to keep them waiting. An abort during that large file
// still renames the whole ones, on every session, and leaves no temporary file of theirs.
TEST(UploadPoolOnDaemon, AFilesJobsRenamesGoTogetherAndAnAbortStillRenamesTheWholeOnes) {
    TFtpDaemon daemon({"-T", "512"});  // 512 KiB/s per session: the large file takes seconds
    std::vector<std::size_t> sizes(5, 10000);
    sizes.push_back(8 << 20);
    TLocalFiles files(sizes);
    for (int connections : {1, 3}) {
        SCOPED_TRACE(std::to_string(connections) + " session(s)");
        TPoolRun job(daemon, true, connections);
        job.Pool.SetRenameHoldMs(60000);  // only the large file and the end release them
        ASSERT_TRUE(job.Run.Connect());
        std::vector<std::string> writes;
        job.Run.Log->OnSent = [&](TComponent*, const std::string&, const std::string& AData) {
            writes.push_back(AData);
            job.Run.Sent += AData;
        };
        // Abortar once a megabyte of the large file is on its way, on whichever session.
        job.Pool.OnProgress = [&](TUploadPool*, std::int64_t ASent, std::int64_t) {
            if (ASent > (1 << 20) + 50000) job.Pool.RequestAbort();
        };
        job.Pool.Add(files.Paths);
        const TQueueResult result = job.Pool.Run();
        EXPECT_FALSE(result.Complete());
        ASSERT_TRUE(result.Last);
        EXPECT_EQ(result.Last->Outcome, uoAborted);
        EXPECT_EQ(result.Sent, 5);
        for (std::size_t i = 0; i < 5; ++i) {
            const std::string name = TLocalFiles::Name(files.Paths[i]);
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + name) == files.Contents[i]) << name;
            EXPECT_FALSE(daemon.FileOnServer("/httpdocs/" + PublishTempName(name))) << name;
        }
        EXPECT_FALSE(daemon.FileOnServer("/httpdocs/" + TLocalFiles::Name(files.Paths[5])));
        if (connections == 1) {
            // The five renames in one write, before the large file's STOR.
            std::string renames;
            for (std::size_t i = 0; i < 5; ++i) {
                const std::string name = TLocalFiles::Name(files.Paths[i]);
                renames += "RNFR " + PublishTempName(name) + "\r\nRNTO " + name + "\r\n";
            }
            const auto burst = std::find(writes.begin(), writes.end(), renames);
            const auto large = std::find(writes.begin(), writes.end(),
                                         "STOR " + PublishTempName(TLocalFiles::Name(files.Paths[5])) + "\r\n");
            EXPECT_TRUE(burst < large) << job.Run.Sent;
        }
        for (const std::string& path : files.Paths) {
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/" + TLocalFiles::Name(path)));
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/" + PublishTempName(TLocalFiles::Name(path))));
        }
    }
}

// "Abortar" between two files (here as the first one is told done): no file is under way to
// end as aborted, yet the job is, and says so; nothing after it is sent.
TEST(UploadPoolOnDaemon, AnAbortBetweenTwoFilesEndsTheJobAsAborted) {
    TFtpDaemon daemon;
    TLocalFiles files({1000, 2000, 3000});
    TPoolRun job(daemon, true, 1);
    job.Pool.SetRenameHoldMs(0);  // each file told as soon as it is whole
    ASSERT_TRUE(job.Run.Connect());
    job.Pool.OnFileDone = [&](TUploadPool*, int, const TUploadResult& AResult) {
        job.Done.emplace_back(1, AResult);
        job.Pool.RequestAbort();
    };
    job.Pool.Add(files.Paths);
    const TQueueResult result = job.Pool.Run();
    EXPECT_TRUE(result.Aborted);
    EXPECT_FALSE(result.Last);
    EXPECT_EQ(result.Sent, 1);
    EXPECT_EQ(result.Total, 3);
    EXPECT_FALSE(result.Complete());
    EXPECT_EQ(job.Lines(1, "STOR "), 1);
    EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + TLocalFiles::Name(files.Paths[0])) == files.Contents[0]);
}

// The program ends (Stop) while files wait for their renames, on session 1 or on a further
// one: each is recorded whole under its temporary name, no session logs in again to rename
// it, and the next job renames it without sending it again.
TEST(UploadPoolOnDaemon, FilesWaitingForTheirRenamesAtStopAreOnlyRenamedByTheNextJob) {
    struct TCase {
        const char* Name;
        int Connections;
        std::vector<std::size_t> Sizes;  // each at most as large as what the held ones wait before
        int StopSession;                 // Stop once this session has written its StopAtStor-th STOR
        int StopAtStor;
    };
    const std::vector<TCase> cases = {
        {"session 1", 1, {10000, 20000, 30000, 1 << 20}, 1, 4},
        {"a further session", 2, {1 << 20, 1 << 20, 1 << 20, 1 << 20}, 2, 2},
    };
    TFtpDaemon daemon({"-T", "1024"});  // 1 MiB/s per session: a megabyte takes a second
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder state;
        const std::string stateFolder = state.Path() + "/morva-ftp";
        TLocalFiles files(c.Sizes);
        {
            TPoolRun job(daemon, true, c.Connections);
            job.Pool.SetRenameHoldMs(60000);
            job.Run.Uploader->SetStateFolder(stateFolder);
            ASSERT_TRUE(job.Run.Connect());
            bool stopped = false;
            job.Pool.OnProgress = [&](TUploadPool*, std::int64_t, std::int64_t) {
                if (stopped || job.Lines(c.StopSession, "STOR ") < c.StopAtStor) return;
                stopped = true;
                job.Pool.Stop();
                job.Run.Uploader->Stop();
            };
            job.Pool.Add(files.Paths);
            job.Pool.Run();
            ASSERT_TRUE(stopped);
            // Cut short, not failed: a file a further session was sending fails on its closed sockets.
            for (const auto& [connection, done] : job.Done) EXPECT_EQ(done.Outcome, uoStopped) << done.RemoteName;
            for (int session = 2; session <= c.Connections; ++session)
                EXPECT_EQ(job.Lines(session, "USER "), 1) << session;
        }
        std::size_t whole = 0;  // parts whole on the server
        for (std::size_t i = 0; i < files.Paths.size(); ++i) {
            const std::string name = TLocalFiles::Name(files.Paths[i]);
            EXPECT_FALSE(daemon.FileOnServer("/httpdocs/" + name)) << name;
            whole += daemon.FileOnServer("/httpdocs/" + PublishTempName(name)) == files.Contents[i];
        }
        EXPECT_GE(whole, static_cast<std::size_t>(c.StopAtStor - 1));
        TPoolRun next(daemon, true, c.Connections);
        next.Run.Uploader->SetStateFolder(stateFolder);
        ASSERT_TRUE(next.Run.Connect());
        next.Pool.Add(files.Paths);
        const TQueueResult result = next.Pool.Run();
        EXPECT_TRUE(result.Complete());
        std::size_t stores = 0;
        for (int session = 1; session <= c.Connections; ++session) stores += next.Lines(session, "STOR ");
        // The held ones are not sent again (a file cut short may be whole on the server too: its
        // data was in the system's buffers).
        EXPECT_LE(stores, files.Paths.size() - static_cast<std::size_t>(c.StopAtStor - 1)) << next.Run.Sent;
        for (std::size_t i = 0; i < files.Paths.size(); ++i) {
            const std::string name = TLocalFiles::Name(files.Paths[i]);
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + name) == files.Contents[i]) << name;
            EXPECT_FALSE(daemon.FileOnServer("/httpdocs/" + PublishTempName(name))) << name;
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/" + name));
        }
    }
}

// Every session's server process killed while each sends a file: each session is opened again
// after the wait and its file sent again; the job ends complete with every file whole.
TEST(UploadPoolOnDaemon, SessionsKilledMidFileAreRetriedAndEveryFileArrives) {
    TFtpDaemon daemon({"-T", "2048"});
    TLocalFiles files(std::vector<std::size_t>(4, 1 << 20));
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        for (const std::string& path : files.Paths)
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/" + TLocalFiles::Name(path)));
        TPoolRun job(daemon, passive, 2);
        job.Run.Configuration.Retries = 2;
        job.Run.Uploader->SetRetryDelayMs(50);
        ASSERT_TRUE(job.Run.Connect());
        job.Pool.Add(files.Paths);
        bool killed = false;
        job.Run.Application.OnPump = [&] {
            job.Pool.DeliverEvents();
            if (killed || !job.Lines(1, "STOR ") || !job.Lines(2, "STOR ") || job.LastSent < (256 << 10)) return;
            killed = true;
            for (pid_t pid : SessionProcesses(daemon)) ::kill(pid, SIGKILL);
        };
        const TQueueResult result = job.Pool.Run();
        job.Run.Application.OnPump = nullptr;
        ASSERT_TRUE(killed);
        EXPECT_TRUE(result.Complete());
        EXPECT_EQ(result.Sent, 4);
        EXPECT_TRUE(result.Failed.empty());
        // Both sessions went again, each once, with the file it was sending.
        ASSERT_EQ(job.Retries.size(), 2u) << ::testing::PrintToString(job.Retries);
        std::set<char> retried;
        for (const std::string& retry : job.Retries) {
            retried.insert(retry.front());
            EXPECT_EQ(retry.substr(1, 3), " 1 ") << retry;
        }
        EXPECT_EQ(retried, (std::set<char>{'1', '2'}));
        for (std::size_t i = 0; i < files.Paths.size(); ++i)
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + TLocalFiles::Name(files.Paths[i])) == files.Contents[i]);
    }
}

// Session 2's server process killed mid-file while the remote directory has gone away (session
// 1 still works in it): session 2 cannot come back, and its file goes over session 1.
TEST(UploadPoolOnDaemon, AFileOfASessionThatCannotComeBackGoesToAnother) {
    TFtpDaemon daemon({"-T", "2048"});
    TLocalFiles files(std::vector<std::size_t>(4, 1 << 20));
    TPoolRun job(daemon, true, 2);
    job.Run.Configuration.Retries = 2;
    job.Run.Uploader->SetRetryDelayMs(50);
    ASSERT_TRUE(job.Run.Connect());
    // Session 1's processes (the daemon may serve a session with more than one).
    const std::vector<pid_t> found = SessionProcesses(daemon);
    const std::set<pid_t> first(found.begin(), found.end());
    ASSERT_FALSE(first.empty());
    job.Pool.Add(files.Paths);
    bool killed = false;
    job.Run.Application.OnPump = [&] {
        job.Pool.DeliverEvents();
        if (killed || !job.Lines(2, "STOR ") || job.LastSent < (256 << 10)) return;
        killed = true;
        std::filesystem::rename(daemon.PathOnServer("/httpdocs"), daemon.PathOnServer("/moved"));
        for (pid_t pid : SessionProcesses(daemon))
            if (!first.count(pid)) ::kill(pid, SIGKILL);
    };
    const TQueueResult result = job.Pool.Run();
    job.Run.Application.OnPump = nullptr;
    ASSERT_TRUE(killed);
    EXPECT_TRUE(result.Complete());
    EXPECT_EQ(result.Sent, 4);
    EXPECT_TRUE(result.Failed.empty());
    ASSERT_EQ(job.Retries.size(), 1u) << ::testing::PrintToString(job.Retries);
    EXPECT_EQ(job.Retries.front().substr(0, 4), "2 1 ");
    // The file session 2 was sending was done by session 1.
    const std::string handedOn = job.Retries.front().substr(4);
    int sentBy1 = 0;
    for (const auto& [connection, done] : job.Done) {
        EXPECT_EQ(done.Outcome, uoSent) << connection;
        if (done.RemoteName == handedOn) sentBy1 += connection == 1;
    }
    EXPECT_EQ(sentBy1, 1);
    // What session 2 had sent of it counts no more: the job ends at its size, not beyond.
    EXPECT_EQ(job.LastSent, job.LastTotal);
    for (std::size_t i = 0; i < files.Paths.size(); ++i)
        EXPECT_TRUE(daemon.FileOnServer("/moved/" + TLocalFiles::Name(files.Paths[i])) == files.Contents[i]);
}

// A further session that logs in but is kept out of the remote directory (here it went away
// after session 1 entered it) is reported as such, not as a refused login; it sends nothing
// and the job is done on session 1.
TEST(UploadPoolOnDaemon, AFurtherSessionKeptOutOfTheFolderIsToldAsSuch) {
    TFtpDaemon daemon;
    TLocalFiles files(std::vector<std::size_t>(3, 50000));
    TPoolRun job(daemon, true, 2);
    ASSERT_TRUE(job.Run.Connect());
    std::filesystem::rename(daemon.PathOnServer("/httpdocs"), daemon.PathOnServer("/moved"));
    job.Pool.Add(files.Paths);
    const TQueueResult result = job.Pool.Run();
    EXPECT_TRUE(result.Complete());
    EXPECT_EQ(result.Sent, 3);
    EXPECT_TRUE(job.Refused.empty());
    ASSERT_EQ(job.FolderRefused.size(), 1u);
    EXPECT_EQ(job.FolderRefused.front().first, 2);
    EXPECT_EQ(job.FolderRefused.front().second.rfind("A pasta remota /httpdocs não existe no servidor (550 ", 0), 0u)
        << job.FolderRefused.front().second;
    EXPECT_EQ(job.Lines(2, "CWD "), 1);
    for (const char* command : {"PASV", "PORT", "STOR ", "MKD ", "DELE "}) EXPECT_EQ(job.Lines(2, command), 0) << command;
    for (std::size_t i = 0; i < files.Paths.size(); ++i)
        EXPECT_TRUE(daemon.FileOnServer("/moved/" + TLocalFiles::Name(files.Paths[i])) == files.Contents[i]);
}

// An error raised out of session 1's step goes on up only once the other sessions have
// ended and the queue is empty: no step runs after its caller is gone.
TEST(UploadPoolOnDaemon, AnErrorOutOfSessionOneEndsTheJobBeforeItGoesUp) {
    TFtpDaemon daemon;
    TLocalFiles files(std::vector<std::size_t>(12, 100000));
    TPoolRun job(daemon, true, 3);
    ASSERT_TRUE(job.Run.Connect());
    std::atomic<int> steps{0};
    for (const std::string& path : files.Paths)
        job.Pool.Add(TPoolItem{path, [&](TUploader& AUploader, const TPoolItem& AItem) {
                                   ++steps;
                                   if (&AUploader == job.Run.Uploader.get()) throw std::runtime_error("da janela");
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   return AUploader.SendFile(AItem.LocalPath);
                               }});
    EXPECT_THROW(job.Pool.Run(), std::runtime_error);
    EXPECT_FALSE(job.Pool.Running());
    EXPECT_FALSE(job.Pool.HasItems());
    const int after = steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(steps, after) << "a session went on taking items";
    EXPECT_LT(after, 12);
}

// A certificate nobody vouches for, trusted once on session 1 (the user's "only this time"),
// is the pin of the further sessions of the run: they take it without asking, from their own
// threads, and would take no other.
TEST(UploadPoolOnDaemon, ACertificateTrustedOnSessionOneIsThePinOfTheOthers) {
    TTlsCertificate certificate;
    // 2 MiB/s per session, so that the files are shared.
    std::vector<std::string> options = certificate.DaemonOptions(3);
    options.insert(options.end(), {"-T", "2048"});
    TFtpDaemon daemon(options);
    TLocalFiles files(std::vector<std::size_t>(8, 200000));
    TPoolRun job(daemon, true, 3);
    job.Run.Configuration.Tls = tlsRequired;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<std::string> asked;
    job.Run.Ftp->OnUntrustedCertificate = [&](TComponent*, const TIdTlsCertificateInfo& ACertificate) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        asked.push_back(ACertificate.Fingerprint);
        return true;
    };
    job.Pool.Add(files.Paths);
    const TQueueResult result = job.Pool.Run();  // session 1 connects in the run, as the window's does

    EXPECT_TRUE(result.Complete());
    EXPECT_EQ(result.Sent, 8);
    for (const auto& [connection, reason] : job.Refused) ADD_FAILURE() << connection << ": " << reason;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front(), "sha256:" + certificate.Fingerprint());
    int further = 0;
    for (int connection : {2, 3}) {
        EXPECT_EQ(job.Lines(connection, "AUTH TLS"), 1) << connection;
        further += job.Lines(connection, "STOR ");
    }
    EXPECT_GT(further, 0);
    for (std::size_t i = 0; i < files.Paths.size(); ++i)
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + TLocalFiles::Name(files.Paths[i])) == files.Contents[i]);
}

}  // namespace
}  // namespace morva::test
