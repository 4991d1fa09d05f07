// Renames with their times in one burst against each real server: every file given its time
// and renamed onto its name, one over a file that is there already (or told to be in the way
// where the server will not rename over it), all written at once and the server still taking
// bursts afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/real_ftp_servers.h"
#include "fixtures/temp_file.h"
#include "transfer/ftp_session.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

const TIdFtpTime Given{2024, 11, 5, 8, 15, 42, 0};

std::int64_t MtimeSeconds(const std::string& APath) {
    struct stat file {};
    return stat(APath.c_str(), &file) == 0 ? static_cast<std::int64_t>(file.st_mtime) : -1;
}

TEST(RenameBurstOnRealServers, EveryFileGetsItsTimeAndItsNameInOneWrite) {
    for (const char* name : {"pure-ftpd", "vsftpd", "proftpd", "pyftpdlib"}) {
        SCOPED_TRACE(name);
        const std::unique_ptr<TRealFtpServer> server = StartRealFtpServer(name);
        server->MakeFolder("/site");
        std::vector<TRenameStep> steps;
        for (const std::string file : {"a.html", "b.css", "c.js"}) {
            server->PutFile("/site/." + file + ".morva-part", "new " + file);
            steps.push_back({"." + file + ".morva-part", file, false, Given.UnixMs()});
        }
        server->PutFile("/site/c.js", "old c.js");
        steps.back().TargetExists = true;

        TUploadRun run(server->Port(), true);
        run.Configuration.FtpServerHost = server->Host();
        run.Configuration.FtpUserName = server->User();
        run.Configuration.FtpPassword = server->Password();
        run.Configuration.RemoteDir = "/site";
        ASSERT_TRUE(run.Connect()) << (run.ConnectErrors.empty() ? "" : run.ConnectErrors.front()) << server->Output();
        ASSERT_TRUE(run.Session->SetsFileTime());
        std::vector<int> writes;
        run.Log->OnSent = [&](TComponent*, const std::string&, const std::string& AData) {
            writes.push_back(CountLines(AData, ""));
        };
        const std::vector<TRenameDone> done = run.Session->RenameMany(steps);
        ASSERT_EQ(done.size(), 3u);
        EXPECT_EQ(writes, (std::vector<int>{9})) << server->Output();
        EXPECT_TRUE(run.Ftp->CommandBursts());
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(done[i].Outcome, roRenamed) << steps[i].To;
            EXPECT_FALSE(done[i].TimeRefused) << steps[i].To;
            EXPECT_EQ(FileContent(server->PathOnServer("/site/" + steps[i].To)), "new " + steps[i].To);
            EXPECT_EQ(MtimeSeconds(server->PathOnServer("/site/" + steps[i].To)), Given.UnixMs() / 1000);
        }
        // Over the file that was there: renamed, or nothing done where the server will not.
        if (done[2].Outcome == roRenamed) {
            EXPECT_EQ(FileContent(server->PathOnServer("/site/c.js")), "new c.js");
            EXPECT_EQ(MtimeSeconds(server->PathOnServer("/site/c.js")), Given.UnixMs() / 1000);
        } else {
            EXPECT_EQ(done[2].Outcome, roTargetInTheWay);
            EXPECT_EQ(FileContent(server->PathOnServer("/site/c.js")), "old c.js");
            EXPECT_EQ(FileContent(server->PathOnServer("/site/.c.js.morva-part")), "new c.js");
        }
    }
}

}  // namespace
}  // namespace morva::test
