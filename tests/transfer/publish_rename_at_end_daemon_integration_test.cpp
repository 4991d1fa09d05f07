// The renames at the end of a folder job, against the real FTP daemon: every file goes up under
// its temporary name (its extension kept last) and only then are they all renamed, over every
// session of the job; renamed as each arrives, each rename follows its own upload. A job cut
// half-way, aborted or its sessions killed, leaves the server's files byte for byte as they
// were, keeps what it had sent for the next run (resuming) or removes it, and the next run
// completes, sending nothing more of a kept file. Parts of the older form are removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/daemon_sessions.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_texts.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"
#include "transfer/upload_pool.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

// Session 1 on the daemon's account, a pool over it and the publisher of session 1, with every
// line the sessions sent in one list: session 1's as it sent them, the others' as their events
// reach the calling thread (which is after what the job waits for before its renames).
struct TJob {
    TUploadRun Run;
    TUploadPool Pool{*Run.Uploader};
    TPublisher Publisher{*Run.Uploader};
    std::vector<std::pair<int, std::string>> Lines;
    std::vector<std::string> Renamings;  // the log lines as the renames at the end started
    int Connections = 1;

    TJob(const TFtpDaemon& ADaemon, int AConnections, const std::string& AStateFolder)
        : Run(ADaemon.Port(), true), Connections(AConnections) {
        Run.SpreadOver(Pool, ADaemon, AConnections);
        Pool.SetSessionSettings({8192, 4096, TFtpConfiguration().TimeoutMs(), AStateFolder});
        Run.Uploader->SetStateFolder(AStateFolder);
        Run.Configuration.Retries = 0;
        Run.Log->OnSent = [this](TComponent*, const std::string&, const std::string& AData) {
            Run.Sent += AData;
            Add(1, AData);
        };
        Pool.OnSessionLog = [this](TUploadPool*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
            if (AKind == slSent) Add(AConnection, AText);
        };
        Publisher.OnRenaming = [this](TPublisher*, int AFiles) { Renamings.push_back(RenamingText(AFiles)); };
    }

    // One line per command: a burst of commands is written (and logged) at once.
    void Add(int AConnection, const std::string& AText) {
        std::size_t at = 0;
        while (at < AText.size()) {
            std::size_t end = AText.find('\n', at);
            if (end == std::string::npos) end = AText.size();
            std::string line = AText.substr(at, end - at);
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) Lines.emplace_back(AConnection, line);
            at = end + 1;
        }
    }

    TPublishResult Publish(const fs::path& ARoot, const TPublishOptions& AOptions) {
        const TPublishPlan plan = Publisher.MakePlan(ARoot.string(), AOptions);
        return Connections > 1 ? Publisher.Run(plan, Pool) : Publisher.Run(plan);
    }

    // The lines from AFrom on that start with APrefix, as their positions in Lines.
    std::vector<std::size_t> Find(const std::string& APrefix, std::size_t AFrom = 0) const {
        std::vector<std::size_t> found;
        for (std::size_t i = AFrom; i < Lines.size(); ++i)
            if (Lines[i].second.rfind(APrefix, 0) == 0) found.push_back(i);
        return found;
    }
};

// The server's files without the temporary ones.
std::map<std::string, std::string> LiveTree(const fs::path& ARoot) {
    std::map<std::string, std::string> tree = Tree(ARoot);
    std::erase_if(tree, [](const auto& AEntry) {
        return AEntry.second == "<folder>" || !PublishTempTarget(fs::path(AEntry.first).filename().string()).empty();
    });
    return tree;
}

// The temporary files on the server, by their paths from ARoot.
std::set<std::string> Parts(const fs::path& ARoot) {
    std::set<std::string> parts;
    for (const auto& [path, content] : Tree(ARoot))
        if (!PublishTempTarget(fs::path(path).filename().string()).empty()) parts.insert(path);
    return parts;
}

void MakeFolderAsAccount(const TFtpDaemon& ADaemon, const std::string& ARemotePath) {
    struct stat account {};
    ASSERT_EQ(stat(ADaemon.PathOnServer("/httpdocs").c_str(), &account), 0);
    fs::create_directories(ADaemon.PathOnServer(ARemotePath));
    ASSERT_EQ(chown(ADaemon.PathOnServer(ARemotePath).c_str(), account.st_uid, account.st_gid), 0);
}

const std::vector<std::string> SiteFiles = {"index.html", "wp-config.php", "css/site.css",
                                            "img/a.bin",  "img/b.bin",     "docs/README"};

// The site's files, each of ASize bytes, its content told apart by ASeed.
void WriteSite(const fs::path& ARoot, std::size_t ASize, std::uint32_t ASeed) {
    for (std::size_t i = 0; i < SiteFiles.size(); ++i)
        WriteFile(ARoot / SiteFiles[i], Payload(ASize + i * 101, ASeed + static_cast<std::uint32_t>(i)));
}

// Every upload under its temporary name with the extension last; renamed at the end, every
// rename after the last upload and spread over the sessions; renamed as each arrives, each
// rename right after its upload.
TEST(PublishRenameAtEndOnDaemon, TheRenamesComeAfterTheLastUploadOverEverySession) {
    TFtpDaemon daemon({"-T", "8192"});  // 8 MiB/s per session, so that the files are shared
    struct Case {
        const char* Name;
        bool AtEnd;
        int Connections;
    };
    const Case cases[] = {{"at the end, one session", true, 1},
                          {"at the end, three sessions", true, 3},
                          {"as each arrives", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder local;
        TTempFolder state;
        const std::string name = "site-" + std::to_string(c.AtEnd) + std::to_string(c.Connections);
        const fs::path root = fs::path(local.Path()) / name;
        WriteSite(root, 200000, 10);
        // An older version of two of them is on the server.
        MakeFolderAsAccount(daemon, "/httpdocs/" + name);
        daemon.PutFileOnServer("/httpdocs/" + name + "/index.html", "velho");
        daemon.PutFileOnServer("/httpdocs/" + name + "/wp-config.php", "velho também");
        TJob job(daemon, c.Connections, state.Path());
        ASSERT_TRUE(job.Run.Connect()) << job.Run.ConnectErrors.front();
        TPublishOptions options;
        options.RenameAtEnd = c.AtEnd;
        const TPublishResult result = job.Publish(root, options);
        EXPECT_TRUE(result.Complete()) << result.ErrorText;
        EXPECT_EQ(result.Sent, static_cast<int>(SiteFiles.size()));
        EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/" + name)), Tree(root));

        for (const std::string& file : SiteFiles) {
            const fs::path path(file);
            const std::string folder = path.has_parent_path() ? path.parent_path().string() + "/" : std::string();
            EXPECT_EQ(job.Find("STOR " + name + "/" + folder + PublishTempName(path.filename().string())).size(), 1u)
                << file;
        }
        const std::vector<std::size_t> stores = job.Find("STOR ");
        const std::vector<std::size_t> renames = job.Find("RNFR ");
        ASSERT_EQ(stores.size(), SiteFiles.size());
        ASSERT_EQ(renames.size(), SiteFiles.size());
        const std::vector<std::string> burst = {
            "Os 6 arquivos enviados estão no servidor; agora eles recebem os seus nomes."};
        EXPECT_EQ(job.Renamings, c.AtEnd ? burst : std::vector<std::string>{});
        if (c.AtEnd) {
            EXPECT_LT(stores.back(), renames.front()) << "a rename came before the last upload";
            std::set<int> renaming;
            for (const std::size_t at : renames) renaming.insert(job.Lines[at].first);
            if (c.Connections > 1) {
                EXPECT_GE(renaming.size(), 2u) << "the renames went over one session";
            }
        } else {
            // Each upload's rename before the next upload.
            for (std::size_t i = 0; i + 1 < stores.size(); ++i) {
                EXPECT_LT(stores[i], renames[i]);
                EXPECT_LT(renames[i], stores[i + 1]);
            }
        }
    }
}

// The job is cut after half its files: aborted, or every session of the daemon killed (no
// retries), over one session or two. The server's files are byte for byte as they were, no
// rename was sent, and the job says so; what it had sent is kept for the next run when
// resuming (and recorded), removed otherwise. The next run completes, renaming all at its end,
// and does not send again the kept files.
TEST(PublishRenameAtEndOnDaemon, AJobCutHalfWayLeavesTheServerAsItWasAndTheNextRunCompletes) {
    TFtpDaemon daemon({"-T", "4096"});  // 4 MiB/s per session: the cut comes in the middle of a file
    enum TCut { cAbort, cKill };
    struct Case {
        const char* Name;
        TCut Cut;
        int Connections;
        bool Resuming;
    };
    const Case cases[] = {{"abort, one session", cAbort, 1, false},
                          {"abort, two sessions, resuming", cAbort, 2, true},
                          {"sessions killed, one session, resuming", cKill, 1, true},
                          {"sessions killed, two sessions", cKill, 2, false}};
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder local;
        TTempFolder state;
        const std::string name = "cut-" + std::to_string(++number);
        const fs::path root = fs::path(local.Path()) / name;
        WriteSite(root, 600000, 20);
        const fs::path server = daemon.PathOnServer("/httpdocs/" + name);
        MakeFolderAsAccount(daemon, "/httpdocs/" + name);
        daemon.PutFileOnServer("/httpdocs/" + name + "/index.html", "<h1>velho</h1>");
        daemon.PutFileOnServer("/httpdocs/" + name + "/wp-config.php", "<?php define('DB_PASSWORD', 'x');");
        daemon.PutFileOnServer("/httpdocs/" + name + "/fica.txt", "só no servidor");
        const std::map<std::string, std::string> before = Tree(server);

        TJob job(daemon, c.Connections, c.Resuming ? state.Path() : std::string());
        ASSERT_TRUE(job.Run.Connect()) << job.Run.ConnectErrors.front();
        int done = 0;
        bool cut = false;
        job.Publisher.OnEntryDone = [&](TPublisher*, const TPublishEntryResult& AResult) {
            if (AResult.Outcome == uoSent) ++done;
        };
        // In the middle of a file of session 1, once half the files are on the server.
        job.Run.OnWork = [&](std::int64_t ACount) {
            if (cut || done < static_cast<int>(SiteFiles.size()) / 2 || ACount < (200 << 10)) return;
            cut = true;
            if (c.Cut == cAbort)
                job.Publisher.RequestAbort();
            else
                for (pid_t pid : SessionProcesses(daemon)) ::kill(pid, SIGKILL);
        };
        const TPublishResult result = job.Publish(root, TPublishOptions{});
        job.Run.OnWork = nullptr;
        ASSERT_TRUE(cut) << "session 1 sent nothing after half the files";
        EXPECT_FALSE(result.Complete());
        EXPECT_EQ(result.Outcome, c.Cut == cAbort ? uoAborted : uoFailed);
        EXPECT_TRUE(result.Unchanged);
        EXPECT_GE(result.Sent, static_cast<int>(SiteFiles.size()) / 2);
        EXPECT_LT(result.Sent, static_cast<int>(SiteFiles.size()));
        EXPECT_EQ(LiveTree(server), before) << "a file on the server changed";
        EXPECT_TRUE(job.Find("RNFR ").empty());
        EXPECT_TRUE(job.Find("RNTO ").empty());
        EXPECT_TRUE(job.Renamings.empty());
        const std::string text = PublishResultText(result);
        EXPECT_NE(text.find("\nOs arquivos que já estavam no servidor continuam como estavam."), std::string::npos)
            << text;
        // Resuming keeps every file that arrived, recorded; else none stays but what a lost
        // session could not remove.
        const std::set<std::string> parts = Parts(server);
        if (c.Resuming) {
            EXPECT_EQ(result.PartsKept, result.Sent);
            EXPECT_GE(static_cast<int>(parts.size()), result.PartsKept);
            EXPECT_NE(text.find(" já enviados aguardam lá com nomes temporários"), std::string::npos) << text;
            EXPECT_GE(static_cast<int>(TResumeRecords(state.Path()).Load().size()), result.PartsKept);
        } else {
            EXPECT_EQ(result.PartsKept, 0);
            for (const std::string& part : parts)
                EXPECT_NE(std::find(result.PartsLeft.begin(), result.PartsLeft.end(), name + "/" + part),
                          result.PartsLeft.end())
                    << part << " stayed on the server";
        }

        // The next run: every file arrives, renamed at its end; a kept file is not sent again.
        const std::size_t from = job.Lines.size();
        job.Publisher.OnEntryDone = nullptr;
        const TPublishResult next = job.Publish(root, TPublishOptions{});
        EXPECT_TRUE(next.Complete()) << next.ErrorText;
        EXPECT_EQ(next.Sent, static_cast<int>(SiteFiles.size()));
        std::map<std::string, std::string> expected = Tree(root);
        expected["fica.txt"] = "só no servidor";
        EXPECT_EQ(Tree(server), expected);
        const std::vector<std::size_t> stores = job.Find("STOR ", from);
        const std::vector<std::size_t> renames = job.Find("RNFR ", from);
        EXPECT_EQ(static_cast<int>(stores.size()), static_cast<int>(SiteFiles.size()) - result.PartsKept);
        ASSERT_EQ(renames.size(), SiteFiles.size());
        if (!stores.empty()) {
            EXPECT_LT(stores.back(), renames.front()) << "a rename came before the last upload";
        }
    }
}

// Parts an older version left, in the older form (".name.ext.morva-part"): the one of a file
// that is sent again and the one of a file no longer there both go, and the file is sent under
// the part name of today.
TEST(PublishRenameAtEndOnDaemon, PartsOfTheOlderFormAreRemoved) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "antigo";
    WriteFile(root / "index.php", "<?php echo 1;");
    MakeFolderAsAccount(daemon, "/httpdocs/antigo");
    daemon.PutFileOnServer("/httpdocs/antigo/.index.php.morva-part", "<?php ech");
    daemon.PutFileOnServer("/httpdocs/antigo/.sumiu.html.morva-part", "<h1");
    TJob job(daemon, 1, std::string());
    ASSERT_TRUE(job.Run.Connect()) << job.Run.ConnectErrors.front();
    const TPublishPlan plan = job.Publisher.MakePlan(root.string(), TPublishOptions{});
    std::vector<std::string> leftovers;
    for (const TPublishEntry& entry : plan.Entries)
        if (entry.Action == paRemoveLeftover) leftovers.push_back(entry.Path);
    EXPECT_EQ(leftovers, (std::vector<std::string>{".index.php.morva-part", ".sumiu.html.morva-part"}));
    const TPublishResult result = job.Publisher.Run(plan);
    EXPECT_TRUE(result.Complete()) << result.ErrorText;
    EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/antigo")), Tree(root));
    EXPECT_EQ(job.Find("STOR antigo/.index.morva-part.php").size(), 1u);
}

}  // namespace
}  // namespace morva::test
