// Re-runs of a folder job on vsftpd, whose LIST shows times to the minute and which offers no
// MLSD: after a job, the records of what it sent and found up to date let the next run decide
// from the listings alone. A file the records do not know is asked by MDTM as before; a size
// that differs is sent whatever the record says; a file changed on the server (another time
// in its listing) is asked again, and repaired.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/payload.h"
#include "fixtures/real_ftp_servers.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

class PublishRecordsOnVsftpd : public ::testing::Test {
protected:
    void SetUp() override {
        FServer = std::make_unique<TVsftpServer>();
        FServer->MakeFolder("/site");
        FRoot = fs::path(FLocal.Path()) / "site";
        WriteFile(FRoot / "index.html", "<html>home</html>\n");
        WriteFile(FRoot / "css" / "site.css", "body { color: #333; }\n");
        WriteFile(FRoot / "css" / "img" / "logo.bin", Payload(30000, 4));
        WriteFile(FRoot / "js" / "app.js", "run();\n");
    }

    // One job on a session of its own, with the test's state folder; the lines it sent.
    struct TJob {
        TPublishPlan Plan;
        TPublishResult Result;
        std::string Sent;  // while the plan was made
        std::string All;   // the whole session's
    };
    TJob Publish(bool AStateFolder = true) {
        TUploadRun run(FServer->Port(), true);
        run.Configuration.FtpServerHost = FServer->Host();
        run.Configuration.FtpUserName = FServer->User();
        run.Configuration.FtpPassword = FServer->Password();
        run.Configuration.RemoteDir = "/site";
        if (AStateFolder) run.Uploader->SetStateFolder(FState.Path());
        EXPECT_TRUE(run.Connect()) << (run.ConnectErrors.empty() ? FServer->Output() : run.ConnectErrors.front());
        TPublisher publisher(*run.Uploader);
        TPublishOptions options;
        options.Mode = pmMirror;
        TJob job;
        job.Plan = publisher.MakePlan(FRoot.string(), options);
        const std::string planned = run.Sent;
        job.Result = publisher.Run(job.Plan);
        EXPECT_TRUE(job.Result.Complete()) << job.Result.ErrorText;
        job.Sent = planned;  // the plan's questions: the run's own MDTMs set times
        job.All = run.Sent;
        return job;
    }

    static std::string Action(const TPublishPlan& APlan, const std::string& APath) {
        for (const TPublishEntry& entry : APlan.Entries)
            if (entry.Path == APath) return PublishActionText(entry.Action) + " (" + PublishReasonText(entry.Reason) + ")";
        return "none";
    }

    TTempFolder FLocal;
    TTempFolder FState;
    fs::path FRoot;
    std::unique_ptr<TVsftpServer> FServer;
};

TEST_F(PublishRecordsOnVsftpd, ReRunAsksNoTimeOfARecordedFile) {
    const TJob first = Publish();
    EXPECT_EQ(first.Result.Sent, 4);
    // What a session needs once is asked once: the type, the features, the folder to return to.
    for (const char* once : {"TYPE ", "FEAT", "PWD"}) EXPECT_LE(CountLines(first.All, once), 1) << once << first.All;
    const TJob second = Publish();
    EXPECT_EQ(second.Plan.FilesToSend(), 0);
    EXPECT_EQ(CountLines(second.Sent, "MDTM "), 0) << second.Sent;
    EXPECT_EQ(Action(second.Plan, "css/img/logo.bin"), "manter (igual)");
    // Without the records, each file of the same size is asked.
    const TJob unrecorded = Publish(false);
    EXPECT_EQ(CountLines(unrecorded.Sent, "MDTM "), 4) << unrecorded.Sent;
    EXPECT_EQ(unrecorded.Plan.FilesToSend(), 0);
}

TEST_F(PublishRecordsOnVsftpd, TheListingAndTheSizeOverruleTheRecord) {
    Publish();
    // A local file that grew, its time put back to the recorded one: the size decides.
    const fs::path css = FRoot / "css" / "site.css";
    const fs::file_time_type cssTime = fs::last_write_time(css);
    WriteFile(css, "body { color: #333; margin: 0; }\n");
    fs::last_write_time(css, cssTime);
    // A file the records do not know, of the same size on the server already and newer there:
    // MDTM decides it, as without records.
    WriteFile(FRoot / "js" / "new.js", "more();\n");
    FServer->PutFile("/site/js/new.js", "MORE();\n");
    fs::last_write_time(FServer->PathOnServer("/site/js/new.js"),
                        fs::last_write_time(FRoot / "js" / "new.js") + std::chrono::hours(1));
    // A file changed on the server, of the same size, an hour older than the local one now:
    // its listing shows another time than recorded, so it is asked, and sent again.
    FServer->PutFile("/site/index.html", "<html>HOME</html>\n");
    fs::last_write_time(FServer->PathOnServer("/site/index.html"),
                        fs::last_write_time(FRoot / "index.html") - std::chrono::hours(1));

    const TJob second = Publish();
    EXPECT_EQ(Action(second.Plan, "css/site.css"), "enviar (tamanho diferente)");
    EXPECT_EQ(Action(second.Plan, "js/new.js"), "manter (igual)");
    EXPECT_EQ(Action(second.Plan, "index.html"), "enviar (mais novo localmente)");
    EXPECT_EQ(Action(second.Plan, "js/app.js"), "manter (igual)");
    EXPECT_EQ(CountLines(second.Sent, "MDTM js/new.js"), 1) << second.Sent;
    EXPECT_EQ(CountLines(second.Sent, "MDTM index.html"), 1) << second.Sent;
    EXPECT_EQ(CountLines(second.Sent, "MDTM "), 2) << second.Sent;
    EXPECT_EQ(FileContent(FServer->PathOnServer("/site/index.html")), "<html>home</html>\n");
    EXPECT_EQ(FileContent(FServer->PathOnServer("/site/css/site.css")), "body { color: #333; margin: 0; }\n");

    // What the second job sent and found is recorded in its turn.
    const TJob third = Publish();
    EXPECT_EQ(third.Plan.FilesToSend(), 0);
    EXPECT_EQ(CountLines(third.Sent, "MDTM "), 0) << third.Sent;
}

}  // namespace
}  // namespace morva::test
