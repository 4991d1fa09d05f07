// Renames with their times in one burst against each real server: every file given its time
// and renamed onto its name, one over a file that is there already (or told to be in the way
// where the server will not rename over it), all written at once and the server still taking
// bursts afterwards. And a job's files in passive mode: each SIZE goes with the next file's
// PASV (or EPSV), which that file's STOR uses, the data connection sends without delay (TCP_NODELAY), a
// small file's data goes before the 150, and the files' renames are held for one write; a
// single upload after the job asks its own PASV and sends as ever.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/payload.h"
#include "fixtures/real_ftp_servers.h"
#include "fixtures/temp_file.h"
#include "net/socket/io_handler.h"
#include "platform/socket_api.h"
#include "transfer/ftp_session.h"
#include "transfer/publish_plan.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

const TIdFtpTime Given{2024, 11, 5, 8, 15, 42, 0};

// Whether the data connection of a running transfer sends without delay; -1 without one.
int NoDelay(TIdFTP& AFtp) {
    const auto* handler = AFtp.TransferChannel() ? dynamic_cast<const TIdIOHandlerSocket*>(AFtp.TransferChannel()->IOHandler()) : nullptr;
    if (!handler || !handler->SocketHandle() || !handler->SocketHandle()->HasSocket()) return -1;
    int value = 0;
    socklen_t length = sizeof value;
    if (SocketGetOption(handler->SocketHandle()->OsSocket(), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    return value != 0 ? 1 : 0;
}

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

TEST(TransfersFollowOnRealServers, AJobsFilesTakeThePasvAskedWithTheSizeBeforeThem) {
    for (const char* name : {"pure-ftpd", "vsftpd", "proftpd", "pyftpdlib"}) {
      const std::unique_ptr<TRealFtpServer> server = StartRealFtpServer(name);
      server->MakeFolder("/up");
      for (const std::string mode : {"PASV", "EPSV"}) {
        SCOPED_TRACE(std::string(name) + " " + mode);
        TTempFolder local;
        std::vector<std::string> files;
        for (int i = 1; i <= 3; ++i) {
            files.push_back(local.Path() + "/f" + std::to_string(i) + ".bin");
            // The last one is larger than what goes before the 150.
            const std::size_t size = i < 3 ? 20000 + static_cast<std::size_t>(i) : TIdFTP::EarlyDataLimit + 3;
            std::ofstream(files.back(), std::ios::binary) << Payload(size, i);
        }
        TUploadRun run(server->Port(), true);
        run.Configuration.FtpServerHost = server->Host();
        run.Configuration.FtpUserName = server->User();
        run.Configuration.FtpPassword = server->Password();
        run.Configuration.RemoteDir = "/up";
        ASSERT_TRUE(run.Connect()) << (run.ConnectErrors.empty() ? "" : run.ConnectErrors.front()) << server->Output();
        run.Ftp->SetEpsvMode(mode == "EPSV" ? epsvOn : epsvOff);
        std::vector<std::string> writes;
        run.Log->OnSent = [&](TComponent*, const std::string&, const std::string& AData) { writes.push_back(AData); };
        std::set<int> noDelay;
        // Each transfer's course: d its data, p its first reply, e its last.
        std::string course;
        const auto step = [&](char AStep) {
            if (course.empty() || course.back() != AStep) course += AStep;
        };
        run.OnWork = [&](std::int64_t ACount) {
            noDelay.insert(NoDelay(*run.Ftp));
            if (ACount > 0) step('d');
        };
        run.Log->OnReceived = [&](TComponent*, const std::string&, const std::string& AData) {
            std::istringstream lines(AData);  // a read may bring several replies
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("150 ") || line.starts_with("125 ")) step('p');
                if (line.starts_with("226 ")) step('e');
            }
        };
        TUploadPool pool(*run.Uploader);
        pool.SetConnections(1);
        pool.Add(files);
        const TQueueResult job = pool.Run();
        EXPECT_EQ(job.Sent, 3) << server->Output();
        for (int i = 1; i <= 3; ++i) {
            const std::string file = "f" + std::to_string(i) + ".bin";
            EXPECT_EQ(FileContent(server->PathOnServer("/up/" + file)), FileContent(local.Path() + "/" + file));
            // A queued file goes under its temporary name first.
            EXPECT_NE(std::find(writes.begin(), writes.end(), "SIZE " + PublishTempName(file) + "\r\n" + mode + "\r\n"),
                      writes.end())
                << file;
        }
        // Their renames held till the end, and then in one write.
        std::string renames;
        for (int i = 1; i <= 3; ++i) {
            const std::string file = "f" + std::to_string(i) + ".bin";
            renames += "RNFR " + PublishTempName(file) + "\r\nRNTO " + file + "\r\n";
        }
        EXPECT_NE(std::find(writes.begin(), writes.end(), renames), writes.end());
        // The first file's PASV (or EPSV), and one with each SIZE: the last one unused.
        EXPECT_EQ(std::count(writes.begin(), writes.end(), mode + "\r\n"), 1);
        EXPECT_EQ(noDelay, std::set<int>{1});
        // The small files' data before the 150, the larger one's after it.
        EXPECT_EQ(course, "dpedpepde");
        noDelay.clear();
        course.clear();
        // Alone, as the window's "Enviar Arquivo" sends it: PASV, STOR and SIZE each in turn.
        writes.clear();
        EXPECT_EQ(run.Uploader->SendFile(files.front()).Outcome, uoSent);
        EXPECT_EQ(writes, (std::vector<std::string>{mode + "\r\n", "STOR f1.bin\r\n", "SIZE f1.bin\r\n"}));
        EXPECT_EQ(noDelay, std::set<int>{0});
        EXPECT_EQ(course, "pde");
      }
    }
}

}  // namespace
}  // namespace morva::test
