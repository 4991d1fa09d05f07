// Resuming against the real FTP daemon, in active and passive mode: a 64 MiB upload aborted
// at 60 % is recorded (the state file is its owner's only and holds no password), and the
// next upload of the same file sends only the rest, after which the server's file is the
// local one byte for byte. The daemon offers no digest: the part is read back in samples. A
// local file touched meanwhile, a part on the server altered in its first 64 KiB, in its
// middle or in its last 64 KiB, or resume off sends the file whole. A server that takes REST
// but refuses the STOR after it gets the file whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/real_ftp_servers.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

// Uploads APath and aborts it once 60% of its ASize bytes went out: a part and its record stay.
void AbortAtSixtyPercent(TUploadRun& ARun, const std::string& APath, std::int64_t ASize) {
    bool aborted = false;
    ARun.OnWork = [&](std::int64_t ACount) {
        if (aborted || ACount < ASize * 6 / 10) return;
        aborted = true;
        ARun.Uploader->RequestAbort();
    };
    EXPECT_EQ(ARun.Uploader->SendFile(APath).Outcome, uoAborted);
    ARun.OnWork = nullptr;
}

TEST(ResumeOnDaemon, AnAbortedUploadIsResumedOnlyWhenBothSidesAreUnchanged) {
    TFtpDaemon daemon;
    const std::int64_t size = 64 << 20;
    const std::string content = Payload(static_cast<std::size_t>(size), 41);
    enum TBetween { bNothing, bLocalTouched, bServerPartAltered, bResumeOff };
    // Where the part on the server is altered, as a position in it.
    using TPosition = std::function<std::int64_t(std::int64_t AOffset)>;
    struct Case {
        const char* Name;
        TBetween Between;
        bool Resumed;
        TPosition Altered;
    };
    const std::vector<Case> cases = {
        {"unchanged", bNothing, true, nullptr},
        {"local file touched", bLocalTouched, false, nullptr},
        {"server's part altered at its start", bServerPartAltered, false, [](std::int64_t) { return 1000; }},
        {"server's part altered in its middle", bServerPartAltered, false,
         [](std::int64_t AOffset) { return AOffset / 2; }},
        {"server's part altered near its end", bServerPartAltered, false,
         [](std::int64_t AOffset) { return AOffset - 1000; }},
        {"resume off", bResumeOff, false, nullptr},
    };
    for (const Case& c : cases) {
        for (const bool passive : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (passive ? ", passive" : ", active"));
            TTempFolder state;
            TLocalFile file("big.bin", content);
            TUploadRun run(daemon.Port(), passive);
            run.Configuration.FtpServerHost = daemon.Host();
            run.Configuration.FtpUserName = daemon.User();
            run.Configuration.FtpPassword = daemon.Password();
            run.Configuration.Resume = c.Between != bResumeOff;
            run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
            std::vector<TResumeRefusal> refusals;
            run.Uploader->OnResumeRefused = [&](TUploader*, const std::string&, TResumeRefusal AReason) {
                refusals.push_back(AReason);
            };
            std::vector<std::string> checks;
            run.Uploader->OnPartChecked = [&](TUploader*, const std::string& AName, const TPartCheck& ACheck) {
                checks.push_back(PartCheckText(AName, ACheck));
            };
            ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();

            AbortAtSixtyPercent(run, file.Path(), size);
            const std::int64_t offset = SettledFileSize(daemon, "/httpdocs/big.bin");
            ASSERT_GT(offset, TUploader::SampleSize * TUploader::MaxSamples);
            ASSERT_LT(offset, size);

            const std::string stateFile = state.Path() + "/morva-ftp/uploads";
            if (c.Between == bResumeOff) {
                EXPECT_FALSE(std::filesystem::exists(stateFile));
            } else {
                struct stat info {};
                ASSERT_EQ(stat(stateFile.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 0777, 0600u);
                const std::string recorded = FileContent(stateFile);
                EXPECT_EQ(recorded.find(daemon.Password()), std::string::npos) << recorded;
                EXPECT_NE(recorded.find("/httpdocs/big.bin"), std::string::npos) << recorded;
            }
            if (c.Between == bLocalTouched) {
                const auto modified = std::filesystem::last_write_time(file.Path());
                std::filesystem::last_write_time(file.Path(), modified + std::chrono::seconds(2));
            }
            if (c.Between == bServerPartAltered) {
                std::fstream part(daemon.PathOnServer("/httpdocs/big.bin"),
                                  std::ios::in | std::ios::out | std::ios::binary);
                const std::int64_t at = c.Altered(offset);
                part.seekp(at);
                part.put(static_cast<char>(~content[static_cast<std::size_t>(at)]));
            }

            const int retrBefore = run.SentLines("RETR ");
            const TUploadResult second = run.Uploader->SendFile(file.Path());
            EXPECT_EQ(second.Outcome, uoSent) << second.ErrorText;
            EXPECT_EQ(second.Verification, uvVerified);
            EXPECT_EQ(second.ResumedFrom, c.Resumed ? offset : 0);
            // The last work event's count is the bytes the upload put on the data connection.
            EXPECT_EQ(run.WorkCount, c.Resumed ? size - offset : size);
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/big.bin") == content) << "the server's file differs";
            EXPECT_EQ(refusals, c.Between == bServerPartAltered ? std::vector<TResumeRefusal>{rrPartDiffers}
                                                                 : std::vector<TResumeRefusal>{});
            EXPECT_EQ(checks, c.Resumed ? std::vector<std::string>{"A parte de \"big.bin\" no servidor confere (9 "
                                                                   "amostras de 64 KiB)."}
                                        : std::vector<std::string>{});
            // Every sample of a part that matches is read; nothing is read back for an upload
            // that is not to be resumed.
            const int reads = run.SentLines("RETR ") - retrBefore;
            if (c.Between == bServerPartAltered) {
                EXPECT_GE(reads, 1);
                EXPECT_LE(reads, TUploader::MaxSamples);
            } else {
                EXPECT_EQ(reads, c.Resumed ? TUploader::MaxSamples : 0);
            }
            if (c.Between == bLocalTouched || c.Between == bResumeOff) {
                EXPECT_EQ(run.SentLines("FEAT"), 0);
            }
            EXPECT_TRUE(TResumeRecords(state.Path() + "/morva-ftp").Load().empty());
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/big.bin"));
        }
    }
}

// Against ProFTPD with mod_digest the part is compared whole by its SHA-256 (HASH with RANG),
// nothing is read back, and the range is cleared before the rest is stored: the server's file
// ends as the local one. A part altered in its middle is sent whole.
TEST(ResumeOnDaemon, OnProftpdThePartIsComparedByItsDigest) {
    TFtpDaemon daemon({}, "/tmp", "127.0.0.1", dsProftpd);
    const std::int64_t size = 16 << 20;
    const std::string content = Payload(static_cast<std::size_t>(size), 43);
    for (const bool altered : {false, true}) {
        for (const bool passive : {false, true}) {
            SCOPED_TRACE(std::string(altered ? "altered" : "unchanged") + (passive ? ", passive" : ", active"));
            TTempFolder state;
            TLocalFile file("big.bin", content);
            TUploadRun run(daemon.Port(), passive);
            run.Configuration.FtpServerHost = daemon.Host();
            run.Configuration.FtpUserName = daemon.User();
            run.Configuration.FtpPassword = daemon.Password();
            run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
            std::vector<std::string> checks;
            run.Uploader->OnPartChecked = [&](TUploader*, const std::string& AName, const TPartCheck& ACheck) {
                checks.push_back(PartCheckText(AName, ACheck));
            };
            std::vector<TResumeRefusal> refusals;
            run.Uploader->OnResumeRefused = [&](TUploader*, const std::string&, TResumeRefusal AReason) {
                refusals.push_back(AReason);
            };
            ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front() << daemon.DaemonOutput();

            AbortAtSixtyPercent(run, file.Path(), size);
            const std::int64_t offset = SettledFileSize(daemon, "/httpdocs/big.bin");
            ASSERT_GT(offset, 0);
            ASSERT_LT(offset, size);
            if (altered) {
                std::fstream part(daemon.PathOnServer("/httpdocs/big.bin"),
                                  std::ios::in | std::ios::out | std::ios::binary);
                part.seekp(offset / 2);
                part.put(static_cast<char>(~content[static_cast<std::size_t>(offset / 2)]));
            }

            const TUploadResult second = run.Uploader->SendFile(file.Path());
            EXPECT_EQ(second.Outcome, uoSent) << second.ErrorText;
            EXPECT_EQ(second.Verification, uvVerified);
            EXPECT_EQ(second.ResumedFrom, altered ? 0 : offset);
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/big.bin") == content) << "the server's file differs";
            EXPECT_EQ(checks, altered ? std::vector<std::string>{}
                                      : std::vector<std::string>{"A parte de \"big.bin\" no servidor confere (SHA-256 "
                                                                 "de " + std::to_string(offset) + " bytes)."});
            EXPECT_EQ(refusals, altered ? std::vector<TResumeRefusal>{rrPartDiffers} : std::vector<TResumeRefusal>{});
            EXPECT_EQ(run.SentLines("RANG 0 " + std::to_string(offset - 1)), 1);
            EXPECT_EQ(run.SentLines("RETR "), 0);
            std::filesystem::remove(daemon.PathOnServer("/httpdocs/big.bin"));
        }
    }
}

// ProFTPD as Debian configures it (AllowStoreRestart off) answers REST with 350 and then
// refuses the STOR after it ("451 Append/Restart not permitted"): the part that checked out is
// replaced by a whole upload, instead of the file failing.
TEST(ResumeOnDaemon, AServerThatRefusesTheResumedStoreGetsTheFileWhole) {
    const std::unique_ptr<TRealFtpServer> server = StartRealFtpServer("proftpd");
    server->MakeFolder("/httpdocs");
    const std::int64_t size = 16 << 20;
    const std::string content = Payload(static_cast<std::size_t>(size), 47);
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TTempFolder state;
        TLocalFile file("big.bin", content);
        TUploadRun run(server->Port(), passive);
        run.Configuration.FtpServerHost = server->Host();
        run.Configuration.FtpUserName = server->User();
        run.Configuration.FtpPassword = server->Password();
        run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
        std::vector<std::int64_t> resumes;
        run.Uploader->OnResume = [&](TUploader*, const std::string&, std::int64_t AOffset) {
            resumes.push_back(AOffset);
        };
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front() << server->Output();

        AbortAtSixtyPercent(run, file.Path(), size);
        const std::int64_t offset = SettledFileSize(*server, "/httpdocs/big.bin");
        ASSERT_GT(offset, 0);
        ASSERT_LT(offset, size);
        const TUploadResult second = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(second.Outcome, uoSent) << second.ErrorText << server->Output();
        EXPECT_EQ(second.ResumedFrom, 0);
        EXPECT_EQ(resumes, (std::vector<std::int64_t>{offset, 0}));
        EXPECT_EQ(run.SentLines("REST " + std::to_string(offset)), 1);
        EXPECT_TRUE(FileContent(server->PathOnServer("/httpdocs/big.bin")) == content) << "the server's file differs";
        std::filesystem::remove(server->PathOnServer("/httpdocs/big.bin"));
    }
}

}  // namespace
}  // namespace morva::test
