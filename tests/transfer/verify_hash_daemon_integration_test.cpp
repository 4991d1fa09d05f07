// Uploads verified by the server's digest of the whole file, against the real daemons: on
// ProFTPD with mod_digest each file is compared by its strongest digest (HASH SHA-512) and
// no SIZE is asked; a file that differs on the server once it arrived (a byte changed on the
// server's disk between the upload and the check, or one added) fails with the algorithm
// named; pure-ftpd, which offers no digest, has each file's size checked and says so once
// per job, whatever the number of files and sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_tree.h"
#include "transfer/runner_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

const char* const HashUnavailableLine = "O servidor não oferece o hash dos arquivos; os envios são conferidos pelo tamanho.";

// Hash verification on for session 1 and the further sessions alike.
void VerifyByHash(TRunnerRun& AJob) {
    for (TFtpConfiguration* config : {&AJob.Run.Configuration, &AJob.Configuration}) {
        config->VerifySize = true;
        config->VerifyHash = true;
    }
}

int CountOf(const std::vector<std::string>& ALines, const std::string& ALine) {
    return static_cast<int>(std::count(ALines.begin(), ALines.end(), ALine));
}

TEST(VerifyByHash, OnProftpdEachFileIsComparedByItsStrongestDigest) {
    TFtpDaemon daemon({}, "/tmp", "127.0.0.1", dsProftpd);
    TTempFolder local;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back((fs::path(local.Path()) / ("f" + std::to_string(i) + ".bin")).string());
        WriteFile(files.back(), Payload(static_cast<std::size_t>(40000 + i * 30000), i + 7));
    }
    WriteFile(fs::path(local.Path()) / "empty.txt", "");
    files.push_back((fs::path(local.Path()) / "empty.txt").string());
    for (const int connections : {1, 3}) {
        SCOPED_TRACE(connections);
        TRunnerRun job(daemon, connections);
        VerifyByHash(job);
        std::vector<TUploadResult> done;
        job.Runner.OnFileDone = [&](TJobRunner*, int, const TUploadResult& AResult) { done.push_back(AResult); };
        job.Runner.Add(files);
        ASSERT_TRUE(job.Runner.Run()) << daemon.DaemonOutput();
        ASSERT_EQ(done.size(), files.size());
        for (const TUploadResult& result : done) {
            SCOPED_TRACE(result.RemoteName);
            EXPECT_EQ(result.Outcome, uoSent) << result.ErrorText;
            EXPECT_EQ(result.Verification, uvVerified);
            EXPECT_EQ(result.HashName, "SHA-512");
            EXPECT_FALSE(result.HashUnavailable);
            EXPECT_EQ(daemon.FileOnServer("/httpdocs/" + result.RemoteName),
                      FileContent((fs::path(local.Path()) / result.RemoteName).string()));
        }
        EXPECT_EQ(CountOf(job.Lines, HashUnavailableLine), 0);
        // The digest stands for the size; the algorithm is selected once per session.
        EXPECT_EQ(job.Run.SentLines("SIZE "), 0);
        EXPECT_LE(job.Run.SentLines("OPTS HASH SHA-512"), 1);
        if (connections == 1) {
            EXPECT_EQ(job.Run.SentLines("HASH "), static_cast<int>(files.size()));
        }
    }
}

TEST(VerifyByHash, AFileThatDiffersOnTheServerAfterItsUploadFails) {
    TFtpDaemon daemon({}, "/tmp", "127.0.0.1", dsProftpd);
    const std::string content = Payload(300000, 11);
    struct Case {
        const char* Name;
        std::function<void(const std::string& APath)> Change;  // on the server's disk
    };
    const std::vector<Case> cases = {
        {"a byte changed, same size",
         [&](const std::string& APath) {
             std::fstream file(APath, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(150000);
             file.put(static_cast<char>(~content[150000]));
         }},
        {"a byte added", [](const std::string& APath) { std::ofstream(APath, std::ios::app | std::ios::binary) << 'x'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TLocalFile file("page.php", content);
        TRunnerRun job(daemon, 1);
        VerifyByHash(job);
        // Between the final reply and the check.
        job.Run.Uploader->OnPhase = [&](TUploader*, TTransferPhase APhase) {
            if (APhase == tpVerifying) c.Change(daemon.PathOnServer("/httpdocs/page.php"));
        };
        ASSERT_TRUE(job.Run.Connect()) << daemon.DaemonOutput();
        const TUploadResult result = job.Run.Uploader->SendFile(file.Path());
        EXPECT_EQ(result.Outcome, uoFailed);
        EXPECT_EQ(result.ErrorText, "O SHA-512 de \"page.php\" no servidor não confere com o do arquivo enviado.\n"
                                    "O arquivo deve ser enviado novamente.");
        EXPECT_TRUE(result.HashName.empty());
        // The file is the file's business: its session goes on.
        EXPECT_TRUE(job.Run.Session->IsOpen());
        fs::remove(daemon.PathOnServer("/httpdocs/page.php"));
    }
}

TEST(VerifyByHash, WithoutDigestsTheSizeIsCheckedAndSaidOncePerJob) {
    TFtpDaemon daemon;
    TTempFolder local;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back((fs::path(local.Path()) / ("g" + std::to_string(i) + ".bin")).string());
        WriteFile(files.back(), Payload(static_cast<std::size_t>(20000 + i * 1000), i + 1));
    }
    for (const int connections : {1, 2}) {
        SCOPED_TRACE(connections);
        TRunnerRun job(daemon, connections);
        VerifyByHash(job);
        std::vector<TUploadResult> done;
        job.Runner.OnFileDone = [&](TJobRunner*, int, const TUploadResult& AResult) { done.push_back(AResult); };
        for (int round = 1; round <= 2; ++round) {
            job.Runner.Add(files);
            ASSERT_TRUE(job.Runner.Run());
            EXPECT_EQ(CountOf(job.Lines, HashUnavailableLine), round);
        }
        ASSERT_EQ(done.size(), files.size() * 2);
        for (const TUploadResult& result : done) {
            EXPECT_EQ(result.Verification, uvVerified) << result.RemoteName;
            EXPECT_TRUE(result.HashUnavailable) << result.RemoteName;
            EXPECT_TRUE(result.HashName.empty()) << result.RemoteName;
        }
        if (connections == 1) {
            EXPECT_EQ(job.Run.SentLines("SIZE "), static_cast<int>(files.size()) * 2);
        }
        EXPECT_EQ(job.Run.SentLines("HASH "), 0);
    }
}

}  // namespace
}  // namespace morva::test
