// Long runs against the real daemon: a thousand uploads on one component, with failures
// mixed in and two hundred reconnections, must leave the process as they found it: the
// same open descriptors and threads, and no growth of resident memory.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "fixtures/ftp_daemon.h"
#include "ftp/daemon_client.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

// A figure that cannot be read stays 0.
struct TProcessFigures {
    int Descriptors = 0;
    int Threads = 0;
    std::int64_t ResidentKiB = 0;
};

TProcessFigures ReadProcessFigures() {
    TProcessFigures figures;
    // The count includes "." and ".." and the descriptor opendir itself holds, three more than
    // were open before. The surplus is the same in each reading, so it cancels out when two are
    // compared.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++figures.Descriptors;
        closedir(dir);
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) figures.Threads = std::stoi(line.substr(8));
        // The number follows the 6 characters of "VmRSS:"; stoll skips the blanks before it and
        // stops at the unit after it.
        if (line.rfind("VmRSS:", 0) == 0) figures.ResidentKiB = std::stoll(line.substr(6));
    }
    return figures;
}

TEST(FtpDaemonSoak, AThousandUploadsWithFailuresAndReconnectionsLeaveNothingBehind) {
    constexpr int Uploads = 1000;
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TFtpDaemon daemon;
        auto ftp = std::unique_ptr<TIdFTP>(TComponent::Create<TIdFTP>(nullptr));
        PointAtDaemon(*ftp, daemon, passive);
        // As the window does it: reconnect when the connection is closed.
        auto connect = [&] {
            if (ftp->IsConnectionOpen()) return;
            ftp->OpenFtpSession(true, 10000);
            // A new session does not keep the earlier one's directory, so this must follow each
            // login for the relative upload names to resolve.
            ftp->ChangeRemoteDir("/httpdocs");
        };
        const std::string content = Payload(64 * 1024, passive ? 2 : 1);
        TTempFile local(content);

        TProcessFigures first;
        int failures = 0, reconnections = 0;
        for (int i = 0; i < Uploads; ++i) {
            connect();
            // In 1000 uploads these pick 100 (3, 13, 23...), 40 (7, 32, 57...) and 20 (11, 61,
            // 111...). The remainders never coincide, so an upload has at most one planned
            // disturbance.
            const bool dropData = i % 10 == 3;    // the data connection lost mid-transfer
            const bool refused = i % 25 == 7;     // STOR refused: 550
            const bool aborted = i % 50 == 11;    // our own abort
            ftp->OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) {
                // Waits until 16 of the 64 KiB are reported, so that the drop or abort strikes in
                // the middle of the data.
                if (ACount < 16 * 1024) return;
                if (dropData) ftp->TransferChannel()->DropSocket();
                if (aborted) ftp->AbortTransfer();
            };
            // Good uploads rotate over f0.bin to f6.bin, so the server's disk does not fill up.
            // The refused name lies in a directory that is never made.
            const std::string name = refused ? "no-such-dir/f.bin" : "f" + std::to_string(i % 7) + ".bin";
            try {
                ftp->UploadFile(local.Path(), name);
                // An aborted upload returns without an exception but may leave a partial file, so
                // its content is not compared.
                if (!aborted) {
                    ASSERT_EQ(daemon.FileOnServer("/httpdocs/" + name), std::optional<std::string>(content)) << i;
                }
            } catch (const EIdException&) {
                ASSERT_TRUE(dropData || refused) << "upload " << i << " failed unexpectedly";
                ++failures;
            }
            // The handler holds references to this round's locals and must go before they do.
            ftp->OnWork = nullptr;
            if (i % 5 == 4) {
                ftp->CloseConnection();
                ++reconnections;
            }
            // The baseline is taken after one complete upload, with the session still open, so
            // one-time allocations are already in it.
            if (i == 0) first = ReadProcessFigures();
        }
        // Upload 999 ends with a close (999 % 5 is 4). Reconnecting gives the last reading an open
        // session, as the first had.
        connect();
        const TProcessFigures last = ReadProcessFigures();
        std::printf("%s: %d uploads, %d failed on purpose, %d reconnections; descriptors %d -> %d, threads %d -> %d, "
                    "resident %lld -> %lld KiB\n",
                    passive ? "passive" : "active", Uploads, failures, reconnections, first.Descriptors,
                    last.Descriptors, first.Threads, last.Threads, static_cast<long long>(first.ResidentKiB),
                    static_cast<long long>(last.ResidentKiB));
        EXPECT_EQ(last.Descriptors, first.Descriptors);
        EXPECT_EQ(last.Threads, first.Threads);
        // Over the 999 uploads since the baseline, 2048 KiB allows about 2 KiB each; a steady loss
        // of 3 KiB per upload would reach 2997 and fail.
        EXPECT_LT(last.ResidentKiB - first.ResidentKiB, 2048);  // allocator noise, not growth
        EXPECT_GE(reconnections, 200);
    }
}

}  // namespace
}  // namespace morva::test
