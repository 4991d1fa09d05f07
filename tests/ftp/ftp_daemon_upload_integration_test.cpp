// The FTP client against a real FTP daemon on loopback: sessions, uploads in both modes,
// aborted uploads followed by further uploads on the same session, a refused login, and
// an upload larger than 2 GiB.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/ftp_daemon.h"
#include "ftp/daemon_client.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

// A daemon with a logged-in client in /httpdocs that records its status texts.
class DaemonSession {
public:
    // The status handler is attached before the session opens, so Statuses also holds the texts of
    // connecting and logging in; tests therefore look at the last entry or clear the list first.
    // The handler captures this, so the object must stay where it was built. The final directory
    // change puts uploads with relative names under /httpdocs, where the tests look for them on
    // the server.
    explicit DaemonSession(bool APassive) {
        PointAtDaemon(*Ftp, Daemon, APassive);
        Ftp->OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Statuses.push_back(AText); };
        Ftp->OpenFtpSession(true, 10000);
        Ftp->ChangeRemoteDir("/httpdocs");
    }

    // Declared before Ftp because members are built in order and destroyed in reverse: the daemon
    // exists before the constructor body connects, and it outlives the client.
    TFtpDaemon Daemon;
    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::vector<std::string> Statuses;
};

const char* ModeName(bool APassive) { return APassive ? "passive" : "active"; }

// One session carries all six uploads of a mode, so a reply or data connection left over from one
// file would disturb the next. The sizes cover an empty file, a single byte, one byte either side
// of 4096, and one byte more than 1 MiB.
TEST(FtpDaemonUpload, FilesOfEverySizeArriveByteIdenticalOnOneSession) {
    const std::vector<std::size_t> sizes = {0, 1, 4095, 4096, 4097, 1024 * 1024 + 1};
    for (bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        for (std::size_t size : sizes) {
            SCOPED_TRACE("size " + std::to_string(size));
            const std::string content = Payload(size, static_cast<std::uint32_t>(size));
            TTempFile local(content);
            // Starting at -1 matters for the empty file: its expected maximum is 0, so a starting
            // value of 0 would pass even if OnWorkBegin never fired.
            std::int64_t begin = -1;
            std::int64_t last = 0;
            int ends = 0;
            // The handlers refer to locals of this pass, so they must be replaced for each file
            // before its upload starts.
            session.Ftp->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t AMax) { begin = AMax; };
            session.Ftp->OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) { last = ACount; };
            session.Ftp->OnWorkEnd = [&](TComponent*, TWorkMode) { ++ends; };
            const std::string name = "file" + std::to_string(size) + ".bin";
            session.Ftp->UploadFile(local.Path(), name);
            EXPECT_FALSE(session.Ftp->TransferAborted());
            // The data connection belongs to one transfer only and is gone by the time UploadFile
            // returns.
            EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
            EXPECT_EQ(begin, static_cast<std::int64_t>(size));
            EXPECT_EQ(last, static_cast<std::int64_t>(size));
            EXPECT_EQ(ends, 1);
            const std::optional<std::string> stored = session.Daemon.FileOnServer("/httpdocs/" + name);
            // An assertion rather than an expectation, because the lines below dereference the
            // optional.
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->size(), content.size());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which can
            // be more than 1 MiB each.
            EXPECT_TRUE(*stored == content);
        }
        EXPECT_EQ(session.Statuses.back(), "Transfer complete");
    }
}

// The third argument of UploadFile selects append: "head:" followed by "tail" gives "head:tail".
// Without it the old content must vanish completely. It is deliberately longer than the four new
// bytes, so a server file that was overwritten but not truncated would show its old ending.
TEST(FtpDaemonUpload, AppendAndOverwriteOnTheServer) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        session.Daemon.PutFileOnServer("/httpdocs/log.txt", "head:");
        session.Daemon.PutFileOnServer("/httpdocs/old.txt", "an old content, longer than the new one");
        TTempFile tail("tail");
        session.Ftp->UploadFile(tail.Path(), "log.txt", true);
        session.Ftp->UploadFile(tail.Path(), "old.txt", false);
        EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/log.txt"), std::optional<std::string>("head:tail"));
        EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/old.txt"), std::optional<std::string>("tail"));
    }
}

// Aborting from the progress handler, in the middle of the data or with its last block,
// ends the upload as aborted; the next upload on the same session succeeds.
TEST(FtpDaemonUpload, AbortedUploadLeavesTheSessionUsable) {
    struct Case {
        const char* Name;
        bool Passive;
        std::int64_t AbortAt;  // bytes sent when the handler aborts; -1: with the last block
    };
    // At 32 MiB, an abort after 256 KiB comes with nearly all of the file still unsent.
    const std::size_t size = 32 * 1024 * 1024;
    // An AbortAt of 1 is met by the first progress event that reports any bytes, whatever the
    // block size. A value of -1 becomes the full file size in the handler, which only the last
    // block can reach.
    const std::vector<Case> cases = {
        {"active, in the middle", false, 256 * 1024},
        {"passive, in the middle", true, 256 * 1024},
        {"active, with the last block", false, -1},
        {"passive, with the last block", true, -1},
        {"active, with the first block", false, 1},
        {"passive, with the first block", true, 1},
    };
    const std::string big = Payload(size, 7);
    TTempFile bigFile(big);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DaemonSession session(c.Passive);
        // The second round aborts on a session that has already been through an abort and a
        // complete upload, so state left behind by the first round would show here.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            bool aborted = false;
            std::int64_t abortedAt = 0;
            // The aborted flag limits the handler to one AbortTransfer call per round, even if
            // more progress events follow. With AbortAt at 262144, the first event whose count is
            // at least that number triggers it, and abortedAt keeps the actual count, which may be
            // higher than the threshold.
            session.Ftp->OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) {
                const std::int64_t at = c.AbortAt < 0 ? static_cast<std::int64_t>(size) : c.AbortAt;
                if (!aborted && ACount >= at) {
                    aborted = true;
                    abortedAt = ACount;
                    session.Ftp->AbortTransfer();
                }
            };
            // Emptied so that the last status checked below can only come from this upload.
            session.Statuses.clear();
            // An abort requested by the handler is not an exception: UploadFile returns normally
            // and the outcome is read from TransferAborted().
            session.Ftp->UploadFile(bigFile.Path(), "big.bin");
            EXPECT_TRUE(aborted);
            EXPECT_TRUE(session.Ftp->TransferAborted());
            EXPECT_EQ(session.Statuses.back(), "Transfer aborted");
            const std::optional<std::string> partial = session.Daemon.FileOnServer("/httpdocs/big.bin");
            // How much the server kept is left open: the file may be missing or short. It just
            // cannot hold more than the client had counted as sent when it aborted.
            if (partial) {
                EXPECT_LE(partial->size(), static_cast<std::size_t>(abortedAt));
            }

            session.Ftp->OnWork = nullptr;
            const std::string content = Payload(100000, 11 + round);
            TTempFile next(content);
            session.Ftp->UploadFile(next.Path(), "after.bin");
            // The aborted state describes the latest upload only, so a completed one must clear
            // it.
            EXPECT_FALSE(session.Ftp->TransferAborted());
            EXPECT_EQ(session.Statuses.back(), "Transfer complete");
            EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/after.bin"), std::optional<std::string>(content));
        }
        // The control connection is still in step: a command gets its own reply.
        session.Ftp->ChangeRemoteDir("/httpdocs");
        // If a reply to an aborted upload were still unread, it would be taken as the answer to
        // CWD and the code would not be 250.
        EXPECT_EQ(session.Ftp->LastReply().NumericCode(), 250);
    }
}

// After an upload that failed without an abort, the next upload done the way the window
// does it (reconnect when the connection is closed, then upload) arrives whole: the
// session never reads a reply that belonged to the failed upload.
TEST(FtpDaemonUpload, AfterAFailedUploadTheNextOneSucceeds) {
    struct Case {
        std::string Name;
        std::string RemoteName;
        bool DropDataSocket;
    };
    // The two failures strike at different stages: the first after data has begun to flow, the
    // second at the store command itself, because the target directory does not exist.
    const Case cases[] = {
        {"data connection lost mid-transfer", "cut.bin", true},
        {"store refused", "no-such-dir/x.bin", false},
    };
    for (bool passive : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ModeName(passive)) + ", " + c.Name);
            DaemonSession session(passive);
            TTempFile big(Payload(4 << 20, 5));
            session.Ftp->OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) {
                // The client's own data socket is dropped once 65536 bytes are counted, with most
                // of the 4 MiB still to send, so the upload cannot finish by chance. In the
                // refused case the flag is false and the handler does nothing.
                if (c.DropDataSocket && ACount >= 64 * 1024) session.Ftp->TransferChannel()->DropSocket();
            };
            // EIdException is matched as a base type, so one expectation covers both the lost
            // connection and the refused command.
            EXPECT_THROW(session.Ftp->UploadFile(big.Path(), c.RemoteName), EIdException);
            session.Ftp->OnWork = nullptr;

            // Whether the control connection survives the failure is not prescribed. If it was
            // closed, the directory has to be set again, because a new login does not inherit the
            // old session's working directory.
            if (!session.Ftp->IsConnectionOpen()) {
                session.Ftp->OpenFtpSession(true, 10000);
                session.Ftp->ChangeRemoteDir("/httpdocs");
            }
            const std::string content = Payload(300000, 9);
            TTempFile next(content);
            session.Ftp->UploadFile(next.Path(), "next.bin");
            // The last reply must be this upload's own 226; a leftover reply from the failed one
            // would shift every later answer by one.
            EXPECT_EQ(session.Ftp->LastReply().NumericCode(), 226);
            EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/next.bin"), std::optional<std::string>(content));
            session.Ftp->ChangeRemoteDir("/httpdocs");
            EXPECT_EQ(session.Ftp->LastReply().NumericCode(), 250);
        }
    }
}

// The server has already answered the store command with 226 when ABOR arrives: the
// reply to ABOR is read as well, so the next command gets its own reply.
TEST(FtpDaemonUpload, AbortAfterTheDataWasCompleteKeepsTheSessionInStep) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        const std::string content = Payload(10000, 3);
        TTempFile local(content);
        // OnWorkEnd runs while the data connection still exists, after the bytes have been sent
        // but before the upload has finished. That is the only point where this test can close the
        // data itself and still abort the transfer.
        session.Ftp->OnWorkEnd = [&](TComponent*, TWorkMode) {
            // End the data first and give the server time to confirm it, then abort.
            session.Ftp->TransferChannel()->DropSocket();
            // The 300 ms let the server's 226 arrive first. Without the wait, ABOR could reach the
            // server before it had confirmed the file, which is a different sequence of replies.
            usleep(300 * 1000);
            session.Ftp->AbortTransfer();
        };
        session.Ftp->UploadFile(local.Path(), "done.bin");
        // The abort counts even though the server had already received all 10000 bytes.
        EXPECT_TRUE(session.Ftp->TransferAborted());
        // Left in place, this handler would abort the next upload as well.
        session.Ftp->OnWorkEnd = nullptr;
        TTempFile next("next");
        session.Ftp->UploadFile(next.Path(), "next.bin");
        EXPECT_FALSE(session.Ftp->TransferAborted());
        EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/next.bin"), std::optional<std::string>("next"));
    }
}

// The client is set up by hand because DaemonSession logs in from its constructor, which leaves no
// room to replace the password or to inspect the client after the refusal.
TEST(FtpDaemonUpload, WrongPasswordIsRefusedWith530AndClosesTheConnection) {
    TFtpDaemon daemon;
    std::unique_ptr<TIdFTP> ftp(TComponent::Create<TIdFTP>(nullptr));
    ftp->SetHost(daemon.Host());
    ftp->SetPort(daemon.Port());
    ftp->SetUsername(daemon.User());
    ftp->SetPassword("not the password");
    ftp->SetReadTimeout(30000);
    try {
        ftp->OpenFtpSession(true, 10000);
        FAIL() << "the login succeeded";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 530);
    }
    // The client closes the connection itself after a refused login, so a caller has to open a new
    // session to try again.
    EXPECT_FALSE(ftp->IsConnectionOpen());
}

// A sparse local file of 2 GiB + 12345 bytes with marks around the 2 GiB boundary.
TEST(LargeUpload, FileOverTwoGibibytesArrivesIntact) {
    // This is 2147495993, above the largest signed 32-bit value of 2147483647, so a size or count
    // held in 32 bits would come out wrong.
    const std::int64_t size = (std::int64_t{2} << 30) + 12345;
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/morva-large-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The destructor removes the local file even when an assertion returns from the test early. It
    // copies the path after mkstemp has filled it in, so it holds the real name.
    struct Remove {
        std::string Path;
        ~Remove() { std::remove(Path.c_str()); }
    } removeLocal{path};
    // The second mark begins 3 bytes before the boundary and the third exactly on it, overwriting
    // all but "MAR" of the second. A shift or repeat at 2 GiB would therefore show, while the
    // holes between marks read as zeros.
    const std::vector<std::int64_t> marks = {0, (std::int64_t{1} << 31) - 3, std::int64_t{1} << 31, size - 5};
    for (std::int64_t at : marks) {
        const std::string mark = "MARK@" + std::to_string(at);
        // The last mark starts 5 bytes before the end, so it is cut to "MARK@" and the file does
        // not grow past size.
        const std::string bytes = mark.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(mark.size(), size - at)));
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);

    {
        // Active mode, the window's default, with its 4096-byte blocks.
        DaemonSession session(false);
        std::int64_t begin = -1;
        std::int64_t last = 0;
        session.Ftp->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t AMax) { begin = AMax; };
        session.Ftp->OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) { last = ACount; };
        const auto start = std::chrono::steady_clock::now();
        session.Ftp->UploadFile(path, "large.bin");
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The time is only printed; no limit is checked.
        std::printf("uploaded %lld bytes in %.1f s\n", static_cast<long long>(size), seconds);
        EXPECT_FALSE(session.Ftp->TransferAborted());
        EXPECT_EQ(begin, size);
        EXPECT_EQ(last, size);

        // Compare the two files block by block.
        std::ifstream local(path, std::ios::binary);
        std::ifstream remote(session.Daemon.PathOnServer("/httpdocs/large.bin"), std::ios::binary);
        ASSERT_TRUE(remote.good());
        std::vector<char> a(1 << 20), b(1 << 20);
        std::int64_t compared = 0;
        bool same = true;
        // Both files are read in 1 MiB blocks: 2048 full ones, one of 12345 bytes, then an empty
        // read that ends the loop. The counts are compared before the break, so a remote file that
        // is longer than the local one is caught at that empty read. A differing count also keeps
        // std::equal from running on blocks of unequal length.
        while (same) {
            local.read(a.data(), static_cast<std::streamsize>(a.size()));
            remote.read(b.data(), static_cast<std::streamsize>(b.size()));
            if (local.gcount() != remote.gcount()) same = false;
            if (local.gcount() == 0) break;
            same = same && std::equal(a.begin(), a.begin() + local.gcount(), b.begin());
            compared += local.gcount();
        }
        EXPECT_TRUE(same) << "first difference in the block at " << compared;
        EXPECT_EQ(compared, size);
        // Frees more than 2 GiB of the daemon's storage as soon as the comparison is done.
        std::remove(session.Daemon.PathOnServer("/httpdocs/large.bin").c_str());
    }
}

}  // namespace
}  // namespace morva::test
