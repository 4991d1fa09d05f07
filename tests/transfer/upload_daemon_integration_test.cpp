// The uploader against the real FTP daemon when the daemon's process for the session is
// killed before and during an upload: the upload fails with the error, the lost connection
// is noticed, and the next upload reconnects and arrives byte for byte.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

// The daemon's processes that serve a connection to its port: found by their sockets.
std::vector<pid_t> SessionProcesses(const TFtpDaemon& ADaemon) {
    std::set<std::string> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        if (port == ADaemon.Port() && state == "01") sockets.insert("socket:[" + inode + "]");
    }
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (sockets.count(std::filesystem::read_symlink(fd.path(), linkError).string())) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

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

}  // namespace
}  // namespace morva::test
