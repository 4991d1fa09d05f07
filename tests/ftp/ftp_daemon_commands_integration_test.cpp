// The FTP client's further operations against a real FTP daemon on loopback: the daemon's
// features, directories, deleting and renaming, file times, downloads and listings in both
// modes, resumed downloads and uploads, an aborted download followed by more on the same
// session, and a download over TLS.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/tls_certificate.h"
#include "ftp/daemon_client.h"
#include "ftp/ftp_client.h"
#include "ftp/listing.h"
#include "net/observe/intercept.h"
#include "net/tls/tls_io_handler.h"

namespace morva::test {
namespace {

const char* ModeName(bool APassive) { return APassive ? "passive" : "active"; }

// A daemon with a logged-in client in /httpdocs.
class DaemonSession {
public:
    // Everything needed for a test happens here: the client is pointed at the daemon, logged in
    // and moved to /httpdocs, so relative names in the tests resolve there.
    explicit DaemonSession(bool APassive) {
        PointAtDaemon(*Ftp, Daemon, APassive);
        Log->SetReplaceCRLF(false);
        Log->SetActive(true);
        Log->OnSent = [this](TComponent*, const std::string&, const std::string& AData) { Dialogue += "> " + AData; };
        Log->OnReceived = [this](TComponent*, const std::string&, const std::string& AData) { Dialogue += AData; };
        // The log is attached before the session opens, so that the login and the change of
        // directory are in Dialogue too.
        Ftp->SetIntercept(Log.get());
        Ftp->OpenFtpSession(true, 10000);
        Ftp->ChangeRemoteDir("/httpdocs");
    }

    // Declared before the client, so it is constructed first and destroyed after it; the
    // constructor body can already point the client at it.
    TFtpDaemon Daemon;
    std::unique_ptr<TIdLogEvent> Log{TComponent::Create<TIdLogEvent>(nullptr)};
    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::string Dialogue;  // the control connection, for failure messages
};

// Looks for AText anywhere in a line, so the same check serves bare names and full listing lines.
// Names used in one test must not contain each other, or one would match for the other.
bool Contains(const std::vector<std::string>& ALines, const std::string& AText) {
    return std::any_of(ALines.begin(), ALines.end(),
                       [&](const std::string& ALine) { return ALine.find(AText) != std::string::npos; });
}

TEST(FtpDaemonCommands, TheDaemonsFeaturesAreReadOnce) {
    DaemonSession session(true);
    const TIdFtpFeatures& features = session.Ftp->Features();
    std::string lines;
    // Joins the daemon's feature lines, so that a failed expectation shows what was really
    // offered.
    for (const std::string& line : features.Lines) lines += line + "; ";
    EXPECT_TRUE(features.Mdtm) << lines;
    EXPECT_TRUE(features.Size) << lines;
    EXPECT_TRUE(features.RestStream) << lines;
    EXPECT_TRUE(features.Mlst) << lines;
    EXPECT_NE(std::find(features.MlstFacts.begin(), features.MlstFacts.end(), "modify"), features.MlstFacts.end())
        << lines;
    // Compares addresses, not contents: the second call must hand out the very object the first
    // one returned.
    EXPECT_EQ(&session.Ftp->Features(), &features);
}

// The daemon answers MKD with the name as given, not the full path.
TEST(FtpDaemonCommands, DirectoriesAndFilesAreMadeRenamedAndRemoved) {
    DaemonSession session(true);
    EXPECT_EQ(session.Ftp->MakeDir("new dir"), "new dir") << session.Dialogue;
    struct stat info {};
    // Asks the server's disk directly, so the result does not rest on the client's own reading of
    // the reply.
    ASSERT_EQ(stat(session.Daemon.PathOnServer("/httpdocs/new dir").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // A refusal must surface as an exception and leave the session usable, since the commands
    // below run on the same connection.
    EXPECT_THROW(session.Ftp->MakeDir("new dir"), EIdProtocolReplyError);

    session.Daemon.PutFileOnServer("/httpdocs/a.txt", "content");
    // The target lies in another directory, so this covers a move as well as a change of name,
    // with a space in the path.
    session.Ftp->Rename("a.txt", "new dir/b.txt");
    EXPECT_FALSE(session.Daemon.FileOnServer("/httpdocs/a.txt").has_value());
    EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/new dir/b.txt"), std::optional<std::string>("content"));
    EXPECT_THROW(session.Ftp->Rename("a.txt", "c.txt"), EIdProtocolReplyError);  // gone

    EXPECT_THROW(session.Ftp->RemoveDir("new dir"), EIdProtocolReplyError);  // not empty
    session.Ftp->Delete("new dir/b.txt");
    EXPECT_FALSE(session.Daemon.FileOnServer("/httpdocs/new dir/b.txt").has_value());
    EXPECT_THROW(session.Ftp->Delete("new dir/b.txt"), EIdProtocolReplyError);
    session.Ftp->RemoveDir("new dir");
    // Here a nonzero result is the wanted one: stat no longer finds the path. The contents of info
    // are not used.
    EXPECT_NE(stat(session.Daemon.PathOnServer("/httpdocs/new dir").c_str(), &info), 0);
    // After four refused commands, one more exchange shows that the control connection still
    // answers.
    session.Ftp->Noop();
}

TEST(FtpDaemonCommands, AFilesTimeIsSetAndReadBackInUtc) {
    DaemonSession session(true);
    session.Daemon.PutFileOnServer("/httpdocs/t.txt", "x");
    // The first six fields all differ, so two of them swapped would give another time.
    const TIdFtpTime time{2021, 5, 6, 7, 8, 9, 0};
    session.Ftp->SetFileModTime("t.txt", time);
    EXPECT_EQ(session.Ftp->FileModTime("t.txt"), std::optional<TIdFtpTime>(time));
    struct stat info {};
    ASSERT_EQ(stat(session.Daemon.PathOnServer("/httpdocs/t.txt").c_str(), &info), 0);
    // The round trip alone would miss a shift applied both when setting and when reading, such as
    // a local-time offset. The file's own mtime, in whole seconds since the epoch and scaled to
    // milliseconds, settles it.
    EXPECT_EQ(static_cast<std::int64_t>(info.st_mtime) * 1000, time.UnixMs());
    // For a missing file the time comes back empty instead of as an exception, unlike Rename and
    // Delete above.
    EXPECT_FALSE(session.Ftp->FileModTime("missing.txt").has_value());
}

TEST(FtpDaemonCommands, DownloadsArriveByteIdenticalWithReadProgressInBothModes) {
    // The empty file, a single byte, both sides of the 8 KiB boundary, and one byte more than a
    // mebibyte (1048577).
    const std::vector<std::size_t> sizes = {0, 1, 8192, 8193, 1024 * 1024 + 1};
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        for (std::size_t size : sizes) {
            SCOPED_TRACE("size " + std::to_string(size));
            const std::string content = Payload(size, static_cast<std::uint32_t>(size) + 11);
            // A separate name for each size, so that a file left by an earlier round cannot pass
            // for this one.
            const std::string name = "get" + std::to_string(size) + ".bin";
            session.Daemon.PutFileOnServer("/httpdocs/" + name, content);
            // These locals are captured by reference and live for one round only; the handlers are
            // set anew each time, so a transfer counts into its own round. For size 0 the final
            // check on last holds even if OnWork is not called.
            std::int64_t last = 0;
            int begins = 0, ends = 0, writes = 0;
            session.Ftp->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t) { ++begins; };
            session.Ftp->OnWork = [&](TComponent*, TWorkMode AMode, std::int64_t ACount) {
                // Adds 1 for a report in write mode; a download must report reading only, so the
                // sum has to stay 0.
                writes += AMode == wmWrite;
                last = ACount;
            };
            session.Ftp->OnWorkEnd = [&](TComponent*, TWorkMode) { ++ends; };
            TMemoryStream dest;
            session.Ftp->RetrieveData(name, dest);
            EXPECT_EQ(dest.Size(), static_cast<std::int64_t>(size));
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings, up to
            // a mebibyte each, on a failure.
            EXPECT_TRUE(dest.ToString() == content);
            EXPECT_EQ(last, static_cast<std::int64_t>(size));
            // Exactly one begin and one end are expected for each download, the empty file
            // included.
            EXPECT_EQ(begins, 1);
            EXPECT_EQ(ends, 1);
            EXPECT_EQ(writes, 0);
            EXPECT_FALSE(session.Ftp->TransferAborted());
        }
    }
}

// Listing items by MLSD and by "LIST -a": dot-files, folders, names with spaces and sizes.
TEST(FtpDaemonCommands, ListedItemsAreReadInBothListingCommands) {
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        session.Daemon.PutFileOnServer("/httpdocs/.htaccess", "Deny from all\n");
        session.Daemon.PutFileOnServer("/httpdocs/my page.html", std::string(1234, 'x'));
        session.Ftp->MakeDir("css");
        session.Ftp->MakeDir("my dir");
        session.Daemon.PutFileOnServer("/httpdocs/my dir/inner file.txt", "12345");
        struct stat info {};
        // The modification time is taken from the disk after the file is written, for comparison
        // with the time MLSD reports below.
        ASSERT_EQ(stat(session.Daemon.PathOnServer("/httpdocs/my page.html").c_str(), &info), 0);
        // The pointer returned refers into AItems, so it may be used only while that vector lives;
        // nullptr means no item has exactly this name.
        auto find = [](const std::vector<TIdFtpListItem>& AItems,
                       const std::string& AName) -> const TIdFtpListItem* {
            const auto found = std::find_if(AItems.begin(), AItems.end(),
                                            [&](const TIdFtpListItem& AItem) { return AItem.Name == AName; });
            return found == AItems.end() ? nullptr : &*found;
        };
        for (const bool machine : {true, false}) {
            SCOPED_TRACE(machine ? "MLSD" : "LIST -a");
            const auto items = session.Ftp->ListItems("", machine);
            std::string names;
            for (const auto& item : items) names += "[" + item.Name + "] ";
            // The four are .htaccess, my page.html, css and my dir.
            EXPECT_EQ(items.size(), 4u) << names;  // neither "." nor ".."
            EXPECT_TRUE(session.Ftp->ListParser().SkippedLines().empty()) << session.Dialogue;
            const TIdFtpListItem* htaccess = find(items, ".htaccess");
            ASSERT_NE(htaccess, nullptr) << names;
            EXPECT_EQ(htaccess->Kind, lkFile);
            // "Deny from all" is 13 characters, and the newline makes 14.
            EXPECT_EQ(htaccess->Size, 14);
            const TIdFtpListItem* css = find(items, "css");
            ASSERT_NE(css, nullptr) << names;
            EXPECT_EQ(css->Kind, lkFolder);
            const TIdFtpListItem* page = find(items, "my page.html");
            ASSERT_NE(page, nullptr) << names;
            EXPECT_EQ(page->Kind, lkFile);
            EXPECT_EQ(page->Size, 1234);
            EXPECT_EQ(page->Format, machine ? lfMlsd : lfUnix);
            ASSERT_TRUE(page->ModTime.has_value());
            // MLSD gives UTC times to the second, so they can be matched with the disk. The LIST
            // time is precise to the minute and not marked as UTC, so only those two properties
            // are checked.
            if (machine) {
                EXPECT_EQ(page->Precision, lpSecond);
                EXPECT_TRUE(page->ModTimeUtc);
                EXPECT_EQ(page->ModTime->UnixMs(), static_cast<std::int64_t>(info.st_mtime) * 1000);
            } else {
                EXPECT_EQ(page->Precision, lpMinute);
                EXPECT_FALSE(page->ModTimeUtc);
            }
            // Both the folder and the file in it have a space in their names, which must neither
            // split the argument nor cut the name read back.
            const auto inner = session.Ftp->ListItems("my dir", machine);
            ASSERT_EQ(inner.size(), 1u) << session.Dialogue;
            EXPECT_EQ(inner[0].Name, "inner file.txt");
            EXPECT_EQ(inner[0].Size, 5);
        }
        // LIST listed "my dir" from inside it and came back.
        EXPECT_EQ(session.Ftp->PrintWorkingDir(), "/httpdocs");
        // Without a choice: MLSD, which the daemon offers.
        const auto items = session.Ftp->ListItems();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].Format, lfMlsd);
        session.Ftp->Noop();
    }
}

TEST(FtpDaemonCommands, ListingsNameTheFilesInBothModes) {
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        session.Daemon.PutFileOnServer("/httpdocs/one.txt", "1");
        session.Daemon.PutFileOnServer("/httpdocs/two words.txt", "22");
        session.Ftp->MakeDir("sub");
        const std::vector<std::string> names = session.Ftp->NameList();
        EXPECT_TRUE(Contains(names, "one.txt"));
        EXPECT_TRUE(Contains(names, "two words.txt"));
        const std::vector<std::string> list = session.Ftp->List();
        EXPECT_TRUE(Contains(list, "two words.txt"));
        const std::vector<std::string> machine = session.Ftp->MachineList("/httpdocs");
        std::string all;
        for (const std::string& line : machine) all += line + "\n";
        // Of the two files only "two words.txt" holds two bytes; the other has one.
        EXPECT_TRUE(Contains(machine, "size=2;")) << all;
        // In an MLSD line a single space ends the facts and the rest is the name, so this match
        // shows the name intact after the last semicolon.
        EXPECT_TRUE(Contains(machine, "; two words.txt")) << all;
        EXPECT_TRUE(Contains(machine, "type=dir;")) << all;
        session.Daemon.PutFileOnServer("/httpdocs/sub/inner.txt", "3");
        const std::vector<std::string> inner = session.Ftp->NameList("sub");
        EXPECT_TRUE(Contains(inner, "inner.txt"));
        // The absence of one.txt shows that "sub" was listed and not the current directory.
        EXPECT_FALSE(Contains(inner, "one.txt"));
        session.Ftp->Noop();
    }
}

TEST(FtpDaemonCommands, DownloadsAndUploadsResumeAtAnOffsetInBothModes) {
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        const std::string content = Payload(200000, 21);
        session.Daemon.PutFileOnServer("/httpdocs/whole.bin", content);
        TMemoryStream dest;
        // With 70000 bytes already in dest, only the remaining 130000 may be added. A transfer
        // that began at zero and was appended would leave 270000 bytes and fail the comparison.
        dest.WriteBuffer(content.data(), 70000);  // what a first attempt brought
        session.Ftp->RetrieveData("whole.bin", dest, 70000);
        EXPECT_TRUE(dest.ToString() == content);

        session.Daemon.PutFileOnServer("/httpdocs/part.bin", content.substr(0, 123456));
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        // The source holds the whole content, but the daemon already has the first 123456 bytes,
        // so 76544 are left to send. The size is checked before the bytes because it gives a
        // readable failure.
        session.Ftp->ResumeStoreData(source, "part.bin", 123456);
        const std::optional<std::string> stored = session.Daemon.FileOnServer("/httpdocs/part.bin");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->size(), content.size());
        EXPECT_TRUE(*stored == content);
    }
}

TEST(FtpDaemonCommands, AnAbortedDownloadLeavesTheSessionReadyForMore) {
    // Large enough that the abort at 1 MiB comes long before the end of the file. Built once,
    // since both modes use the same content.
    const std::string big = Payload(32 * 1024 * 1024, 9);
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        DaemonSession session(passive);
        session.Daemon.PutFileOnServer("/httpdocs/big.bin", big);
        session.Daemon.PutFileOnServer("/httpdocs/small.txt", "small");
        session.Ftp->OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) {
            // Called from inside RetrieveData, through its progress report. The condition stays
            // true for later reports, so the abort may be requested more than once.
            if (ACount >= 1024 * 1024) session.Ftp->AbortTransfer();
        };
        TMemoryStream dest;
        // An abort by the caller is not an error: the call returns normally, and TransferAborted
        // tells it apart from a complete download.
        EXPECT_NO_THROW(session.Ftp->RetrieveData("big.bin", dest)) << session.Dialogue;
        EXPECT_TRUE(session.Ftp->TransferAborted());
        EXPECT_LT(dest.Size(), static_cast<std::int64_t>(big.size()));
        // Whatever did arrive must be an unbroken prefix of the file.
        EXPECT_TRUE(dest.ToString() == big.substr(0, static_cast<std::size_t>(dest.Size())));
        session.Ftp->OnWork = nullptr;
        TMemoryStream small;
        session.Ftp->RetrieveData("small.txt", small);
        EXPECT_EQ(small.ToString(), "small");
        // The flag describes the latest transfer, so a completed download must clear what the
        // aborted one set.
        EXPECT_FALSE(session.Ftp->TransferAborted());
    }
}

// Level 3: the daemon refuses a data connection without TLS.
TEST(FtpDaemonCommands, DownloadsAndListingsOverTlsInBothModes) {
    TTlsCertificate certificate;
    // One daemon with the certificate's options serves both modes; DaemonSession is not used
    // because it starts its own daemon without them.
    TFtpDaemon daemon(certificate.DaemonOptions(3));
    const std::string content = Payload(300000, 5);
    daemon.PutFileOnServer("/httpdocs/secret.bin", content);
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        std::unique_ptr<TIdFTP> ftp{TComponent::Create<TIdFTP>(nullptr)};
        PointAtDaemon(*ftp, daemon, passive);
        ftp->SetTlsMode(tlsRequired);
        // The client is told to accept this certificate by its SHA-256 fingerprint, which is known
        // only once the fixture exists.
        ftp->SetTlsTrust({"sha256:" + certificate.Fingerprint(), ""});
        ftp->OpenFtpSession(true, 10000);
        ASSERT_TRUE(ftp->TlsInUse());
        ftp->ChangeRemoteDir("/httpdocs");
        // Starts false, so the test also fails if OnWorkBegin is not called.
        bool dataProtected = false;
        ftp->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t) {
            // The data channel is inspected while the transfer is under way. The cast gives
            // nullptr for a handler without TLS, which leaves dataProtected false.
            auto* handler = dynamic_cast<TIdIOHandlerTls*>(ftp->TransferChannel()->IOHandler());
            dataProtected = handler && handler->TlsActive();
        };
        TMemoryStream dest;
        ftp->RetrieveData("secret.bin", dest);
        EXPECT_TRUE(dataProtected);
        EXPECT_TRUE(dest.ToString() == content);
        // A listing travels over a data connection of its own, so protection has to be set up
        // again after the download.
        EXPECT_TRUE(Contains(ftp->NameList(), "secret.bin"));
        ftp->Noop();
    }
}

}  // namespace
}  // namespace morva::test
