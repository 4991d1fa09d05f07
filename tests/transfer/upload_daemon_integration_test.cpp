// The uploader against the real FTP daemon when the daemon's process for the session is
// killed before and during an upload: the upload fails with the error, the lost connection
// is noticed, and the next upload reconnects and arrives byte for byte. A session that ends
// while it sits idle is opened again before the next upload, which then arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/daemon_sessions.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

TEST(UploadFaultsOnDaemon, ALostSessionFailsTheUploadAndTheNextUploadReconnects) {
    TFtpDaemon daemon({"-T", "2048"});  // 2 MiB/s: an upload of 8 MiB takes a while
    const std::string large = Payload(8 << 20, 21);
    const std::string next = Payload(300001, 22);
    TLocalFile largeFile("large.bin", large);
    TLocalFile nextFile("next.bin", next);
    for (bool during : {false, true}) {
        for (bool passive : {false, true}) {
            SCOPED_TRACE(std::string(during ? "during" : "before") + (passive ? ", passive" : ", active"));
            TUploadRun run(daemon.Port(), passive);
            run.Configuration.FtpServerHost = daemon.Host();
            run.Configuration.FtpUserName = daemon.User();
            run.Configuration.FtpPassword = daemon.Password();
            ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
            ASSERT_TRUE(run.Ftp->IsConnectionOpen());
            auto kill = [&] {
                for (pid_t pid : SessionProcesses(daemon)) ::kill(pid, SIGKILL);
            };
            // During: at the first pump once data has gone out.
            bool killed = false;
            if (during)
                run.Application.OnPump = [&] {
                    if (killed || run.WorkCount <= 0) return;
                    killed = true;
                    kill();
                };
            else
                kill();
            const TUploadResult result = run.Uploader->SendFile(largeFile.Path());
            EXPECT_EQ(result.Outcome, uoFailed);
            EXPECT_FALSE(result.ErrorText.empty());
            EXPECT_TRUE(FileContent(largeFile.Path()) == large);

            run.Application.OnPump = nullptr;
            const TQueueResult queued = run.UploadQueued(nextFile.Path());
            EXPECT_TRUE(queued.Complete());
            EXPECT_EQ(queued.Sent, 1);
            EXPECT_EQ(run.SentLines("USER "), 2);
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/next.bin") == next);
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/next.bin"));
        }
    }
}

// pure-ftpd ends idle sessions after minutes; its session process going away ends the
// session as that does.
TEST(UploadIdleSessionOnDaemon, AnUploadAfterTheSessionEndedReconnectsAndArrives) {
    TFtpDaemon daemon;
    const std::string content = Payload(200003, 23);
    TLocalFile file("ocioso.bin", content);
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TUploadRun run(daemon.Port(), passive);
        run.Configuration.FtpServerHost = daemon.Host();
        run.Configuration.FtpUserName = daemon.User();
        run.Configuration.FtpPassword = daemon.Password();
        int ended = 0;
        run.Uploader->OnSessionEnded = [&](TUploader*) { ++ended; };
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        ASSERT_TRUE(EndSessions(daemon));

        const TQueueResult queued = run.UploadQueued(file.Path());
        EXPECT_TRUE(queued.Complete());
        EXPECT_EQ(queued.Sent, 1);
        EXPECT_TRUE(run.ConnectErrors.empty()) << run.ConnectErrors.front();
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(run.SentLines("USER "), 2);
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/ocioso.bin") == content);
        std::filesystem::remove(daemon.PathOnServer("/httpdocs/ocioso.bin"));
    }
}

}  // namespace
}  // namespace morva::test
