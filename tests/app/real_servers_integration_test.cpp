// Batch runs of the program against real servers besides the pure-ftpd of the other batch
// tests: Debian's pyftpdlib, vsftpd and ProFTPD. A remote folder that cannot be entered ends
// the job before anything is stored or deleted; --delete never reaches a folder's files
// through a link to it; ProFTPD's short lines of text do not end its replies; back-to-back
// mirror runs on pyftpdlib, whose sessions can stall when several come and go quickly, all
// end with the site intact.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/real_servers.h"

namespace morva::test {
namespace {

// The lines of AText that start with APrefix.
std::vector<std::string> LinesStartingWith(const std::string& AText, const std::string& APrefix) {
    std::vector<std::string> lines;
    std::istringstream in(AText);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(APrefix)) lines.push_back(line);
    return lines;
}

// The server of the test's parameter, with a range of passive ports.
class RealServerBatch : public ::testing::TestWithParam<std::string> {
protected:
    RealServerBatch() : Batch(StartRealFtpServer(GetParam(), {41000, 41199})) {
        // A limit on every wait, so that a stalled session costs seconds, not the hang guard.
        Batch.Variables["MORVA_FTP_TIMEOUT"] = "5";
    }

    TRealFtpServer& Server() const { return *Batch.Server; }

    TBatchOnRealServer Batch;
};

// The failures the current test has had so far.
int FailureCount() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The run's output, once, when the checks since AFailuresBefore failed.
void ShowRunOnFailure(int AFailuresBefore, const TProgramRun& ARun) {
    if (FailureCount() > AFailuresBefore)
        ADD_FAILURE() << "exit " << ARun.ExitCode << "; standard output:\n"
                      << ARun.Output << "standard error:\n"
                      << ARun.Errors;
}

std::string ServerName(const ::testing::TestParamInfo<std::string>& AInfo) {
    std::string name = AInfo.param;
    std::erase(name, '-');
    return name;
}

// remote_dir names a folder the server does not have: the change to it is refused (550), so
// the job ends with 1 naming the folder; nothing lands in the login folder and nothing of the
// account is deleted, nor planned for deletion.
using MissingRemoteFolder = RealServerBatch;

TEST_P(MissingRemoteFolder, EndsTheJobBeforeAnythingIsStoredOrDeleted) {
    // The account as it was before each case: what a case changed does not count again.
    auto makeAccount = [this] {
        for (const auto& entry : std::filesystem::directory_iterator(Server().Root()))
            std::filesystem::remove_all(entry.path());
        Server().PutFile("/leia.txt", "leia");
        Server().PutFile("/httpdocs/index.html", "<h1>no ar</h1>");
        Server().PutFile("/httpdocs/css/site.css", "body{}");
        Server().PutFile("/outra/dados.txt", "dados");
        return ReadTree(Server().Root());
    };
    WriteFile(Batch.Local.Path() + "/a.bin", Payload(3000, 1));
    WriteFile(Batch.Local.Path() + "/b.bin", Payload(4000, 2));
    WriteTree(Batch.Local.Path() + "/site", {{"index.html", "<h1>novo</h1>"}, {"novo.html", "novo"}});
    Batch.WriteConfig("/naoexiste");

    struct Case {
        const char* Name;
        QStringList Arguments;
    };
    const std::vector<Case> cases = {
        {"files", {"--batch", "a.bin", "b.bin"}},
        {"mirror with --delete", {"--batch", "--mirror", "site", "--delete"}},
        {"dry run with --delete", {"--batch", "--mirror", "site", "--delete", "--dry-run"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const int failures = FailureCount();
        const TTree account = makeAccount();
        const TProgramRun run = Batch.Run(c.Arguments, 30000);
        EXPECT_EQ(run.ExitCode, 1);
        bool named = false;
        for (const std::string& line : LinesStartingWith(run.Errors, "morva-ftp: "))
            named = named || Contains(line, "/naoexiste");
        EXPECT_TRUE(named) << "no error names the folder";
        EXPECT_FALSE(Contains(run.Errors, "com sucesso"));
        EXPECT_FALSE(Contains(run.Errors, "Pasta publicada"));
        // Sent to any session ("[2] ->> STOR" included).
        for (const char* command : {"->> STOR", "->> APPE", "->> MKD", "->> RNFR", "->> DELE", "->> RMD"})
            EXPECT_FALSE(Contains(run.Errors, command)) << command << " sent";
        EXPECT_TRUE(LinesStartingWith(run.Output, "apagar ").empty()) << "deletions planned";
        EXPECT_EQ(ReadTree(Server().Root()), account) << "the account changed";
        ShowRunOnFailure(failures, run);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, MissingRemoteFolder, ::testing::Values("pyftpdlib", "vsftpd", "pure-ftpd"),
                         ServerName);

// A hosting panel's layout: the site's folder public/ and a link www -> public beside it. A
// mirror with --delete of a local tree that has public/ and no www removes what public/ holds
// and the local tree does not, through public/ only: nothing is deleted through www, and the
// link stays. LIST shows the link as one (vsftpd); MLSD shows it as a folder with the same
// unique fact as public/ (pyftpdlib).
using AliasOfAFolder = RealServerBatch;

TEST_P(AliasOfAFolder, DeleteNeverGoesThroughTheLink) {
    Server().PutFile("/conta/public/index.html", "<h1>ola</h1>");
    Server().PutFile("/conta/public/keep.html", "antigo");
    Server().PutFile("/conta/public/img/logo.png", "PNG");
    Server().MakeLink("/conta/www", "public");
    const TTree local = {{"public/", ""},
                         {"public/index.html", "<h1>ola</h1>"},
                         {"public/img/", ""},
                         {"public/img/logo.png", "PNG"},
                         {"public/novo.html", "novo"}};
    WriteTree(Batch.Local.Path() + "/site", local);
    // Passive mode here; the mirror runs below use the default, active mode.
    Batch.WriteConfig("/conta", "passive=true\n");

    int failures = FailureCount();
    const TProgramRun plan = Batch.Run({"--batch", "--mirror", "site", "--delete", "--dry-run"});
    EXPECT_EQ(plan.ExitCode, 0);
    EXPECT_EQ(LinesStartingWith(plan.Output, "apagar "),
              std::vector<std::string>{"apagar public/keep.html (não existe localmente)"});
    ShowRunOnFailure(failures, plan);

    failures = FailureCount();
    const TProgramRun mirror = Batch.Run({"--batch", "--mirror", "site", "--delete"});
    EXPECT_EQ(mirror.ExitCode, 0);
    // The commands of every session ("[2] ->> DELE" included).
    std::vector<std::string> deletions;
    std::vector<std::string> throughTheLink;
    std::istringstream log(mirror.Errors);
    for (std::string line; std::getline(log, line);) {
        const std::size_t at = line.find("->> ");
        if (at == std::string::npos) continue;
        const std::string command = line.substr(at + 4);
        if (command.starts_with("DELE ") || command.starts_with("RMD ")) deletions.push_back(command);
        if (Contains(command, " www/")) throughTheLink.push_back(command);
    }
    EXPECT_EQ(deletions, std::vector<std::string>{"DELE public/keep.html"});
    EXPECT_TRUE(throughTheLink.empty()) << "went into the link with " << throughTheLink.front();
    ShowRunOnFailure(failures, mirror);

    // What public/ holds is the local tree; the link is still there and still its alias.
    EXPECT_EQ(ReadTree(Server().PathOnServer("/conta/public")), ReadTree(Batch.Local.Path() + "/site/public"));
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_symlink(Server().PathOnServer("/conta/www"), error));
    EXPECT_EQ(std::filesystem::read_symlink(Server().PathOnServer("/conta/www"), error).string(), "public");
}

INSTANTIATE_TEST_SUITE_P(Servers, AliasOfAFolder, ::testing::Values("pyftpdlib", "vsftpd"), ServerName);

// ProFTPD's replies as they are on the wire: a greeting whose banner has the line " *" and a
// FEAT reply with the line " MD5" (mod_digest). Each is text of its reply, which ends only at
// "220 " or "211 End": the login and the folder jobs go on in step, files and folders arrive.
TEST(ProftpdReplies, ShortLinesOfTextDoNotEndAReply) {
    TBatchOnRealServer batch(std::make_unique<TProftpServer>());
    batch.Server->MakeFolder("/httpdocs");
    batch.WriteConfig("/httpdocs");
    batch.Variables["MORVA_FTP_TIMEOUT"] = "5";
    const TTree site = {{"index.html", "<h1>ola</h1>"},
                        {"css/", ""},
                        {"css/site.css", "body{}"},
                        {"img/", ""},
                        {"img/logo.png", "PNG"}};
    WriteTree(batch.Local.Path() + "/site", site);
    WriteFile(batch.Local.Path() + "/solto.bin", "solto");
    for (const QStringList& arguments :
         std::vector<QStringList>{{"--batch", "solto.bin"}, {"--batch", "--mirror", "site"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const int failures = FailureCount();
        const TProgramRun run = batch.Run(arguments);
        EXPECT_EQ(run.ExitCode, 0);
        // The banner's lines, each logged as a line of its reply; a folder job asks FEAT too.
        std::vector<const char*> lines = {"<<-  *\n", "<<- 220 ProFTPD Server"};
        if (arguments.contains("--mirror")) lines.insert(lines.end(), {"<<-  MD5\n", "<<- 211 End\n"});
        for (const char* line : lines) EXPECT_TRUE(Contains(run.Errors, line)) << line;
        ShowRunOnFailure(failures, run);
    }
    TTree expected = site;
    expected["solto.bin"] = "solto";
    EXPECT_EQ(ReadTree(batch.Server->PathOnServer("/httpdocs")), expected);
}

// Back-to-back mirror runs in the default settings (active mode, two sessions) against
// pyftpdlib: each ends, with 0 and every file as it is locally. The long series is in
// real_servers_soak_test.cpp.
TEST(PyftpdlibMirrorRuns, FiveInARowAllEndWithTheSiteIntact) {
    TBatchOnRealServer batch(std::make_unique<TPyftpdlibServer>());
    batch.Server->MakeFolder("/httpdocs");
    batch.WriteConfig("/httpdocs");
    batch.Variables["MORVA_FTP_TIMEOUT"] = "5";
    EXPECT_EQ(MirrorRunsEnd(batch, "/httpdocs", 5, 90000, true), 5);
}

}  // namespace
}  // namespace morva::test
