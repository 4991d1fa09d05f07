// What a folder job leaves alone by its patterns, against the real FTP daemon: the exclusions
// of the configuration and of the folder's .morvaignore (itself never sent) keep files back
// and are never deleted from the server; the protections keep what deletion would remove
// (.well-known/, uploads/) with all it holds, unlisted, unasked and untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_texts.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

class PublishPatternsOnDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FDaemon = std::make_unique<TFtpDaemon>(); }
    static void TearDownTestSuite() { FDaemon.reset(); }

    // A passive session in /httpdocs.
    std::unique_ptr<TUploadRun> Open() {
        auto run = std::make_unique<TUploadRun>(FDaemon->Port(), true);
        run->Configuration.FtpServerHost = FDaemon->Host();
        run->Configuration.FtpUserName = FDaemon->User();
        run->Configuration.FtpPassword = FDaemon->Password();
        EXPECT_TRUE(run->Connect()) << (run->ConnectErrors.empty() ? "" : run->ConnectErrors.front());
        return run;
    }

    // A file on the server with its folders, all the account's own.
    static void PutOnServer(const std::string& ARemotePath, const std::string& AContent) {
        struct stat account {};
        ASSERT_EQ(stat(FDaemon->PathOnServer("/httpdocs").c_str(), &account), 0);
        std::vector<fs::path> made;
        for (fs::path folder = fs::path(FDaemon->PathOnServer(ARemotePath)).parent_path(); !fs::exists(folder);
             folder = folder.parent_path())
            made.push_back(folder);
        for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
            fs::create_directory(*folder);
            ASSERT_EQ(chown(folder->c_str(), account.st_uid, account.st_gid), 0);
        }
        FDaemon->PutFileOnServer(ARemotePath, AContent);
    }

    static std::unique_ptr<TFtpDaemon> FDaemon;
};
std::unique_ptr<TFtpDaemon> PublishPatternsOnDaemon::FDaemon;

std::vector<std::string> Deletions(const TPublishPlan& APlan) {
    std::vector<std::string> paths;
    for (const TPublishEntry& entry : APlan.Entries)
        if (entry.Action == paDelete) paths.push_back(entry.Path + (entry.Folder ? "/" : ""));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The plan's LeftOut as its dry-run lines, sorted.
std::vector<std::string> LeftOutLines(const TPublishPlan& APlan) {
    std::vector<std::string> lines;
    for (const TPublishLeftOut& entry : APlan.LeftOut) lines.push_back(PublishLeftOutLine(APlan, entry));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The .morvaignore's patterns (a "!" among them) after the configuration's, the default
// exclusions still there, and what the server holds of excluded paths kept by --delete.
TEST_F(PublishPatternsOnDaemon, TheFoldersIgnoreFileLeavesOutWhatItNamesAndIsNeverSentNorAnExcludedPathDeleted) {
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "ignorados";
    WriteFile(root / ".morvaignore",
              "# rascunhos e registros\n*.log\n!importante.log\nrascunhos/\n/segredo.txt\ncache/**\n!cache/manter.txt\n");
    for (const char* file : {"index.html", "importante.log", "debug.log", "sub/erro.log", "rascunhos/a.html",
                             "segredo.txt", "sub/segredo.txt", "cache/x.tmp", "cache/manter.txt", ".git/config"})
        WriteFile(root / file, std::string("conteúdo de ") + file + "\n");
    const std::string remote = "/httpdocs/ignorados";
    for (const char* file : {"antigo.log", "velho.html", "rascunhos/b.html", "cache/y.tmp"})
        PutOnServer(remote + "/" + file, "do servidor\n");

    std::unique_ptr<TUploadRun> run = Open();
    TPublisher publisher(*run->Uploader);
    TPublishOptions options;
    options.Delete = true;
    const TPublishPlan plan = publisher.MakePlan(root.string(), options);
    EXPECT_EQ(Deletions(plan), (std::vector<std::string>{"velho.html"}));
    EXPECT_EQ(LeftOutLines(plan), (std::vector<std::string>{
                                      "ignorar ignorados/.git/ (padrão \".git/\")",
                                      "ignorar ignorados/.morvaignore (padrão \"/.morvaignore\")",
                                      "ignorar ignorados/antigo.log (só no servidor; padrão \"*.log\" de .morvaignore)",
                                      "ignorar ignorados/cache/x.tmp (padrão \"cache/**\" de .morvaignore)",
                                      "ignorar ignorados/cache/y.tmp (só no servidor; padrão \"cache/**\" de .morvaignore)",
                                      "ignorar ignorados/debug.log (padrão \"*.log\" de .morvaignore)",
                                      "ignorar ignorados/rascunhos/ (padrão \"rascunhos/\" de .morvaignore)",
                                      "ignorar ignorados/segredo.txt (padrão \"/segredo.txt\" de .morvaignore)",
                                      "ignorar ignorados/sub/erro.log (padrão \"*.log\" de .morvaignore)",
                                  }));
    const TPublishResult result = publisher.Run(plan);
    EXPECT_TRUE(result.Complete()) << result.ErrorText;
    EXPECT_EQ(result.Sent, 4);
    EXPECT_EQ(result.Removed, 1);
    std::map<std::string, std::string> expected = {
        {"cache", "<folder>"},
        {"sub", "<folder>"},
        {"rascunhos", "<folder>"},
        {"index.html", "conteúdo de index.html\n"},
        {"importante.log", "conteúdo de importante.log\n"},
        {"sub/segredo.txt", "conteúdo de sub/segredo.txt\n"},
        {"cache/manter.txt", "conteúdo de cache/manter.txt\n"},
        {"antigo.log", "do servidor\n"},
        {"rascunhos/b.html", "do servidor\n"},
        {"cache/y.tmp", "do servidor\n"},
    };
    EXPECT_EQ(Tree(FDaemon->PathOnServer(remote)), expected);
    // Nothing the patterns name went into a command, nor was an excluded folder listed.
    for (const char* name : {".morvaignore", "debug.log", "erro.log", "ignorados/segredo", "ignorados/.segredo",
                             "x.tmp", "antigo.log", "y.tmp", "rascunhos", ".git"})
        EXPECT_EQ(run->Sent.find(name), std::string::npos) << name;
}

// --delete with protections: a protected folder on the server only is kept whole without being
// listed, a protected folder that is also local keeps what only the server holds, and a
// protected folder inside a folder to remove keeps that folder too; the rest goes. The
// question before the deletions names none of them.
TEST_F(PublishPatternsOnDaemon, ProtectedPathsSurviveDeletionUnlistedAndUnasked) {
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "protegidos";
    WriteFile(root / "index.html", "<html>novo</html>\n");
    WriteFile(root / "uploads" / "index.html", "\n");
    const std::string remote = "/httpdocs/protegidos";
    const std::vector<std::string> kept = {".well-known/acme-challenge/token", "uploads/2026/foto.jpg",
                                           "uploads/avatar.png", "antigo/uploads/x.jpg"};
    for (const std::string& file : kept) PutOnServer(remote + "/" + file, "do usuário\n");
    for (const char* file : {"velho.html", "antigo/lixo.txt"}) PutOnServer(remote + "/" + file, "velho\n");

    std::unique_ptr<TUploadRun> run = Open();
    TPublisher publisher(*run->Uploader);
    TPublishOptions options;
    options.Delete = true;
    options.Protect = {".well-known/", "uploads/"};
    const TPublishPlan plan = publisher.MakePlan(root.string(), options);
    EXPECT_EQ(Deletions(plan), (std::vector<std::string>{"antigo/lixo.txt", "velho.html"}));
    EXPECT_EQ(LeftOutLines(plan), (std::vector<std::string>{
                                      "proteger protegidos/.well-known/ (só no servidor; padrão \".well-known/\")",
                                      "proteger protegidos/antigo/uploads/ (só no servidor; padrão \"uploads/\")",
                                      "proteger protegidos/uploads/2026/ (só no servidor; padrão \"uploads/\")",
                                      "proteger protegidos/uploads/avatar.png (só no servidor; padrão \"uploads/\")",
                                  }));
    const std::string question = PublishDeleteQuestion(plan);
    EXPECT_NE(question.find("protegidos/velho.html"), std::string::npos) << question;
    for (const char* name : {"well-known", "uploads", "antigo/\n", "antigo/ "})
        EXPECT_EQ(question.find(name), std::string::npos) << name << " in " << question;

    const TPublishResult result = publisher.Run(plan);
    EXPECT_TRUE(result.Complete()) << result.ErrorText;
    EXPECT_EQ(result.Removed, 2);
    const fs::path server = FDaemon->PathOnServer(remote);
    for (const std::string& file : kept) EXPECT_EQ(FileContent((server / file).string()), "do usuário\n") << file;
    EXPECT_FALSE(fs::exists(server / "velho.html"));
    EXPECT_FALSE(fs::exists(server / "antigo" / "lixo.txt"));
    EXPECT_EQ(FileContent((server / "uploads" / "index.html").string()), "\n");
    // The protected folders were neither listed nor touched: no command named them.
    for (const char* path : {".well-known", "antigo/uploads", "uploads/2026", "uploads/avatar.png"})
        EXPECT_EQ(run->Sent.find(path), std::string::npos) << path;
    EXPECT_EQ(run->SentLines("RMD "), 0);  // antigo/ holds a protected folder
}

}  // namespace
}  // namespace morva::test
