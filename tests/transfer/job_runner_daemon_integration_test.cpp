// The job runner against the real FTP daemon, without a window: queued files go as one job
// before the folders among them, each a job of its own; a job that does not end whole drops
// what was queued after it; folder jobs that cannot start say why and send nothing; the
// deletions go only as the question is answered; a dry run changes nothing; files dropped
// while a folder's files go over several sessions wait for a job of their own; an interrupt
// leaves no temporary file on the server; a certificate nobody vouches for is trusted only as
// the question is answered; a watch burst renames nothing off a protected path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "fixtures/tls_certificate.h"
#include "transfer/publish_tree.h"
#include "transfer/runner_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

TEST(JobRunnerOnDaemon, FilesGoAsOneJobBeforeEachFolderAmongThem) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path a = fs::path(local.Path()) / "a.bin";
    const fs::path b = fs::path(local.Path()) / "b.bin";
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(a, Payload(70000, 1));
    WriteFile(b, Payload(90000, 2));
    WriteFile(site / "index.html", "<html></html>");
    WriteFile(site / "css" / "site.css", Payload(5000, 3));
    for (const int connections : {1, 2}) {
        SCOPED_TRACE(connections);
        TRunnerRun job(daemon, connections);
        job.Runner.Add({a.string(), site.string(), b.string()});
        EXPECT_TRUE(job.Runner.Run());

        ASSERT_EQ(job.Ended.size(), 2u);
        const TJobResult& files = job.Ended[0];
        EXPECT_FALSE(files.FolderJob);
        EXPECT_TRUE(files.Done());
        EXPECT_EQ(files.Files.Sent, 2);
        EXPECT_EQ(files.Pooled, connections > 1);
        const TJobResult& folder = job.Ended[1];
        EXPECT_TRUE(folder.FolderJob);
        EXPECT_TRUE(folder.Done()) << folder.Published.ErrorText;
        EXPECT_TRUE(folder.Ran);
        EXPECT_EQ(folder.Published.Sent, 2);
        // The job of files counts its files' bytes, the folder job its plan's.
        ASSERT_EQ(job.Started.size(), 2u);
        EXPECT_EQ(job.Started[0], std::make_pair(2, std::int64_t{160000}));
        EXPECT_EQ(job.Started[1], std::make_pair(2, std::int64_t{5013}));
        EXPECT_EQ(job.BytesDone, 5013);
        EXPECT_EQ(job.Phases.front(), connections > 1 ? jpPooledFiles : jpFiles);
        EXPECT_EQ(job.Phases.back(), jpIdle);
        EXPECT_EQ(job.Runner.Phase(), jpIdle);

        EXPECT_EQ(daemon.FileOnServer("/httpdocs/a.bin"), Payload(70000, 1));
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/b.bin"), Payload(90000, 2));
        EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs/site")), Tree(site));
        fs::remove_all(daemon.PathOnServer("/httpdocs/site"));
    }
}

// Folder jobs that end before anything is sent: each says why, and the job queued after it
// is dropped.
TEST(JobRunnerOnDaemon, AFolderJobThatCannotStartSendsNothingAndDropsWhatFollows) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(site / "index.html", "<html></html>");
    struct TCase {
        const char* Name;
        bool Readable;
        std::string Folder;
        bool AbortWhilePlanning;
        TJobEnd End;
    };
    const TCase cases[] = {
        {"configuration unreadable", false, site.string(), false, jeConfiguration},
        {"no folder, none configured", true, "", false, jeNoFolder},
        {"local folder missing", true, (fs::path(local.Path()) / "nada").string(), false, jePlanFailed},
        {"Abortar while planning", true, site.string(), true, jePlanAborted},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TRunnerRun job(daemon, 2);
        job.ConfigurationReadable = test.Readable;
        if (test.AbortWhilePlanning)
            job.Runner.OnPhase = [](TJobRunner* ASender, TJobPhase APhase) {
                if (APhase == jpPlanning) ASender->RequestAbort();
            };
        job.Runner.AddFolderJob(TFolderJob{test.Folder});
        job.Runner.AddFolderJob(TFolderJob{site.string()});
        EXPECT_FALSE(job.Runner.Run());

        ASSERT_EQ(job.Ended.size(), 1u);
        const TJobResult& result = job.Ended[0];
        EXPECT_EQ(result.End, test.End);
        EXPECT_FALSE(result.Ran);
        if (test.End == jeConfiguration) {
            EXPECT_EQ(result.Text, "A configuração não pode ser lida.");
        }
        if (test.End == jePlanFailed) {
            EXPECT_NE(result.Text.find("nada"), std::string::npos) << result.Text;
        }
        if (test.End == jePlanAborted) {
            EXPECT_EQ(result.Published.Outcome, uoAborted);
            EXPECT_EQ(result.Published.FilesToSend, 1);
        }
        // A job that cannot read its configuration or has no folder does not even connect.
        EXPECT_EQ(job.Run.Sent.empty(), test.End == jeConfiguration || test.End == jeNoFolder);
        EXPECT_EQ(job.Run.SentLines("STOR "), 0);
        EXPECT_FALSE(fs::exists(daemon.PathOnServer("/httpdocs/site")));
    }
}

// What is on the server only goes when the question says so, or when nobody is asked; a dry
// run changes nothing.
TEST(JobRunnerOnDaemon, DeletionsGoAsAnsweredAndADryRunChangesNothing) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(site / "index.html", "<html></html>");
    enum TAnswer { aNobodyAsked, aYes, aNo, aDryRun };
    for (const TAnswer answer : {aNobodyAsked, aYes, aNo, aDryRun}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // the folder as the account's own
        struct stat account {};
        ASSERT_EQ(stat(daemon.PathOnServer("/httpdocs").c_str(), &account), 0);
        fs::create_directories(daemon.PathOnServer("/httpdocs/site"));
        ASSERT_EQ(chown(daemon.PathOnServer("/httpdocs/site").c_str(), account.st_uid, account.st_gid), 0);
        daemon.PutFileOnServer("/httpdocs/site/velho.html", "antigo");
        TRunnerRun job(daemon, 1);
        int asked = 0;
        if (answer == aYes || answer == aNo)
            job.Runner.OnConfirmDeletions = [&](TJobRunner*, const TPublishPlan& APlan) {
                ++asked;
                EXPECT_EQ(APlan.ToDelete(), 1);
                return answer == aYes;
            };
        job.Runner.AddFolderJob(TFolderJob{site.string(), pmFolder, true, answer == aDryRun});
        EXPECT_TRUE(job.Runner.Run());

        ASSERT_EQ(job.Ended.size(), 1u);
        const TJobResult& result = job.Ended[0];
        EXPECT_TRUE(result.Done()) << result.Published.ErrorText;
        EXPECT_EQ(result.Ran, answer != aDryRun);
        EXPECT_EQ(asked, answer == aYes || answer == aNo ? 1 : 0);
        EXPECT_EQ(result.Published.Removed, answer == aYes || answer == aNobodyAsked ? 1 : 0);
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/site/velho.html").has_value(), answer == aNo || answer == aDryRun);
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/site/index.html").has_value(), answer != aDryRun);
        if (answer == aDryRun) {
            EXPECT_EQ(result.Plan.FilesToSend(), 1);
            EXPECT_EQ(result.Plan.ToDelete(), 1);
            EXPECT_EQ(job.Run.SentLines("STOR "), 0);
        }
        fs::remove_all(daemon.PathOnServer("/httpdocs/site"));
    }
}

// Files dropped while a folder's files go over several sessions are a job of their own
// after the folder's; a failed job of files keeps the folder queued after it from running.
TEST(JobRunnerOnDaemon, FilesDroppedDuringAPooledFolderJobWaitForItsEnd) {
    TFtpDaemon daemon({"-T", "2048"});  // 2 MiB/s per session: the files share the sessions
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    for (int i = 0; i < 6; ++i) WriteFile(site / ("f" + std::to_string(i) + ".bin"), Payload(200000, i));
    const fs::path dropped = fs::path(local.Path()) / "solto.bin";
    WriteFile(dropped, Payload(1000, 9));
    TRunnerRun job(daemon, 3);
    bool droppedDuringFolder = false;
    job.Runner.OnEntryStarted = [&](TJobRunner* ASender, int AIndex, int, const std::string&) {
        if (AIndex != 2) return;
        droppedDuringFolder = ASender->Publishing() && ASender->Pool().Running();
        ASender->Add({dropped.string()});
    };
    job.Runner.AddFolderJob(TFolderJob{site.string()});
    EXPECT_TRUE(job.Runner.Run());

    EXPECT_TRUE(droppedDuringFolder);
    ASSERT_EQ(job.Ended.size(), 2u);
    EXPECT_TRUE(job.Ended[0].FolderJob);
    EXPECT_TRUE(job.Ended[0].Pooled);
    EXPECT_EQ(job.Ended[0].Published.Sent, 6);
    EXPECT_FALSE(job.Ended[1].FolderJob);
    EXPECT_EQ(job.Ended[1].Files.Sent, 1);
    EXPECT_EQ(job.Ended[1].Files.Total, 1);
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/solto.bin"), Payload(1000, 9));

    // A file that cannot be read fails its job: the folder after it does not run.
    TRunnerRun failing(daemon, 1);
    failing.Runner.Add({(fs::path(local.Path()) / "ausente.bin").string()});
    failing.Runner.AddFolderJob(TFolderJob{site.string(), pmMirror});
    EXPECT_FALSE(failing.Runner.Run());
    ASSERT_EQ(failing.Ended.size(), 1u);
    EXPECT_EQ(failing.Ended[0].End, jeIncomplete);
    EXPECT_EQ(failing.Ended[0].Files.Failed.size(), 1u);
    EXPECT_FALSE(daemon.FileOnServer("/httpdocs/f0.bin").has_value());
}

// An interrupt while a folder's files go over several sessions: every session stops, and
// the temporary files the lost sessions left are deleted over session 1, within the limit.
TEST(JobRunnerOnDaemon, AnInterruptedPooledFolderJobLeavesNoTemporaryFile) {
    TFtpDaemon daemon({"-T", "512"});  // 512 KiB/s per session: the interrupt comes mid-file
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    // Larger than what the sockets' buffers take in at once, so that data still flows.
    for (std::size_t i = 0; i < names.size(); ++i)
        WriteFile(site / names[i], Payload(12 << 20, static_cast<std::uint32_t>(i)));
    TRunnerRun job(daemon, 3);
    std::vector<std::string> errors;
    job.Runner.OnError = [&](TJobRunner*, const std::string& ALine) { errors.push_back(ALine); };
    auto partSize = [&](const std::string& AName) {
        std::error_code error;
        const std::uintmax_t size =
            fs::file_size(daemon.PathOnServer("/httpdocs/site/" + PublishTempName(AName)), error);
        return error ? std::uintmax_t{0} : size;
    };
    bool interrupted = false;
    std::chrono::steady_clock::time_point interruptedAt;
    // Session 1's waits are pumped, taking in what the further sessions report: the interrupt
    // comes from there, once every session sends.
    job.Run.Application.OnPump = [&] {
        job.Runner.DeliverEvents();
        if (interrupted) return;
        for (const std::string& name : names)
            if (partSize(name) < 50000) return;
        interrupted = true;
        interruptedAt = std::chrono::steady_clock::now();
        job.Runner.Interrupt(2000);
    };
    job.Runner.AddFolderJob(TFolderJob{site.string()});
    EXPECT_FALSE(job.Runner.Run());

    ASSERT_TRUE(interrupted) << "the files did not all start";
    EXPECT_LT(std::chrono::steady_clock::now() - interruptedAt, std::chrono::seconds(10)) << "the job went on";
    ASSERT_EQ(job.Ended.size(), 1u);
    EXPECT_TRUE(job.Ended[0].Ran);
    EXPECT_TRUE(job.Ended[0].Pooled);
    EXPECT_FALSE(job.Ended[0].Done());
    EXPECT_TRUE(errors.empty()) << errors.front();
    int removed = 0;
    for (const std::string& line : job.Lines)
        if (line.rfind("Arquivo temporário apagado do servidor: \"", 0) == 0) ++removed;
    EXPECT_EQ(removed, static_cast<int>(job.Ended[0].Published.PartsLeft.size()));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(daemon.PathOnServer("/httpdocs/site/" + PublishTempName(name))));
        EXPECT_FALSE(daemon.FileOnServer("/httpdocs/site/" + name).has_value());
    }
}

// Session 1 meets a certificate nobody vouches for: the runner asks, with what the dialog
// shows, and the job goes on only when it is trusted.
TEST(JobRunnerOnDaemon, AnUntrustedCertificateIsAskedAndTrustedOnlyAsAnswered) {
    TTlsCertificate certificate;
    TFtpDaemon daemon(certificate.DaemonOptions(3));
    TTempFolder local;
    const fs::path file = fs::path(local.Path()) / "a.bin";
    WriteFile(file, Payload(30000, 4));
    enum TAnswer { aUnset, aRefused, aTrusted };
    for (const TAnswer answer : {aUnset, aRefused, aTrusted}) {
        SCOPED_TRACE(answer);
        TRunnerRun job(daemon, 1);
        job.Run.Configuration.Tls = tlsRequired;
        job.Configuration.Tls = tlsRequired;
        std::vector<TTrustQuestion> asked;
        if (answer != aUnset)
            job.Runner.OnTrustQuestion = [&](TJobRunner*, const TTrustQuestion& AQuestion) {
                asked.push_back(AQuestion);
                return answer == aTrusted;
            };
        job.Runner.Add({file.string()});
        EXPECT_EQ(job.Runner.Run(), answer == aTrusted);

        ASSERT_EQ(asked.size(), answer == aUnset ? 0u : 1u);
        if (!asked.empty()) {
            EXPECT_EQ(asked[0].Host, daemon.Host());
            EXPECT_EQ(asked[0].Fingerprint, "sha256:" + certificate.Fingerprint());
            EXPECT_TRUE(asked[0].PinnedFingerprint.empty());
            EXPECT_FALSE(asked[0].Subject.empty());
        }
        // Refused: nothing, not even the login, goes over the connection.
        EXPECT_EQ(job.Run.SentLines("USER "), answer == aTrusted ? 1 : 0);
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/a.bin").has_value(), answer == aTrusted);
    }
}

// A watch burst: its renames on the server first, then only what changed is sent (whatever
// the times say), the server folders it needs made, and with Delete what was removed goes;
// the rest of the folder is neither listed nor touched.
TEST(JobRunnerOnDaemon, AWatchBurstCarriesOutOnlyWhatChanged) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(site / "index.html", "<p>um</p>");
    WriteFile(site / "css" / "site.css", "p{}");
    WriteFile(site / "velho" / "a.html", "a");
    WriteFile(site / "fica.html", "fica");
    TRunnerRun job(daemon, 2);
    job.Runner.AddFolderJob(TFolderJob{site.string(), pmMirror, false, false});
    ASSERT_TRUE(job.Runner.Run());
    // Someone changed the server meanwhile: the watch does not look there.
    daemon.PutFileOnServer("/httpdocs/so-no-servidor.html", "x");

    fs::rename(site / "css" / "site.css", site / "css" / "base.css");
    fs::remove_all(site / "velho");
    fs::remove(site / "fica.html");
    WriteFile(site / "novo" / "sub" / "x.html", "x");
    TWatchChanges changes;
    // index.html is as the server has it: a burst sends it all the same.
    changes.Changed = {"index.html", "novo/sub/x.html", "sumiu.html"};
    changes.Removed = {"velho", "nunca-enviado.html"};
    changes.Renamed = {{"css/site.css", "css/base.css", false}, {"nao-existe.html", "renomeado.html", false}};
    WriteFile(site / "renomeado.html", "r");
    job.Runner.AddWatchBurst(TFolderJob{site.string(), pmMirror, true, false}, changes);
    const std::size_t stores = static_cast<std::size_t>(job.Run.SentLines("STOR "));
    const std::size_t listings = static_cast<std::size_t>(job.Run.SentLines("MLSD"));
    ASSERT_TRUE(job.Runner.Run());

    const TJobResult& result = job.Ended.back();
    EXPECT_TRUE(result.Burst);
    EXPECT_EQ(result.End, jeDone);
    EXPECT_EQ(result.Renamed, 1);
    EXPECT_EQ(result.Published.Sent, 3);  // index.html, novo/sub/x.html, renomeado.html
    EXPECT_EQ(result.Published.Removed, 2);  // velho/a.html, velho
    EXPECT_EQ(static_cast<std::size_t>(job.Run.SentLines("STOR ")) - stores, 3u);
    EXPECT_EQ(job.Run.SentLines("RNFR css/site.css"), 1);
    // novo, then novo/sub.
    EXPECT_EQ(job.Run.SentLines("MKD novo"), 2);
    EXPECT_EQ(job.Run.SentLines("MKD novo/sub"), 1);
    // The folders the changes are in, not the whole tree (css is not listed).
    const std::size_t listed = static_cast<std::size_t>(job.Run.SentLines("MLSD")) - listings;
    EXPECT_GE(listed, 2u);  // the folder itself, and velho to remove what it holds
    EXPECT_LE(listed, 4u);
    EXPECT_EQ(job.Run.SentLines("MLSD css"), 0);
    std::map<std::string, std::string> expected = Tree(site, true);
    // Removed locally but named in no removal: still there. On the server only: untouched.
    expected["fica.html"] = "fica";
    expected["so-no-servidor.html"] = "x";
    EXPECT_EQ(Tree(daemon.PathOnServer("/httpdocs")), expected);
    const auto logged = [&](const std::string& ALine) {
        return std::find(job.Lines.begin(), job.Lines.end(), ALine) != job.Lines.end();
    };
    EXPECT_TRUE(logged("Renomeado no servidor: \"css/site.css\" para \"css/base.css\"."));
    EXPECT_TRUE(logged("Apagado do servidor: \"velho/a.html\"."));
    EXPECT_TRUE(logged("Apagado do servidor: \"velho\"."));
    EXPECT_FALSE(logged("Renomeado no servidor: \"nao-existe.html\" para \"renomeado.html\"."));

    // Without Delete nothing is removed.
    fs::remove(site / "index.html");
    TWatchChanges removal;
    removal.Removed = {"index.html"};
    job.Runner.AddWatchBurst(TFolderJob{site.string(), pmMirror, false, false}, removal);
    ASSERT_TRUE(job.Runner.Run());
    EXPECT_EQ(job.Ended.back().Published.Removed, 0);
    EXPECT_TRUE(daemon.FileOnServer("/httpdocs/index.html") == std::string("<p>um</p>"));
}

// A rename on the server would take a protected path off it: with protections the new name
// is sent and the old one stays (even with Delete), a folder's too, since it may hold a
// protected path that only the server has; other renames are renames.
TEST(JobRunnerOnDaemon, AWatchBurstRenamesNothingOffAProtectedPath) {
    TFtpDaemon daemon;
    TTempFolder local;
    const fs::path site = fs::path(local.Path()) / "site";
    WriteFile(site / "uploads" / "foto.jpg", "foto");
    WriteFile(site / "galeria" / "a.html", "a");
    WriteFile(site / "sobre.html", "sobre");
    TRunnerRun job(daemon, 1);
    job.Configuration.PublishProtect = {"uploads/"};
    job.Runner.AddFolderJob(TFolderJob{site.string(), pmMirror, false, false});
    ASSERT_TRUE(job.Runner.Run());
    // What the site's users sent: on the server alone, in a folder of the account's.
    const std::string uploads = daemon.PathOnServer("/httpdocs/galeria/uploads");
    struct stat owner {};
    ASSERT_EQ(stat(daemon.PathOnServer("/httpdocs/galeria").c_str(), &owner), 0);
    ASSERT_TRUE(fs::create_directory(uploads));
    ASSERT_EQ(chown(uploads.c_str(), owner.st_uid, owner.st_gid), 0);
    daemon.PutFileOnServer("/httpdocs/galeria/uploads/enviada.jpg", "do usuario");

    fs::create_directories(site / "midia");
    fs::rename(site / "uploads" / "foto.jpg", site / "midia" / "foto.jpg");
    fs::rename(site / "galeria", site / "album");
    fs::rename(site / "sobre.html", site / "quem-somos.html");
    TWatchChanges changes;
    changes.Renamed = {{"uploads/foto.jpg", "midia/foto.jpg", false},
                       {"galeria", "album", true},
                       {"sobre.html", "quem-somos.html", false}};
    job.Runner.AddWatchBurst(TFolderJob{site.string(), pmMirror, true, false}, changes);
    const int renames = job.Run.SentLines("RNFR ");
    ASSERT_TRUE(job.Runner.Run());

    const TJobResult& result = job.Ended.back();
    EXPECT_EQ(result.End, jeDone);
    EXPECT_EQ(result.Renamed, 1);
    EXPECT_EQ(job.Run.SentLines("RNFR sobre.html"), 1);
    // The parts of the two files sent, and the one rename.
    EXPECT_EQ(job.Run.SentLines("RNFR ") - renames, 3);
    EXPECT_EQ(job.Run.SentLines("RNFR uploads/foto.jpg"), 0);
    EXPECT_EQ(job.Run.Sent.find("RNFR galeria\r\n"), std::string::npos);
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/uploads/foto.jpg"), std::optional<std::string>("foto"));
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/midia/foto.jpg"), std::optional<std::string>("foto"));
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/album/a.html"), std::optional<std::string>("a"));
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/galeria/uploads/enviada.jpg"), std::optional<std::string>("do usuario"));
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/quem-somos.html"), std::optional<std::string>("sobre"));
    EXPECT_FALSE(daemon.FileOnServer("/httpdocs/sobre.html").has_value());
}

}  // namespace
}  // namespace morva::test
