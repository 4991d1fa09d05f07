// Publishing a folder against the real FTP daemon, in active and passive mode, as a folder of
// the same name and as a mirror: a tree with nested folders, an empty folder, a UTF-8 name,
// a name with spaces, a .htaccess and a 5 MiB file arrives byte for byte with its times; a
// second run sends nothing; an edit and a new file are sent alone; what is gone locally is
// removed only when asked. An abort mid-tree leaves no file under its real name that is not
// whole; nor does a lost session, whose part the next run goes on from when resuming is on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/daemon_sessions.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

std::int64_t Seconds(const fs::path& APath) {
    const auto time = std::chrono::file_clock::to_sys(fs::last_write_time(APath));
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::int64_t SizeOnServer(const TFtpDaemon& ADaemon, const std::string& ARemotePath) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(ADaemon.PathOnServer(ARemotePath), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

class PublishOnDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FDaemon = std::make_unique<TFtpDaemon>(); }
    static void TearDownTestSuite() { FDaemon.reset(); }

    // A session in /httpdocs, and in AFolder below it when one is named (made first).
    std::unique_ptr<TUploadRun> Open(bool APassive, const std::string& AFolder = std::string()) {
        auto run = std::make_unique<TUploadRun>(FDaemon->Port(), APassive);
        run->Configuration.FtpServerHost = FDaemon->Host();
        run->Configuration.FtpUserName = FDaemon->User();
        run->Configuration.FtpPassword = FDaemon->Password();
        EXPECT_TRUE(run->Connect()) << (run->ConnectErrors.empty() ? "" : run->ConnectErrors.front());
        if (!AFolder.empty()) {
            run->Ftp->MakeDir(AFolder);
            run->Ftp->ChangeRemoteDir(AFolder);
        }
        return run;
    }

    static std::unique_ptr<TFtpDaemon> FDaemon;
};
std::unique_ptr<TFtpDaemon> PublishOnDaemon::FDaemon;

// A small site: nested folders, an empty one, awkward names, a dot-file, a large file, and
// what is not published (exclusions, a link).
void MakeSite(const fs::path& ARoot) {
    WriteFile(ARoot / "index.html", "<html>início</html>\n");
    WriteFile(ARoot / ".htaccess", "Options -Indexes\n");
    WriteFile(ARoot / "css" / "site.css", "body { color: #333; }\n");
    WriteFile(ARoot / "css" / "deep" / "deeper" / "x.txt", Payload(70000, 3));
    WriteFile(ARoot / "ação é ótima.txt", "utf-8\n");
    WriteFile(ARoot / "nome com espaço.txt", "spaces\n");
    WriteFile(ARoot / "big.bin", Payload(5 << 20, 7));
    fs::create_directories(ARoot / "empty");
    WriteFile(ARoot / ".git" / "config", "[core]\n");
    WriteFile(ARoot / "css" / ".site.css.swp", "swap");
    fs::create_symlink("index.html", ARoot / "atalho.html");
    mkfifo((ARoot / "css" / "fila").c_str(), 0600);
}

TEST_F(PublishOnDaemon, ATreeArrivesWholeOnceThenOnlyChangesAndDeletionsOnlyWhenAsked) {
    for (const TPublishMode mode : {pmFolder, pmMirror}) {
        for (const bool passive : {false, true}) {
            const std::string name =
                std::string(mode == pmFolder ? "folder" : "mirror") + (passive ? "-passive" : "-active");
            SCOPED_TRACE(name);
            TTempFolder local;
            const fs::path root = fs::path(local.Path()) / name;
            MakeSite(root);
            std::unique_ptr<TUploadRun> run = Open(passive, mode == pmMirror ? name : std::string());
            const fs::path server = FDaemon->PathOnServer("/httpdocs/" + name);
            TPublisher publisher(*run->Uploader);
            std::vector<std::string> notices;
            publisher.OnNotice = [&](TPublisher*, const TPublishNotice& ANotice) {
                notices.push_back(PublishNoticeText(ANotice));
            };
            TPublishOptions options;
            options.Mode = mode;
            auto publish = [&](int AExpectedSent) {
                const int storesBefore = run->SentLines("STOR ");
                const int renamesBefore = run->SentLines("RNTO ");
                const TPublishPlan plan = publisher.MakePlan(root.string(), options);
                EXPECT_EQ(plan.FilesToSend(), AExpectedSent);
                const TPublishResult result = publisher.Run(plan);
                EXPECT_TRUE(result.Complete()) << result.ErrorText;
                EXPECT_EQ(result.Sent, AExpectedSent);
                EXPECT_EQ(run->SentLines("STOR ") - storesBefore, AExpectedSent);
                // each under its temporary name, then renamed onto its own
                EXPECT_EQ(run->SentLines("RNTO ") - renamesBefore, AExpectedSent);
                EXPECT_EQ(Tree(server, false), Tree(root, true));
                return result;
            };

            const TPublishResult first = publish(7);
            EXPECT_EQ(first.UpToDate, 0);
            EXPECT_EQ(notices, (std::vector<std::string>{"Link simbólico não seguido: \"atalho.html\".",
                                                         "Arquivo especial ignorado: \"css/fila\"."}));
            // Each file carries its local time, so that the next run compares exactly.
            for (const char* file : {"index.html", "css/deep/deeper/x.txt", "big.bin"})
                EXPECT_EQ(Seconds(server / file), Seconds(root / file)) << file;

            const TPublishResult second = publish(0);
            EXPECT_EQ(second.UpToDate, 7);

            WriteFile(root / "css" / "site.css", "body { color: #000; }\n");  // the same size
            fs::last_write_time(root / "css" / "site.css",
                                fs::last_write_time(root / "css" / "site.css") + std::chrono::seconds(5));
            WriteFile(root / "empty" / "new.txt", "new\n");
            publish(2);

            // Gone locally: kept on the server unless deletion is asked.
            fs::remove_all(root / "css" / "deep");
            fs::remove(root / "nome com espaço.txt");
            const TPublishPlan kept = publisher.MakePlan(root.string(), options);
            EXPECT_EQ(kept.ToDelete(), 0);
            EXPECT_TRUE(publisher.Run(kept).Complete());
            EXPECT_TRUE(fs::exists(server / "css" / "deep" / "deeper" / "x.txt"));
            EXPECT_TRUE(fs::exists(server / "nome com espaço.txt"));

            options.Delete = true;
            const TPublishPlan removing = publisher.MakePlan(root.string(), options);
            std::vector<std::string> deletions;
            for (const TPublishEntry& entry : removing.Entries)
                if (entry.Action == paDelete) deletions.push_back(entry.Path);
            // Files first, then folders from the deepest up.
            EXPECT_EQ(deletions, (std::vector<std::string>{"css/deep/deeper/x.txt", "nome com espaço.txt",
                                                           "css/deep/deeper", "css/deep"}));
            EXPECT_EQ(publish(0).Removed, 4);
        }
    }
}

// What the server holds besides the local tree: a leftover temporary file of an earlier run
// is removed either way; other files only when deletion is asked, and never what the
// exclusions name (a server's own .git).
TEST_F(PublishOnDaemon, LeftoversGoAndExcludedOrUnaskedFilesStay) {
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "deletion asked" : "no deletion asked");
        const std::string name = deleting ? "extra-deleting" : "extra-keeping";
        TTempFolder local;
        const fs::path root = fs::path(local.Path()) / name;
        WriteFile(root / "a.txt", "a\n");
        const std::string remote = "/httpdocs/" + name;
        // the folders as the account's own
        struct stat account {};
        ASSERT_EQ(stat(FDaemon->PathOnServer("/httpdocs").c_str(), &account), 0);
        for (const std::string& folder : {remote, remote + "/.git"}) {
            fs::create_directories(FDaemon->PathOnServer(folder));
            ASSERT_EQ(chown(FDaemon->PathOnServer(folder).c_str(), account.st_uid, account.st_gid), 0);
        }
        FDaemon->PutFileOnServer(remote + "/.old.txt.morva-part", "half");
        FDaemon->PutFileOnServer(remote + "/only-here.txt", "here\n");
        FDaemon->PutFileOnServer(remote + "/.git/config", "[core]\n");
        std::unique_ptr<TUploadRun> run = Open(true);
        TPublisher publisher(*run->Uploader);
        TPublishOptions options;
        options.Delete = deleting;
        const TPublishPlan plan = publisher.MakePlan(root.string(), options);
        std::vector<std::string> removals;
        for (const TPublishEntry& entry : plan.Entries)
            if (entry.Action == paDelete || entry.Action == paRemoveLeftover)
                removals.push_back(PublishActionText(entry.Action) + " " + entry.Path);
        const std::vector<std::string> expected =
            deleting ? std::vector<std::string>{"remover .old.txt.morva-part", "apagar only-here.txt"}
                     : std::vector<std::string>{"remover .old.txt.morva-part"};
        EXPECT_EQ(removals, expected);
        EXPECT_TRUE(publisher.Run(plan).Complete());
        const fs::path server = FDaemon->PathOnServer(remote);
        EXPECT_FALSE(fs::exists(server / ".old.txt.morva-part"));
        EXPECT_EQ(fs::exists(server / "only-here.txt"), !deleting);
        EXPECT_EQ(FileContent((server / ".git" / "config").string()), "[core]\n");
        EXPECT_EQ(FileContent((server / "a.txt").string()), "a\n");
    }
}

// A hosting panel's layout: "www -> public" beside public/, and links to the folder's parent,
// to "/" and to a file. pure-ftpd lists them as links (MLSD "type=OS.unix=slink:"): with
// deletion asked, none is listed into or removed, and after public/index.html is sent
// public/ keeps its files.
TEST_F(PublishOnDaemon, LinksOnTheServerAreNotFollowedAndNothingIsRemovedThroughThem) {
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "links";
    WriteFile(root / "public" / "index.html", "<html>nova</html>\n");
    WriteFile(root / "public" / "keep.html", "keep\n");
    const std::string remote = "/httpdocs/links";
    struct stat account {};
    ASSERT_EQ(stat(FDaemon->PathOnServer("/httpdocs").c_str(), &account), 0);
    for (const std::string& folder : {remote, remote + "/public"}) {
        fs::create_directories(FDaemon->PathOnServer(folder));
        ASSERT_EQ(chown(FDaemon->PathOnServer(folder).c_str(), account.st_uid, account.st_gid), 0);
    }
    FDaemon->PutFileOnServer(remote + "/public/index.html", "<html>old</html>\n");
    FDaemon->PutFileOnServer(remote + "/public/keep.html", "keep\n");
    const fs::path server = FDaemon->PathOnServer(remote);
    fs::create_directory_symlink("public", server / "www");
    fs::create_directory_symlink("..", server / "up");
    fs::create_directory_symlink("/", server / "root");
    fs::create_symlink("public/keep.html", server / "f");
    std::unique_ptr<TUploadRun> run = Open(true);
    TPublisher publisher(*run->Uploader);
    std::vector<std::string> notices;
    publisher.OnNotice = [&](TPublisher*, const TPublishNotice& ANotice) {
        notices.push_back(PublishNoticeText(ANotice));
    };
    TPublishOptions options;
    options.Delete = true;
    const TPublishPlan plan = publisher.MakePlan(root.string(), options);
    EXPECT_EQ(plan.ToDelete(), 0);
    const TPublishResult result = publisher.Run(plan);
    EXPECT_TRUE(result.Complete()) << result.ErrorText;
    EXPECT_EQ(result.Sent, 1);
    EXPECT_EQ(result.Removed, 0);
    std::sort(notices.begin(), notices.end());
    std::vector<std::string> expected;
    for (const char* link : {"f", "root", "up", "www"})
        expected.push_back("No servidor, \"" + std::string(link) +
                           "\" é um link ou arquivo especial; não foi seguido nem apagado.");
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(run->SentLines("MLSD"), 3);  // the session's folder, links/ and links/public/
    EXPECT_EQ(run->SentLines("DELE "), 0);
    EXPECT_EQ(run->SentLines("RMD "), 0);
    EXPECT_EQ(FileContent((server / "public" / "index.html").string()), "<html>nova</html>\n");
    EXPECT_EQ(FileContent((server / "public" / "keep.html").string()), "keep\n");
    for (const char* link : {"www", "up", "root", "f"}) EXPECT_TRUE(fs::is_symlink(server / link)) << link;
    EXPECT_TRUE(fs::exists(FDaemon->PathOnServer("/httpdocs")));
}

// A folder of 10,000 files is listed once and compared file by file: only the changed file
// is sent. A server that cuts the listing short (pure-ftpd shows 10,000 entries unless told
// otherwise, "." and ".." among them) is logged, and the files it left out are sent again.
TEST(PublishManyFilesOnDaemon, TenThousandFilesInOneFolderAreListedOnceAndOnlyTheChangeIsSent) {
    for (const bool truncating : {true, false}) {
        SCOPED_TRACE(truncating ? "listing cut at 10,000 entries" : "whole listing");
        TFtpDaemon daemon(truncating ? std::vector<std::string>{} : std::vector<std::string>{"-L", "20000:5"});
        TTempFolder local;
        const fs::path root = fs::path(local.Path()) / "many";
        const fs::path server = daemon.PathOnServer("/httpdocs");
        const auto time = fs::last_write_time(local.Path()) - std::chrono::hours(1);
        for (int i = 0; i < 10000; ++i) {
            const std::string name = "page-" + std::to_string(i) + ".html";
            for (const fs::path& folder : {root, server}) {
                WriteFile(folder / name, "<p>" + std::to_string(i) + "</p>\n");
                fs::last_write_time(folder / name, time);
            }
        }
        WriteFile(root / "page-5000.html", "<p>edited</p>\n");
        TUploadRun run(daemon.Port(), true);
        run.Configuration.FtpServerHost = daemon.Host();
        run.Configuration.FtpUserName = daemon.User();
        run.Configuration.FtpPassword = daemon.Password();
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        TPublisher publisher(*run.Uploader);
        TPublishOptions options;
        options.Mode = pmMirror;
        const TPublishPlan plan = publisher.MakePlan(root.string(), options);
        EXPECT_EQ(run.SentLines("MLSD"), 1);
        std::vector<std::string> notices;
        for (const TPublishNotice& notice : plan.Notices) notices.push_back(PublishNoticeText(notice));
        if (truncating) {
            EXPECT_EQ(notices, std::vector<std::string>{"O servidor mostrou só 9998 itens da pasta \".\"; os arquivos "
                                                        "que ficaram de fora serão enviados de novo."});
            EXPECT_EQ(plan.UpToDate() + plan.FilesToSend(), 10000);
            EXPECT_LE(plan.FilesToSend(), 3);
        } else {
            EXPECT_EQ(notices, std::vector<std::string>{});
            EXPECT_EQ(plan.UpToDate(), 9999);
            EXPECT_EQ(plan.FilesToSend(), 1);
        }
        const TPublishResult result = publisher.Run(plan);
        EXPECT_TRUE(result.Complete()) << result.ErrorText;
        EXPECT_EQ(result.Sent, plan.FilesToSend());
        EXPECT_EQ(Tree(server, false), Tree(root, true));
    }
}

// Renamed as each file arrives: sending the second of four files, the job is aborted, or its
// session is killed. No file is then under its real name unless whole; an aborted file's
// temporary part is removed, a lost session's stays (no retries here: that file fails, the
// others go over a new session). The next run sends only the missing files, going on from the
// part when resuming is on.
TEST(PublishInterruptedOnDaemon, NoPartialFileUnderItsNameAndTheNextRunSendsTheRest) {
    TFtpDaemon daemon({"-T", "4096"});  // 4 MiB/s: each file takes a while
    enum TInterruption { iAbort, iSessionLost, iSessionLostResuming };
    for (const TInterruption interruption : {iAbort, iSessionLost, iSessionLostResuming}) {
        for (const bool passive : {false, true}) {
            const std::string name = std::string(interruption == iAbort         ? "abort"
                                                 : interruption == iSessionLost ? "lost"
                                                                                : "resume") +
                                     (passive ? "-passive" : "-active");
            SCOPED_TRACE(name);
            TTempFolder local;
            TTempFolder state;
            const fs::path root = fs::path(local.Path()) / name;
            for (int i = 1; i <= 4; ++i)
                WriteFile(root / "sub" / ("f" + std::to_string(i) + ".bin"), Payload(2 << 20, i));
            TUploadRun run(daemon.Port(), passive);
            run.Configuration.FtpServerHost = daemon.Host();
            run.Configuration.FtpUserName = daemon.User();
            run.Configuration.FtpPassword = daemon.Password();
            run.Configuration.Retries = 0;
            if (interruption == iSessionLostResuming) run.Uploader->SetStateFolder(state.Path());
            ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
            std::int64_t resumedFrom = 0;
            run.Uploader->OnResume = [&](TUploader*, const std::string&, std::int64_t AOffset) {
                resumedFrom = AOffset;
            };
            TPublisher publisher(*run.Uploader);
            int current = 0;
            bool interrupted = false;
            publisher.OnEntryStarted = [&](TPublisher*, int AIndex, int, const std::string&) { current = AIndex; };
            const fs::path server = daemon.PathOnServer("/httpdocs/" + name);
            const std::string part = "/httpdocs/" + name + "/sub/" + PublishTempName("f2.bin");
            // Halfway through the second file, once the server holds a good part of it (the
            // client's count runs ahead of the server's by what the connection buffers).
            const std::int64_t partWanted = 512 << 10;
            run.OnWork = [&](std::int64_t ACount) {
                if (current != 2 || interrupted || ACount < (1 << 20)) return;
                for (int wait = 0; wait < 500 && SizeOnServer(daemon, part) < partWanted; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                interrupted = true;
                if (interruption == iAbort)
                    publisher.RequestAbort();
                else
                    for (pid_t pid : SessionProcesses(daemon)) ::kill(pid, SIGKILL);
            };
            TPublishOptions options;
            options.RenameAtEnd = false;
            const TPublishResult result = publisher.Run(publisher.MakePlan(root.string(), options));
            run.OnWork = nullptr;
            EXPECT_EQ(result.Outcome, interruption == iAbort ? uoAborted : uoFailed);
            const bool aborted = interruption == iAbort;
            EXPECT_EQ(result.Sent, aborted ? 1 : 3);
            if (aborted) {
                EXPECT_EQ(result.FailedPath, "sub/f2.bin");
            } else {
                ASSERT_EQ(result.Failed.size(), 1u);
                EXPECT_EQ(result.Failed.front().Path, "sub/f2.bin");
                EXPECT_EQ(run.SentLines("USER "), 2) << "the files after it go over a new session";
            }

            EXPECT_TRUE(interrupted);
            const std::int64_t partSize = SettledFileSize(daemon, part);
            for (const auto& [path, content] : Tree(server, false)) {
                if (content == "<folder>" || path == "sub/" + PublishTempName("f2.bin")) continue;
                EXPECT_EQ(content, FileContent((root / path).string())) << path << " is on the server but not whole";
            }
            EXPECT_TRUE(fs::exists(server / "sub" / "f1.bin"));
            EXPECT_FALSE(fs::exists(server / "sub" / "f2.bin"));
            if (interruption == iAbort) {
                EXPECT_EQ(partSize, -1) << "the aborted file's temporary part is still there";
            } else {
                EXPECT_GE(partSize, partWanted) << "the lost session's part is gone";
            }

            const TPublishResult next = publisher.Run(publisher.MakePlan(root.string(), options));
            EXPECT_TRUE(next.Complete()) << next.ErrorText;
            EXPECT_EQ(next.Sent, aborted ? 3 : 1);
            EXPECT_EQ(next.UpToDate, aborted ? 1 : 3);
            EXPECT_EQ(Tree(server, false), Tree(root, true));
            if (interruption == iSessionLostResuming) {
                EXPECT_EQ(resumedFrom, partSize);
            } else {
                EXPECT_EQ(resumedFrom, 0);
            }
        }
    }
}

// The same lost session with retries on: the session is opened again after the wait, the
// second file goes on from its part (with resuming on) or whole, and the job ends complete
// with every file whole and no temporary part left.
TEST(PublishInterruptedOnDaemon, ALostSessionIsRetriedAndTheJobEndsWhole) {
    TFtpDaemon daemon({"-T", "4096"});
    for (const bool resuming : {false, true}) {
        for (const bool passive : {false, true}) {
            const std::string name = std::string(resuming ? "resume" : "whole") + (passive ? "-passive" : "-active");
            SCOPED_TRACE(name);
            TTempFolder local;
            TTempFolder state;
            const fs::path root = fs::path(local.Path()) / name;
            for (int i = 1; i <= 3; ++i)
                WriteFile(root / "sub" / ("f" + std::to_string(i) + ".bin"), Payload(2 << 20, i + 10));
            TUploadRun run(daemon.Port(), passive);
            run.Configuration.FtpServerHost = daemon.Host();
            run.Configuration.FtpUserName = daemon.User();
            run.Configuration.FtpPassword = daemon.Password();
            run.Configuration.Retries = 2;
            run.Uploader->SetRetryDelayMs(50);
            if (resuming) run.Uploader->SetStateFolder(state.Path());
            ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
            std::int64_t resumedFrom = 0;
            run.Uploader->OnResume = [&](TUploader*, const std::string&, std::int64_t AOffset) {
                if (AOffset > 0) resumedFrom = AOffset;
            };
            std::vector<std::string> retries;
            run.Uploader->OnRetry = [&](TUploader*, int AAttempt, int ARetries, const std::string& AName, int ADelayMs,
                                        const std::string&) {
                retries.push_back(std::to_string(AAttempt) + "/" + std::to_string(ARetries) + " " + AName + " " +
                                  std::to_string(ADelayMs));
            };
            TPublisher publisher(*run.Uploader);
            int current = 0;
            bool killed = false;
            publisher.OnEntryStarted = [&](TPublisher*, int AIndex, int, const std::string&) { current = AIndex; };
            const std::string part = "/httpdocs/" + name + "/sub/" + PublishTempName("f2.bin");
            run.OnWork = [&](std::int64_t ACount) {
                if (current != 2 || killed || ACount < (1 << 20)) return;
                for (int wait = 0; wait < 500 && SizeOnServer(daemon, part) < (512 << 10); ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                killed = true;
                for (pid_t pid : SessionProcesses(daemon)) ::kill(pid, SIGKILL);
            };
            const TPublishResult result = publisher.Run(publisher.MakePlan(root.string(), TPublishOptions{}));
            run.OnWork = nullptr;
            EXPECT_TRUE(killed);
            EXPECT_TRUE(result.Complete()) << result.ErrorText;
            EXPECT_EQ(result.Sent, 3);
            EXPECT_TRUE(result.Failed.empty());
            EXPECT_EQ(retries, std::vector<std::string>{"1/2 f2.bin 50"});
            EXPECT_EQ(run.SentLines("USER "), 2) << "one new session";
            EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/" + name), false), Tree(root, true));
            if (resuming)
                EXPECT_GE(resumedFrom, 512 << 10) << "the retry did not go on from the part";
            else
                EXPECT_EQ(resumedFrom, 0);
        }
    }
}

}  // namespace
}  // namespace morva::test
