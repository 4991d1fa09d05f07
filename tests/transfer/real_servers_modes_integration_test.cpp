// The permissions of [publish] chmod on real servers: after a folder job the files the rules
// cover have their modes on the server's disk (pure-ftpd, ProFTPD; over one session and over
// several), and only they are asked for; a server that refuses SITE CHMOD (vsftpd's anonymous
// account, pure-ftpd without chmod) is told once per job while the files are all published;
// a watched rename gives the renamed files the modes of their new paths.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/real_ftp_servers.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_tree.h"
#include "transfer/runner_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

// The permission bits of a file on the server's disk.
int ModeOnDisk(const std::string& APath) {
    struct stat info {};
    if (stat(APath.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// A site with files the rules below cover and one they do not.
struct TSite {
    TTempFolder Folder;
    TSite() {
        const fs::path root = Folder.Path();
        WriteFile(root / "index.html", "<html></html>");
        WriteFile(root / "wp-config.php", "<?php define('DB_PASSWORD', 'x');");
        WriteFile(root / "cgi-bin" / "run.cgi", "#!/bin/sh\necho ok\n");
        WriteFile(root / "cgi-bin" / "lib" / "tool.pl", "print 1;\n");
        WriteFile(root / "cgi-bin" / "notes.txt", "notes");
    }
};
const std::vector<TPublishModeRule> Rules = {{"*.php", 0640}, {"cgi-bin/*", 0755}, {"cgi-bin/*.txt", 0600}};
// What the rules give each covered file.
const std::vector<std::pair<std::string, int>> Covered = {
    {"wp-config.php", 0640}, {"cgi-bin/run.cgi", 0755}, {"cgi-bin/lib/tool.pl", 0755}, {"cgi-bin/notes.txt", 0600}};

// The job's runner on AServer's account, mirroring into ARemoteDir with the rules.
std::unique_ptr<TRunnerRun> ModesJob(const TRealFtpServer& AServer, const std::string& ARemoteDir, int AConnections) {
    auto job = std::make_unique<TRunnerRun>(AServer.Host(), AServer.Port(), AServer.User(), AServer.Password(),
                                            AConnections);
    AServer.MakeFolder(ARemoteDir);
    for (TFtpConfiguration* config : {&job->Run.Configuration, &job->Configuration}) {
        config->RemoteDir = ARemoteDir;
        config->PublishModes = Rules;
    }
    return job;
}

TEST(PublishModesOnRealServers, TheCoveredFilesHaveTheirModesOnTheServersDisk) {
    TSite site;
    for (const char* name : {"pure-ftpd", "proftpd"}) {
        const std::unique_ptr<TRealFtpServer> server = StartRealFtpServer(name);
        for (const int connections : {1, 3}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(connections) + " connections");
            const std::string remote = "/httpdocs/c" + std::to_string(connections);
            const std::unique_ptr<TRunnerRun> job = ModesJob(*server, remote, connections);
            job->Runner.AddFolderJob({site.Folder.Path(), pmMirror, false, false});
            ASSERT_TRUE(job->Runner.Run()) << server->Output();
            ASSERT_EQ(job->Ended.size(), 1u);
            EXPECT_EQ(job->Ended[0].Published.Sent, 5);
            for (const auto& [path, mode] : Covered)
                EXPECT_EQ(ModeOnDisk(server->PathOnServer(remote + "/" + path)), mode) << path;
            EXPECT_EQ(FileContent(server->PathOnServer(remote + "/wp-config.php")),
                      FileContent(site.Folder.Path() + "/wp-config.php"));
            for (const std::string& line : job->Lines) EXPECT_EQ(line.find("permiss"), std::string::npos) << line;
            if (connections == 1) {
                // Only what a rule covers is asked for, each file once.
                EXPECT_EQ(job->Run.SentLines("SITE CHMOD "), static_cast<int>(Covered.size()));
                EXPECT_EQ(job->Run.SentLines("SITE CHMOD 640 "), 1);
            }
        }
    }
}

TEST(PublishModesOnRealServers, ARefusalIsToldOncePerJobAndTheFilesArePublished) {
    TSite site;
    // vsftpd's anonymous account may not change a mode; nor may anyone on pure-ftpd with -R.
    const std::unique_ptr<TRealFtpServer> vsftpd = StartRealFtpServer("vsftpd");
    vsftpd->MakeFolder("/httpdocs");
    const TFtpDaemon pureFtpd({"-R"});
    struct Case {
        const char* Name;
        std::string Host;
        int Port;
        std::string User;
        std::string Password;
        std::string Config;  // wp-config.php's path on the server's disk
    };
    const std::vector<Case> cases = {
        {"vsftpd's anonymous account", vsftpd->Host(), vsftpd->Port(), vsftpd->User(), vsftpd->Password(),
         vsftpd->PathOnServer("/httpdocs/wp-config.php")},
        {"pure-ftpd without chmod", pureFtpd.Host(), pureFtpd.Port(), pureFtpd.User(), pureFtpd.Password(),
         pureFtpd.PathOnServer("/httpdocs/wp-config.php")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TRunnerRun job(c.Host, c.Port, c.User, c.Password, 1);
        for (TFtpConfiguration* config : {&job.Run.Configuration, &job.Configuration}) config->PublishModes = Rules;
        for (int round = 1; round <= 2; ++round) {
            // The second job finds the files up to date: a new one is sent.
            if (round == 2) WriteFile(fs::path(site.Folder.Path()) / "new.php", "<?php");
            job.Runner.AddFolderJob({site.Folder.Path(), pmMirror, false, false});
            EXPECT_TRUE(job.Runner.Run());
            const auto refusals = std::count_if(job.Lines.begin(), job.Lines.end(), [](const std::string& ALine) {
                return ALine.starts_with("O servidor recusou a permissão ");
            });
            EXPECT_EQ(refusals, round);
        }
        ASSERT_EQ(job.Ended.size(), 2u);
        EXPECT_EQ(job.Ended[0].Published.Sent, 5);
        EXPECT_EQ(job.Ended[1].Published.Sent, 1);
        // A refusal of one file is no refusal of the others: each covered file was asked.
        EXPECT_EQ(job.Run.SentLines("SITE CHMOD "), static_cast<int>(Covered.size()) + 1);
        EXPECT_EQ(FileContent(c.Config), FileContent(site.Folder.Path() + "/wp-config.php"));
        fs::remove(fs::path(site.Folder.Path()) / "new.php");

        // A watch burst with a rename onto a covered name and a covered file sent: one line.
        const fs::path root = site.Folder.Path();
        fs::rename(root / "index.html", root / "index.php");
        WriteFile(root / "novo.php", "<?php");
        TWatchChanges changes;
        changes.Renamed = {{"index.html", "index.php", false}};
        changes.Changed = {"novo.php"};
        const std::size_t lines = job.Lines.size();
        job.Runner.AddWatchBurst({root.string(), pmMirror, false, false}, changes);
        EXPECT_TRUE(job.Runner.Run());
        const auto told = std::count_if(job.Lines.begin() + static_cast<std::ptrdiff_t>(lines), job.Lines.end(),
                                        [](const std::string& ALine) { return ALine.find("permiss") != std::string::npos; });
        EXPECT_EQ(told, 1);
        fs::remove(root / "novo.php");
        fs::rename(root / "index.php", root / "index.html");
    }
}

// A rename on the server keeps the old name's mode: a watched rename gives the renamed file,
// and the files of a renamed folder, the modes the rules give their new paths.
TEST(PublishModesOnRealServers, AWatchedRenameGivesTheNewPathItsMode) {
    TSite site;
    const std::unique_ptr<TRealFtpServer> server = StartRealFtpServer("pure-ftpd");
    const std::string remote = "/httpdocs";
    const std::unique_ptr<TRunnerRun> job = ModesJob(*server, remote, 1);
    const fs::path root = site.Folder.Path();
    WriteFile(root / "config.txt", "<?php $senha = 'x';");
    WriteFile(root / "scripts" / "go.cgi", "#!/bin/sh\n");
    WriteFile(root / "scripts" / "debug.log", "left out");
    WriteFile(root / ".morvaignore", "*.log\n");
    job->Runner.AddFolderJob({root.string(), pmMirror, false, false});
    ASSERT_TRUE(job->Runner.Run()) << server->Output();
    ASSERT_EQ(ModeOnDisk(server->PathOnServer(remote + "/config.txt")), 0644);
    ASSERT_EQ(ModeOnDisk(server->PathOnServer(remote + "/scripts/go.cgi")), 0644);

    struct Case {
        const char* Name;
        TWatchRename Rename;
        std::vector<std::pair<std::string, int>> Modes;  // on the server after the burst
    };
    const std::vector<Case> cases = {
        {"a file onto a covered name", {"config.txt", "config.php", false}, {{"config.php", 0640}}},
        {"a folder into a covered one",
         {"scripts", "cgi-bin/scripts", true},
         {{"cgi-bin/scripts/go.cgi", 0755}}},
        // Covered by the same mode before and after: nothing to ask.
        {"within the same rule", {"cgi-bin/run.cgi", "cgi-bin/start.cgi", false}, {{"cgi-bin/start.cgi", 0755}}},
        // No rule for the new name: it keeps what it had.
        {"out of every rule", {"cgi-bin/notes.txt", "notes.txt", false}, {{"notes.txt", 0600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::rename(root / c.Rename.From, root / c.Rename.To);
        TWatchChanges changes;
        changes.Renamed = {c.Rename};
        const int asked = job->Run.SentLines("SITE CHMOD ");
        job->Runner.AddWatchBurst({root.string(), pmMirror, false, false}, changes);
        ASSERT_TRUE(job->Runner.Run()) << server->Output();
        ASSERT_EQ(job->Ended.back().Renamed, 1);
        EXPECT_EQ(job->Ended.back().Published.Sent, 0);
        for (const auto& [path, mode] : c.Modes)
            EXPECT_EQ(ModeOnDisk(server->PathOnServer(remote + "/" + path)), mode) << path;
        const int expected = c.Rename.To == "config.php" || c.Rename.Folder ? 1 : 0;
        EXPECT_EQ(job->Run.SentLines("SITE CHMOD ") - asked, expected);
    }
    // What the exclusions leave out was never sent, and is not asked for.
    EXPECT_EQ(job->Run.SentLines("SITE CHMOD 755 cgi-bin/scripts/debug.log"), 0);
    for (const std::string& line : job->Lines) EXPECT_EQ(line.find("permiss"), std::string::npos) << line;
}

}  // namespace
}  // namespace morva::test
