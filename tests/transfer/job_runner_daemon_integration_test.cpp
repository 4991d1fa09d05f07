// The job runner against the real FTP daemon, without a window: queued files go as one job
// before the folders among them, each a job of its own; a job that does not end whole drops
// what was queued after it; folder jobs that cannot start say why and send nothing; the
// deletions go only as the question is answered; a dry run changes nothing; files dropped
// while a folder's files go over several sessions wait for a job of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/job_runner.h"
#include "transfer/publish_tree.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

// Session 1 on the daemon's account and a runner over it, with what it reports.
struct TRunnerRun {
    TUploadRun Run;
    TJobRunner Runner{*Run.Uploader};
    TFtpConfiguration Configuration;
    bool ConfigurationReadable = true;
    std::vector<TJobResult> Ended;
    std::vector<TJobPhase> Phases;
    std::vector<std::string> Lines;
    std::vector<std::pair<int, std::int64_t>> Started;  // files and bytes of each job
    std::int64_t BytesDone = 0;                         // the last OnJobFileDone's

    TRunnerRun(const TFtpDaemon& ADaemon, int AConnections) : Run(ADaemon.Port(), true) {
        Run.Configuration.FtpServerHost = ADaemon.Host();
        Run.Configuration.FtpUserName = ADaemon.User();
        Run.Configuration.FtpPassword = ADaemon.Password();
        Configuration = Run.Configuration;
        Configuration.Connections = AConnections;
        Runner.OnSettings = [this](TJobRunner*) {
            TJobSettings settings;
            if (ConfigurationReadable)
                settings.Configuration = Configuration;
            else
                settings.Problem = "A configuração não pode ser lida.";
            settings.Sessions = {8192, 4096, 0, std::string()};
            return settings;
        };
        Runner.OnJobEnded = [this](TJobRunner*, const TJobResult& AResult) { Ended.push_back(AResult); };
        Runner.OnPhase = [this](TJobRunner*, TJobPhase APhase) { Phases.push_back(APhase); };
        Runner.OnLog = [this](TJobRunner*, const std::string& ALine) { Lines.push_back(ALine); };
        Runner.OnJobStarted = [this](TJobRunner*, int AFiles, std::int64_t ABytes) {
            Started.emplace_back(AFiles, ABytes);
        };
        Runner.OnJobFileDone = [this](TJobRunner*, std::int64_t ABytes) { BytesDone = ABytes; };
    }
};

TEST(JobRunnerOnDaemon, FilesGoAsOneJobBeforeEachFolderAmongThem) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path a = fs::path(local.Path()) / "a.bin";
    const fs::path b = fs::path(local.Path()) / "b.bin";
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(a, Payload(70000, 1));
    WriteFile(b, Payload(90000, 2));
    WriteFile(site / "index.html", "<html></html>");
    WriteFile(site / "css" / "site.css", Payload(5000, 3));
    for (const int connections : {1, 2}) {
        SCOPED_TRACE(connections);
        TRunnerRun job(daemon, connections);
        job.Runner.Add({a.string(), site.string(), b.string()});
        EXPECT_TRUE(job.Runner.Run());

        ASSERT_EQ(job.Ended.size(), 2u);
        const TJobResult& files = job.Ended[0];
        EXPECT_FALSE(files.FolderJob);
        EXPECT_TRUE(files.Done());
        EXPECT_EQ(files.Files.Sent, 2);
        EXPECT_EQ(files.Pooled, connections > 1);
        const TJobResult& folder = job.Ended[1];
        EXPECT_TRUE(folder.FolderJob);
        EXPECT_TRUE(folder.Done()) << folder.Published.ErrorText;
        EXPECT_TRUE(folder.Ran);
        EXPECT_EQ(folder.Published.Sent, 2);
        // The job of files counts its files' bytes, the folder job its plan's.
        ASSERT_EQ(job.Started.size(), 2u);
        EXPECT_EQ(job.Started[0], std::make_pair(2, std::int64_t{160000}));
        EXPECT_EQ(job.Started[1], std::make_pair(2, std::int64_t{5013}));
        EXPECT_EQ(job.BytesDone, 5013);
        EXPECT_EQ(job.Phases.front(), connections > 1 ? jpPooledFiles : jpFiles);
        EXPECT_EQ(job.Phases.back(), jpIdle);
        EXPECT_EQ(job.Runner.Phase(), jpIdle);

        EXPECT_EQ(daemon.FileOnServer("/httpdocs/a.bin"), Payload(70000, 1));
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/b.bin"), Payload(90000, 2));
        EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/site")), Tree(site));
        fs::remove_all(daemon.PathOnServer("/httpdocs/site"));
    }
}

// Folder jobs that end before anything is sent: each says why, and the job queued after it
// is dropped.
TEST(JobRunnerOnDaemon, AFolderJobThatCannotStartSendsNothingAndDropsWhatFollows) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(site / "index.html", "<html></html>");
    struct TCase {
        const char* Name;
        bool Readable;
        std::string Folder;
        bool AbortWhilePlanning;
        TJobEnd End;
    };
    const TCase cases[] = {
        {"configuration unreadable", false, site.string(), false, jeConfiguration},
        {"no folder, none configured", true, "", false, jeNoFolder},
        {"local folder missing", true, (fs::path(local.Path()) / "nada").string(), false, jePlanFailed},
        {"Abortar while planning", true, site.string(), true, jePlanAborted},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TRunnerRun job(daemon, 2);
        job.ConfigurationReadable = test.Readable;
        if (test.AbortWhilePlanning)
            job.Runner.OnPhase = [](TJobRunner* ASender, TJobPhase APhase) {
                if (APhase == jpPlanning) ASender->RequestAbort();
            };
        job.Runner.AddFolderJob(TFolderJob{test.Folder});
        job.Runner.AddFolderJob(TFolderJob{site.string()});
        EXPECT_FALSE(job.Runner.Run());

        ASSERT_EQ(job.Ended.size(), 1u);
        const TJobResult& result = job.Ended[0];
        EXPECT_EQ(result.End, test.End);
        EXPECT_FALSE(result.Ran);
        if (test.End == jeConfiguration) {
            EXPECT_EQ(result.Text, "A configuração não pode ser lida.");
        }
        if (test.End == jePlanFailed) {
            EXPECT_NE(result.Text.find("nada"), std::string::npos) << result.Text;
        }
        if (test.End == jePlanAborted) {
            EXPECT_EQ(result.Published.Outcome, uoAborted);
            EXPECT_EQ(result.Published.FilesToSend, 1);
        }
        // A job that cannot read its configuration or has no folder does not even connect.
        EXPECT_EQ(job.Run.Sent.empty(), test.End == jeConfiguration || test.End == jeNoFolder);
        EXPECT_EQ(job.Run.SentLines("STOR "), 0);
        EXPECT_FALSE(fs::exists(daemon.PathOnServer("/httpdocs/site")));
    }
}

// What is on the server only goes when the question says so, or when nobody is asked; a dry
// run changes nothing.
TEST(JobRunnerOnDaemon, DeletionsGoAsAnsweredAndADryRunChangesNothing) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(site / "index.html", "<html></html>");
    enum TAnswer { aNobodyAsked, aYes, aNo, aDryRun };
    for (const TAnswer answer : {aNobodyAsked, aYes, aNo, aDryRun}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // the folder as the account's own
        struct stat account {};
        ASSERT_EQ(stat(daemon.PathOnServer("/httpdocs").c_str(), &account), 0);
        fs::create_directories(daemon.PathOnServer("/httpdocs/site"));
        ASSERT_EQ(chown(daemon.PathOnServer("/httpdocs/site").c_str(), account.st_uid, account.st_gid), 0);
        daemon.PutFileOnServer("/httpdocs/site/velho.html", "antigo");
        TRunnerRun job(daemon, 1);
        int asked = 0;
        if (answer == aYes || answer == aNo)
            job.Runner.OnConfirmDeletions = [&](TJobRunner*, const TPublishPlan& APlan) {
                ++asked;
                EXPECT_EQ(APlan.ToDelete(), 1);
                return answer == aYes;
            };
        job.Runner.AddFolderJob(TFolderJob{site.string(), pmFolder, true, answer == aDryRun});
        EXPECT_TRUE(job.Runner.Run());

        ASSERT_EQ(job.Ended.size(), 1u);
        const TJobResult& result = job.Ended[0];
        EXPECT_TRUE(result.Done()) << result.Published.ErrorText;
        EXPECT_EQ(result.Ran, answer != aDryRun);
        EXPECT_EQ(asked, answer == aYes || answer == aNo ? 1 : 0);
        EXPECT_EQ(result.Published.Removed, answer == aYes || answer == aNobodyAsked ? 1 : 0);
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/site/velho.html").has_value(), answer == aNo || answer == aDryRun);
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/site/index.html").has_value(), answer != aDryRun);
        if (answer == aDryRun) {
            EXPECT_EQ(result.Plan.FilesToSend(), 1);
            EXPECT_EQ(result.Plan.ToDelete(), 1);
            EXPECT_EQ(job.Run.SentLines("STOR "), 0);
        }
        fs::remove_all(daemon.PathOnServer("/httpdocs/site"));
    }
}

// Files dropped while a folder's files go over several sessions are a job of their own
// after the folder's; a failed job of files keeps the folder queued after it from running.
TEST(JobRunnerOnDaemon, FilesDroppedDuringAPooledFolderJobWaitForItsEnd) {
    TFtpDaemon daemon({"-T", "2048"});  // 2 MiB/s per session: the files share the sessions
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    for (int i = 0; i < 6; ++i) WriteFile(site / ("f" + std::to_string(i) + ".bin"), Payload(200000, i));
    const fs::path dropped = fs::path(local.Path()) / "solto.bin";
    WriteFile(dropped, Payload(1000, 9));
    TRunnerRun job(daemon, 3);
    bool droppedDuringFolder = false;
    job.Runner.OnEntryStarted = [&](TJobRunner* ASender, int AIndex, int, const std::string&) {
        if (AIndex != 2) return;
        droppedDuringFolder = ASender->Publishing() && ASender->Pool().Running();
        ASender->Add({dropped.string()});
    };
    job.Runner.AddFolderJob(TFolderJob{site.string()});
    EXPECT_TRUE(job.Runner.Run());

    EXPECT_TRUE(droppedDuringFolder);
    ASSERT_EQ(job.Ended.size(), 2u);
    EXPECT_TRUE(job.Ended[0].FolderJob);
    EXPECT_TRUE(job.Ended[0].Pooled);
    EXPECT_EQ(job.Ended[0].Published.Sent, 6);
    EXPECT_FALSE(job.Ended[1].FolderJob);
    EXPECT_EQ(job.Ended[1].Files.Sent, 1);
    EXPECT_EQ(job.Ended[1].Files.Total, 1);
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/solto.bin"), Payload(1000, 9));

    // A file that cannot be read fails its job: the folder after it does not run.
    TRunnerRun failing(daemon, 1);
    failing.Runner.Add({(fs::path(local.Path()) / "ausente.bin").string()});
    failing.Runner.AddFolderJob(TFolderJob{site.string(), pmMirror});
    EXPECT_FALSE(failing.Runner.Run());
    ASSERT_EQ(failing.Ended.size(), 1u);
    EXPECT_EQ(failing.Ended[0].End, jeIncomplete);
    EXPECT_EQ(failing.Ended[0].Files.Failed.size(), 1u);
    EXPECT_FALSE(daemon.FileOnServer("/httpdocs/f0.bin").has_value());
}

}  // namespace
}  // namespace morva::test
