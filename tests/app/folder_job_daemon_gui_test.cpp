// The window's folder job against a real FTP daemon: a dropped folder published under the
// remote directory with unchanged files skipped, the display covering the whole job, the
// question before deletions, an abort, and the box at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/dialog_driver.h"
#include "app/window_fixture.h"
#include "app/window_drop.h"
#include "fixtures/ftp_daemon.h"
#include "transfer/publish_plan.h"

namespace morva::test {
namespace {

using TTree = std::map<std::string, std::string>;

void WriteTree(const std::string& ARoot, const TTree& ATree) {
    for (const auto& [path, content] : ATree) {
        const std::filesystem::path file = ARoot + "/" + path;
        if (path.back() == '/') {
            std::filesystem::create_directories(file);
            continue;
        }
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
}

TTree ReadTree(const std::string& ARoot) {
    TTree tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(ARoot)) {
        const std::string path = item.path().lexically_relative(ARoot).string();
        tree[item.is_directory() ? path + "/" : path] = item.is_directory() ? "" : FileContent(item.path().string());
    }
    return tree;
}

const TTree Site = {
    {"index.html", "<h1>ola</h1>"},
    {".htaccess", "Options -Indexes\n"},
    {"css/", ""},
    {"css/site.css", "body{}"},
    {"img/", ""},
    {"img/logo grande.png", Payload(300000, 4)},
    {"img/vazia/", ""},
    {"docs/", ""},
    {"docs/relatório.txt", "acentuação"},
    {"docs/grande.bin", Payload(3 * 1024 * 1024, 5)},
};

class FolderJobOnDaemon : public ::testing::Test {
protected:
    explicit FolderJobOnDaemon(std::vector<std::string> ADaemonOptions = {}) : Daemon(std::move(ADaemonOptions)) {}

    void SetUp() override {
        SiteDir = Local.Path() + "/site";
        WriteTree(SiteDir, Site);
        // What the window shows while the job runs.
        QObject::connect(Run.Window->ProgressBar1, &QProgressBar::valueChanged, Run.Window.get(), [this](int AValue) {
            if (AValue > 0) BarMaximum = std::max(BarMaximum, Run.Window->ProgressBar1->maximum());
            StatusTexts.push_back(Run.Window->StatusBar1->PanelText(1).toStdString());
        });
        Run.Application.OnQuestion = [this](const std::string& AText, const std::string& ACaption) {
            Questions.push_back(ACaption + ": " + AText);
            return Answer;
        };
    }

    void WaitForBoxes(std::size_t ACount) {
        ASSERT_TRUE(RunUntil([&] { return Run.Boxes.size() >= ACount && !Run.Window->Busy(); }));
    }

    TFtpDaemon Daemon;
    TEnvironmentOverride Account{DaemonAccount(Daemon)};
    TWindowRun Run;
    TTempFolder Local;
    std::string SiteDir;
    int BarMaximum = 0;
    std::vector<std::string> StatusTexts;
    std::vector<std::string> Questions;
    bool Answer = false;
};

// Dropped twice: everything arrives, then nothing is sent; a file dropped with the folder
// goes first, with its own box.
TEST_F(FolderJobOnDaemon, DroppedFolderArrivesWholeAndUnchangedFilesAreSkipped) {
    TLocalFile loose("solto.txt", "solto");
    // The window while the folder's files go over the default two sessions.
    bool shot = false;
    QObject::connect(Run.Window->ProgressBar1, &QProgressBar::valueChanged, Run.Window.get(), [&](int AValue) {
        if (shot || AValue <= 0 || Run.Window->StatusBar1->PanelText(1).indexOf("Enviando") != 0) return;
        shot = true;
        Screenshot(*Run.Window, "folder-job-two-sessions");
    });
    ASSERT_EQ(Drop(*Run.Window, {SiteDir, loose.Path()}), Qt::CopyAction);
    WaitForBoxes(2);
    EXPECT_EQ(
        Run.Boxes,
        (std::vector<std::string>{
            SuccessBox, "MORVA FTP: Pasta publicada: 6 arquivos enviados, 0 já estavam atualizados, 0 removidos."}));
    EXPECT_EQ(Run.Icons.back(), mbInformation);
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs/site")), Site);
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/solto.txt") == std::string("solto"));
    // The bar spans the job's bytes, not one file's; the status bar named the file.
    EXPECT_GE(BarMaximum, 3 * 1024 * 1024 + 300000) << "the bar covered one file only";
    bool named = false;
    for (const std::string& text : StatusTexts)
        named = named || (text.rfind("Enviando ", 0) == 0 && text.find(" de 6: ") != std::string::npos &&
                          text.find("   Uploade speed ") != std::string::npos);
    EXPECT_TRUE(named) << "no file named in the status bar";
    EXPECT_FALSE(Run.Window->AbortButton->isVisible());
    EXPECT_EQ(Run.Window->ProgressBar1->value(), 0);
    EXPECT_TRUE(Run.DialogTitles.empty());

    // Dropped again after an edit: only the edit goes.
    std::ofstream(SiteDir + "/css/site.css") << "body{color:red}";
    ASSERT_EQ(Drop(*Run.Window, {SiteDir}), Qt::CopyAction);
    WaitForBoxes(3);
    EXPECT_EQ(Run.Boxes.back(),
              "MORVA FTP: Pasta publicada: 1 arquivo enviado, 5 já estavam atualizados, 0 removidos.");
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/site/css/site.css") == std::string("body{color:red}"));
    EXPECT_EQ(Run.LogCount("->> USER Ok"), 1);
    EXPECT_TRUE(Questions.empty());
}

// --delete: one box lists what would go (the first 20 names and the count); "Não" deletes
// nothing and the job goes on, "Sim" deletes.
TEST_F(FolderJobOnDaemon, DeletionsOnlyAfterYes) {
    for (int i = 0; i < 23; ++i) Daemon.PutFileOnServer("/httpdocs/velho" + std::to_string(100 + i) + ".html", "x");
    struct Case {
        bool Answer;
        int Removed;
        int Left;
    };
    for (const Case& c : {Case{false, 0, 23}, Case{true, 23, 0}}) {
        SCOPED_TRACE(c.Answer ? "Sim" : "Não");
        Answer = c.Answer;
        Questions.clear();
        const std::size_t boxes = Run.Boxes.size();
        Run.Window->PublishFolder(QString::fromStdString(SiteDir), true, true);
        WaitForBoxes(boxes + 1);
        ASSERT_EQ(Questions.size(), 1u);
        const std::string& question = Questions.front();
        EXPECT_EQ(
            question.rfind("MORVA FTP: Estes 23 itens do servidor não existem na pasta local e serão apagados:\n", 0),
            0u)
            << question;
        EXPECT_NE(question.find("\nvelho100.html\n"), std::string::npos) << question;
        EXPECT_NE(question.find("\nvelho119.html\n... e mais 3.\n"), std::string::npos) << question;
        EXPECT_EQ(question.find("velho120.html"), std::string::npos) << question;
        EXPECT_NE(Run.Boxes.back().find(std::to_string(c.Removed) + (c.Removed == 1 ? " removido." : " removidos.")),
                  std::string::npos)
            << Run.Boxes.back();
        int left = 0;
        for (int i = 0; i < 23; ++i)
            left += Daemon.FileOnServer("/httpdocs/velho" + std::to_string(100 + i) + ".html") ? 1 : 0;
        EXPECT_EQ(left, c.Left);
    }
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), Site);
}

// What [publish] protect names is not in the question and stays after "Sim".
TEST_F(FolderJobOnDaemon, TheQuestionLeavesProtectedPathsOutAndTheyStay) {
    TEnvironmentOverride protect(std::map<std::string, std::optional<std::string>>{
        {"MORVA_FTP_PUBLISH_PROTECT", ".well-known/, uploads/"}});
    struct stat account {};
    ASSERT_EQ(stat(Daemon.PathOnServer("/httpdocs").c_str(), &account), 0);
    for (const char* folder : {"/httpdocs/.well-known", "/httpdocs/uploads"}) {
        std::filesystem::create_directory(Daemon.PathOnServer(folder));
        ASSERT_EQ(chown(Daemon.PathOnServer(folder).c_str(), account.st_uid, account.st_gid), 0);
    }
    Daemon.PutFileOnServer("/httpdocs/.well-known/token", "desafio");
    Daemon.PutFileOnServer("/httpdocs/uploads/foto.jpg", "foto");
    Daemon.PutFileOnServer("/httpdocs/velho.html", "velho");
    Answer = true;
    Run.Window->PublishFolder(QString::fromStdString(SiteDir), true, true);
    WaitForBoxes(1);
    EXPECT_EQ(Questions, (std::vector<std::string>{"MORVA FTP: Este item do servidor não existe na pasta local e será "
                                                   "apagado:\nvelho.html\n\nApagar do servidor?"}));
    EXPECT_NE(Run.Boxes.back().find("1 removido."), std::string::npos) << Run.Boxes.back();
    TTree expected = Site;
    expected.insert({{".well-known/", ""}, {".well-known/token", "desafio"}, {"uploads/", ""}, {"uploads/foto.jpg", "foto"}});
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), expected);
}

// A file dropped while the folder's files go over the sessions is a job of its own after the
// folder's, with its own box.
TEST_F(FolderJobOnDaemon, AFileDroppedDuringTheFolderJobFollowsIt) {
    TLocalFile loose("depois.txt", "depois");
    bool dropped = false;
    QObject::connect(Run.Window->ProgressBar1, &QProgressBar::valueChanged, Run.Window.get(), [&](int AValue) {
        if (dropped || AValue <= 0) return;
        dropped = true;
        ASSERT_EQ(Drop(*Run.Window, {loose.Path()}), Qt::CopyAction);
    });
    ASSERT_EQ(Drop(*Run.Window, {SiteDir}), Qt::CopyAction);
    WaitForBoxes(2);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(Run.Boxes,
              (std::vector<std::string>{
                  "MORVA FTP: Pasta publicada: 6 arquivos enviados, 0 já estavam atualizados, 0 removidos.", SuccessBox}));
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs/site")), Site);
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/depois.txt") == std::string("depois"));
}

// A server that sends 16 MiB/s per session: a large file is still under way when "Abortar" is
// clicked, whichever session sends it.
class FolderJobOnThrottledDaemon : public FolderJobOnDaemon {
protected:
    FolderJobOnThrottledDaemon() : FolderJobOnDaemon({"-T", "16384"}) {}
};

// "Abortar" ends the file being sent and the job: the box names the file and the count, and
// no file is on the server under its name unless it is whole.
TEST_F(FolderJobOnThrottledDaemon, AbortEndsTheFileAndTheJob) {
    WriteTree(SiteDir, {{"docs/grande.bin", Payload(64 * 1024 * 1024, 6)}});
    // Clicked while the large file is under way: past a quarter of the job's bytes.
    bool clicked = false;
    QObject::connect(Run.Window->ProgressBar1, &QProgressBar::valueChanged, Run.Window.get(), [&](int AValue) {
        if (clicked || AValue < Run.Window->ProgressBar1->maximum() / 4) return;
        clicked = true;
        QTimer::singleShot(0, [&] { Run.Window->AbortButton->click(); });
    });
    ASSERT_EQ(Drop(*Run.Window, {SiteDir}), Qt::CopyAction);
    WaitForBoxes(1);
    ASSERT_EQ(Run.Boxes.size(), 1u);
    const std::string& box = Run.Boxes.front();
    EXPECT_EQ(box.rfind("MORVA FTP: Publicação abortada em \"", 0), 0u) << box;
    EXPECT_NE(box.find("\nArquivos enviados: "), std::string::npos) << box;
    EXPECT_NE(box.find("docs/grande.bin"), std::string::npos) << box;
    EXPECT_NE(box.find(" de 6."), std::string::npos) << box;
    // The large file's transfer was ended on the session that sent it (the files go over two).
    EXPECT_GE(Run.LogCount("->> ABOR") + Run.LogCount("[2] ->> ABOR"), 1);
    for (const auto& [path, content] : ReadTree(Daemon.PathOnServer("/httpdocs/site"))) {
        EXPECT_EQ(path.find(".morva-part"), std::string::npos) << "the aborted file's temporary part stayed";
        if (path.back() == '/' || path.find(".morva-part") != std::string::npos) continue;
        const std::string local = path == "docs/grande.bin" ? Payload(64 * 1024 * 1024, 6) : Site.at(path);
        EXPECT_TRUE(content == local) << path << " is on the server but not whole";
    }
    EXPECT_FALSE(Run.Window->AbortButton->isVisible());
}

// "Abortar" while the server's folders are listed: the listings end, nothing is sent.
TEST_F(FolderJobOnDaemon, AbortWhileThePlanIsMadeSendsNothing) {
    bool clicked = false;
    bool offered = false;
    QObject::connect(Run.Window->DebugListBox->model(), &QAbstractItemModel::rowsInserted, Run.Window.get(), [&] {
        const std::vector<std::string> entries = Run.LogEntries();
        if (clicked || entries.back().rfind("->> MLSD", 0) != 0) return;
        clicked = true;
        offered = Run.Window->AbortButton->isVisible();
        QTimer::singleShot(0, [&] { Run.Window->AbortButton->click(); });
    });
    ASSERT_EQ(Drop(*Run.Window, {SiteDir}), Qt::CopyAction);
    WaitForBoxes(1);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(offered);
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{"MORVA FTP: Publicação abortada.\nArquivos enviados: 0 de 6."});
    EXPECT_FALSE(Run.LogHasPrefix("->> STOR"));
    EXPECT_FALSE(Run.LogHasPrefix("->> MKD"));
    EXPECT_FALSE(Run.Window->AbortButton->isVisible());
    EXPECT_FALSE(std::filesystem::exists(Daemon.PathOnServer("/httpdocs/site")));

    // The next drop publishes as usual.
    QObject::disconnect(Run.Window->DebugListBox->model(), &QAbstractItemModel::rowsInserted, nullptr, nullptr);
    ASSERT_EQ(Drop(*Run.Window, {SiteDir}), Qt::CopyAction);
    WaitForBoxes(2);
    EXPECT_EQ(Run.Boxes.back(),
              "MORVA FTP: Pasta publicada: 6 arquivos enviados, 0 já estavam atualizados, 0 removidos.");
}

// The configured folder, for --mirror without one; none configured: a box says what to set.
TEST_F(FolderJobOnDaemon, MirrorOfTheConfiguredFolder) {
    Run.Window->PublishFolder(QString(), true, false);
    WaitForBoxes(1);
    EXPECT_EQ(Run.Boxes.back(),
              "MORVA FTP: Nenhuma pasta a publicar: defina local_dir na seção [publish] da configuração.");
    TEnvironmentOverride dir({{"MORVA_FTP_PUBLISH_DIR", SiteDir}});
    Run.Window->PublishFolder(QString(), true, false);
    WaitForBoxes(2);
    EXPECT_EQ(Run.Boxes.back(),
              "MORVA FTP: Pasta publicada: 6 arquivos enviados, 0 já estavam atualizados, 0 removidos.");
    EXPECT_EQ(ReadTree(Daemon.PathOnServer("/httpdocs")), Site);
}

// A remote_dir the server does not have: the folder job shows the box of a failed connection
// and sends nothing further (no listing, no upload, no deletion), in the login folder or
// anywhere else.
TEST_F(FolderJobOnDaemon, AMissingRemoteFolderShowsTheConnectionBoxAndSendsNothing) {
    Daemon.PutFileOnServer("/keep.html", "fica");
    const TTree before = ReadTree(Daemon.Root());
    TEnvironmentOverride folder({{"MORVA_FTP_REMOTE_DIR", std::string("/naoexiste")}});
    Answer = true;
    Run.Window->PublishFolder(QString::fromStdString(SiteDir), true, true);
    WaitForBoxes(1);
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{ConnectionFailedBox});
    EXPECT_TRUE(Run.Application.Terminated());
    EXPECT_TRUE(Questions.empty());
    EXPECT_FALSE(Run.Window->IdFTPMorva->IsConnectionOpen());
    Run.SettleDisplay();
    EXPECT_EQ(Run.LogCount("->> Diretorio Ok"), 1);
    EXPECT_TRUE(Run.LogHasPrefix("<<- 550 "));
    for (const std::string& entry : Run.LogEntries())
        for (const char* command : {"->> PASV", "->> PORT", "->> MLSD", "->> LIST", "->> STOR", "->> MKD", "->> DELE",
                                    "->> RMD", "->> RNFR"})
            EXPECT_NE(entry.rfind(command, 0), 0u) << entry;
    EXPECT_EQ(ReadTree(Daemon.Root()), before);
}

// A file the server refuses for good fails alone: the others are sent, and the job's one box
// lists the file and why; nothing is deleted after it. Renamed as each arrives, the others are
// on the server under their names; with the renames at the end none is, the server's files
// are as they were, and the box says so.
TEST_F(FolderJobOnDaemon, AFileRefusedForGoodIsListedInTheEndBox) {
    const std::string folder = Daemon.PathOnServer("/httpdocs/site");
    struct stat account {};
    ASSERT_EQ(stat(Daemon.PathOnServer("/httpdocs").c_str(), &account), 0);
    const std::string blocker = PublishTempName("index.html");
    std::size_t boxes = 0;
    for (const bool atEnd : {false, true}) {
        SCOPED_TRACE(atEnd ? "renamed at the end" : "renamed as each arrives");
        // A folder where the temporary file of index.html must go: the server cannot store it.
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_EQ(chown(folder.c_str(), account.st_uid, account.st_gid), 0);
        std::filesystem::create_directory(folder + "/" + blocker);
        Daemon.PutFileOnServer("/httpdocs/site/velho.html", "velho");
        Answer = true;
        TEnvironmentOverride one({{"MORVA_FTP_CONNECTIONS", std::string("1")},
                                  {"MORVA_FTP_PUBLISH_RENAME_AT_END", std::string(atEnd ? "true" : "false")}});
        Run.Window->PublishFolder(QString::fromStdString(SiteDir), false, true);
        WaitForBoxes(++boxes);
        ASSERT_EQ(Run.Boxes.size(), boxes);
        const std::string box = Run.Boxes.back();
        EXPECT_EQ(box.rfind("MORVA FTP: A publicação da pasta terminou com falhas.\nUm arquivo não foi enviado:\n"
                            "\"index.html\": ",
                            0),
                  0u)
            << box;
        EXPECT_NE(box.find("\nArquivos enviados: 5 de 6."), std::string::npos) << box;
        EXPECT_EQ(box.find("continuam como estavam.") != std::string::npos, atEnd) << box;
        if (atEnd) {
            // The box as the window shows it, for looking at.
            QMessageBox shown(QMessageBox::Critical, "MORVA FTP",
                              QString::fromStdString(box.substr(std::string("MORVA FTP: ").size())), QMessageBox::Ok);
            shown.show();
            QCoreApplication::processEvents();
            Screenshot(shown, "folder-job-unchanged-box");
        }
        EXPECT_EQ(Run.Icons.back(), mbError);
        EXPECT_FALSE(Run.Application.Terminated());
        TTree expected = {{blocker + "/", ""}, {"velho.html", "velho"}};
        if (!atEnd) {
            expected.insert(Site.begin(), Site.end());
            expected.erase("index.html");
        } else {
            // The folders are made for the files; the files wait for a next run, if anywhere.
            for (const auto& [path, content] : Site)
                if (path.back() == '/') expected[path] = "";
        }
        TTree server = ReadTree(folder);
        std::erase_if(server, [&](const auto& AEntry) {
            const std::string name = std::filesystem::path(AEntry.first).filename().string();
            return AEntry.first != blocker + "/" && !PublishTempTarget(name).empty();
        });
        EXPECT_EQ(server, expected);
    }
}

}  // namespace
}  // namespace morva::test
