// "Arquivos no servidor" against a real FTP daemon: the listing (folders first, any column,
// entering and leaving folders, a typed path), each action (new folder, rename, delete with
// what goes listed first, download with its resume, files dropped onto the window), and the
// main window's upload going on beside it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QShortcut>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/dialog_driver.h"
#include "app/remote_files.h"
#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"

namespace morva::test {
namespace {

// Drives the server files window through its own widgets against a daemon holding a small tree,
// then checks both what the window shows and what is on the daemon's disk. SetUp lays out the tree
// and routes questions into Questions, replied to with Answer; Open shows the window and waits for
// its first listing. From there a test clicks, presses a key or types a path, calls Settle until
// the window is idle, and only then reads rows or files. A name dialog's reply must be prepared
// before the click that opens it. The derived fixtures differ only in the daemon's options.
class RemoteFilesOnDaemon : public ::testing::Test {
protected:
    // The default argument lets TEST_F build the plain fixture; derived fixtures pass their own
    // daemon options.
    explicit RemoteFilesOnDaemon(std::vector<std::string> ADaemonOptions = {}) : Daemon(std::move(ADaemonOptions)) {}

    void SetUp() override {
        Daemon.PutFileOnServer("/httpdocs/b.txt", "12345");
        // "A.html" sorts before "alpha" with or without regard to case, so a listing that starts
        // with alpha shows that folders really come first.
        Daemon.PutFileOnServer("/httpdocs/A.html", std::string(3000, 'a'));
        Daemon.PutFileOnServer("/httpdocs/alpha/inner.txt", "dentro");
        Daemon.PutFileOnServer("/httpdocs/alpha/fundo/mais.txt", "mais fundo");
        Daemon.PutFileOnServer("/httpdocs/zeta/z.txt", "z");
        // Answer is read when the question comes, not when the handler is set, so a test can
        // change it between two clicks.
        Run.Application.OnQuestion = [this](const std::string& AText, const std::string& ACaption) {
            Questions.push_back(ACaption + ": " + AText);
            return Answer;
        };
    }

    // Opens the window and waits for the remote directory's listing.
    TFrmArquivos& Open() {
        Run.Window->ShowRemoteFiles();
        TFrmArquivos* files = Run.Window->RemoteFiles();
        EXPECT_NE(files, nullptr) << "no window: " << (Run.Boxes.empty() ? "" : Run.Boxes.back());
        // EXPECT_NE does not stop the function, and an ASSERT cannot be used where a value is
        // returned; the throw ends the test before the null pointer is used.
        if (!files) throw std::runtime_error("no window");
        // Stands in for the choice of a local folder, so downloads land in the test's temporary
        // one.
        files->OnChooseFolder = [this] { return std::optional<std::string>(Local.Path()); };
        Settle(*files);
        return *files;
    }
    // Until no request runs.
    void Settle(TFrmArquivos& AFiles) { ASSERT_TRUE(RunUntil([&] { return !AFiles.Busy(); })); }

    // The window's shortcut for AKEY, as the key would set it off.
    static void Press(TFrmArquivos& AFiles, Qt::Key AKey) {
        // Emitting activated needs neither keyboard focus nor an active window. The first shortcut
        // with that key is used, and the failure below is reached only when none has it.
        for (QShortcut* shortcut : AFiles.findChildren<QShortcut*>())
            if (shortcut->key() == QKeySequence(AKey)) return void(emit shortcut->activated());
        ADD_FAILURE() << "no shortcut for key " << AKey;
    }

    // Follows the row order of the view's model, so comparing the result checks the sorting as
    // well as the content.
    std::vector<std::string> Names(TFrmArquivos& AFiles) {
        std::vector<std::string> names;
        for (int row = 0; row < AFiles.GrdArquivos->model()->rowCount(); ++row)
            names.push_back(AFiles.EntryAt(row).Name);
        return names;
    }
    void Select(TFrmArquivos& AFiles, const std::vector<std::string>& ANames) {
        // The rows below are added to the selection, so one left from an earlier step would
        // otherwise be acted on too.
        AFiles.GrdArquivos->clearSelection();
        for (const std::string& name : ANames) {
            const int row = AFiles.RowOf(name);
            // A missing name returns from Select alone: the failure is recorded, but the calling
            // test goes on.
            ASSERT_GE(row, 0) << name;
            AFiles.GrdArquivos->selectionModel()->select(
                AFiles.GrdArquivos->model()->index(row, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    // The next name dialog gets ANAME and OK.
    void AnswerName(const std::string& AName) {
        // The name is captured by value because the handler runs after AnswerName has returned.
        Dialogs.When("DlgNome", [AName](QDialog& ADialog) {
            auto& input = static_cast<QInputDialog&>(ADialog);
            input.setTextValue(QString::fromStdString(AName));
            input.accept();
        });
    }

    TFtpDaemon Daemon;
    // Members are built in the order declared: the account is read from the running daemon, so
    // Daemon must stay above it, and Run must stay below so that the window finds the account in
    // place. Destruction goes the other way round.
    TEnvironmentOverride Account{DaemonAccount(Daemon)};
    TWindowRun Run;
    TDialogDriver Dialogs;
    TTempFolder Local;
    std::vector<std::string> Questions;
    // False is "Não", so a test that expects something to be deleted or replaced must set it to
    // true first.
    bool Answer = false;
};

TEST_F(RemoteFilesOnDaemon, ListsFoldersFirstByAnyColumnAndMovesBetweenFolders) {
    TFrmArquivos& files = Open();
    EXPECT_EQ(files.windowTitle().toStdString(), "Arquivos no servidor");
    // An empty folder name means the configured remote directory; paths below it are relative, and
    // a leading slash counts from the server's root.
    EXPECT_EQ(files.Folder(), "");
    EXPECT_EQ(Names(files), (std::vector<std::string>{"alpha", "zeta", "A.html", "b.txt"}));
    EXPECT_FALSE(files.BtnAcima->isEnabled()) << "above the remote directory";
    // A row number holds only until the next sort or listing; after that it has to be looked up
    // again.
    const int b = files.RowOf("b.txt");
    auto cell = [&](int ARow, int AColumn) {
        return files.GrdArquivos->model()->index(ARow, AColumn).data().toString().toStdString();
    };
    EXPECT_EQ(cell(b, TRemoteFilesModel::cSize), "5 bytes");
    // 3000 / 1024 = 2.9297, shown with two decimals and a decimal comma.
    EXPECT_EQ(cell(files.RowOf("A.html"), TRemoteFilesModel::cSize), "2,93 KB");
    EXPECT_EQ(cell(files.RowOf("alpha"), TRemoteFilesModel::cSize), "");
    EXPECT_FALSE(cell(b, TRemoteFilesModel::cModified).empty());
    EXPECT_FALSE(cell(b, TRemoteFilesModel::cPermissions).empty()) << "the listing's permissions";

    // Any column, either way: the folders stay first.
    files.GrdArquivos->sortByColumn(TRemoteFilesModel::cSize, Qt::DescendingOrder);
    const std::vector<std::string> bySize = Names(files);
    // The two folders show no size, so their order between themselves is left open; only the files
    // after them are compared, 3000 bytes before 5.
    EXPECT_EQ(std::vector<std::string>(bySize.begin() + 2, bySize.end()), (std::vector<std::string>{"A.html", "b.txt"}));
    files.GrdArquivos->sortByColumn(TRemoteFilesModel::cName, Qt::DescendingOrder);
    // Descending order turns round each group by itself: zeta before alpha, then b.txt before
    // A.html.
    EXPECT_EQ(Names(files), (std::vector<std::string>{"zeta", "alpha", "b.txt", "A.html"}));
    files.GrdArquivos->sortByColumn(TRemoteFilesModel::cName, Qt::AscendingOrder);

    // In by double-click, deeper, and up again by button and by Backspace.
    emit files.GrdArquivos->doubleClicked(files.GrdArquivos->model()->index(files.RowOf("alpha"), 0));
    Settle(files);
    EXPECT_EQ(files.Folder(), "alpha");
    EXPECT_EQ(files.EdtCaminho->text().toStdString(), "alpha");
    EXPECT_EQ(Names(files), (std::vector<std::string>{"fundo", "inner.txt"}));
    emit files.GrdArquivos->doubleClicked(files.GrdArquivos->model()->index(files.RowOf("fundo"), 0));
    Settle(files);
    EXPECT_EQ(files.Folder(), "alpha/fundo");
    EXPECT_EQ(Names(files), (std::vector<std::string>{"mais.txt"}));
    files.BtnAcima->click();
    Settle(files);
    EXPECT_EQ(files.Folder(), "alpha");
    Press(files, Qt::Key_Backspace);
    Settle(files);
    EXPECT_EQ(files.Folder(), "");
    // This goes through the shortcut and not the disabled button, so the key must stop at the
    // remote directory too.
    Press(files, Qt::Key_Backspace);
    Settle(files);
    EXPECT_EQ(files.Folder(), "") << "went above the remote directory";

    // A typed path goes anywhere, the server's root too.
    files.EdtCaminho->setText("/");
    // Setting the text does not emit returnPressed, so the signal is sent by hand.
    emit files.EdtCaminho->returnPressed();
    Settle(files);
    EXPECT_EQ(files.Folder(), "/");
    EXPECT_NE(files.RowOf("httpdocs"), -1);
    EXPECT_FALSE(files.BtnAcima->isEnabled());

    // The dialogue is in the main window's log, marked and masked.
    Run.SettleDisplay();
    // The prefix tells the browsing session's lines from those of the main window's uploads, which
    // begin with "->> ".
    EXPECT_TRUE(Run.LogHasPrefix("[Arquivos] ->> ")) << "no browsing line in the log";
    for (const std::string& entry : Run.LogEntries())
        EXPECT_EQ(entry.find(Daemon.Password()), std::string::npos) << entry;
    EXPECT_TRUE(Run.Boxes.empty()) << Run.Boxes.front();
}

TEST_F(RemoteFilesOnDaemon, MakesRenamesAndDeletesAfterListingWhatGoes) {
    TFrmArquivos& files = Open();

    // The reply is set before the click, as the dialog is answered while it is open.
    AnswerName("nova pasta");
    files.BtnNovaPasta->click();
    Settle(files);
    EXPECT_TRUE(std::filesystem::is_directory(Daemon.PathOnServer("/httpdocs/nova pasta")));
    EXPECT_NE(files.RowOf("nova pasta"), -1) << "not listed again";

    Select(files, {"b.txt"});
    AnswerName("c.txt");
    files.BtnRenomear->click();
    Settle(files);
    EXPECT_EQ(Daemon.FileOnServer("/httpdocs/c.txt"), std::optional<std::string>("12345"));
    // The old name must be gone as well, or a copy would pass for a rename.
    EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/b.txt"));

    // Names that would reach elsewhere are refused before anything is sent.
    for (const char* name : {"../fora.txt", "..", "a/b"}) {
        Select(files, {"c.txt"});
        AnswerName(name);
        files.BtnRenomear->click();
        Settle(files);
        EXPECT_EQ(Daemon.FileOnServer("/httpdocs/c.txt"), std::optional<std::string>("12345")) << name;
    }
    // One box for each of the three refused names, and none from the folder made or the rename
    // before them.
    EXPECT_EQ(Run.Boxes.size(), 3u);

    // A folder goes whole; the question lists what will go, and "Não" keeps it.
    Select(files, {"alpha", "A.html"});
    // Answer is still false here, so this click only asks.
    files.BtnExcluir->click();
    Settle(files);
    ASSERT_EQ(Questions.size(), 1u);
    for (const char* listed : {"alpha/inner.txt", "alpha/fundo/mais.txt", "alpha/fundo/", "alpha/", "A.html"})
        EXPECT_NE(Questions[0].find(listed), std::string::npos) << listed << " not listed:\n" << Questions[0];
    // The five are alpha/inner.txt, alpha/fundo/mais.txt, the folders alpha/fundo/ and alpha/, and
    // A.html: what lies inside a folder counts, and so does the folder.
    EXPECT_NE(Questions[0].find("Excluir do servidor 5 itens?"), std::string::npos) << Questions[0];
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/alpha/fundo/mais.txt"));
    Answer = true;
    // Nothing is selected again: the refused question must have left the same two rows selected.
    files.BtnExcluir->click();
    Settle(files);
    EXPECT_FALSE(std::filesystem::exists(Daemon.PathOnServer("/httpdocs/alpha")));
    EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/A.html"));
    EXPECT_EQ(Names(files), (std::vector<std::string>{"nova pasta", "zeta", "c.txt"}));
    // Still the three boxes of the refused names, so the deletion raised none.
    EXPECT_EQ(Run.Boxes.size(), 3u) << Run.Boxes.back();
}

TEST_F(RemoteFilesOnDaemon, DroppedFilesGoIntoTheFolderShownWhileTheMainWindowUploads) {
    TFrmArquivos& files = Open();
    emit files.GrdArquivos->doubleClicked(files.GrdArquivos->model()->index(files.RowOf("zeta"), 0));
    Settle(files);
    TLocalFile dropped("solto.txt", "solto");
    ASSERT_EQ(Drop(files, {dropped.Path()}), Qt::CopyAction);
    // The drop only starts the transfer; the file and the new listing are there once the window is
    // idle.
    Settle(files);
    EXPECT_EQ(Daemon.FileOnServer("/httpdocs/zeta/solto.txt"), std::optional<std::string>("solto"));
    EXPECT_NE(files.RowOf("solto.txt"), -1) << "not listed again";

    // The main window's own upload, then browsing again on the further session.
    TLocalFile main("principal.txt", "da janela");
    Run.Upload(main.Path());
    // A single box also shows that the drop before it raised none.
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{SuccessBox});
    files.BtnAtualizar->click();
    Settle(files);
    // The refresh must still list zeta: the main window's upload goes to /httpdocs and does not
    // move this window.
    EXPECT_EQ(Names(files), (std::vector<std::string>{"solto.txt", "z.txt"}));
    EXPECT_EQ(Daemon.FileOnServer("/httpdocs/principal.txt"), std::optional<std::string>("da janela"));
}

// Slowed so that a download can be caught under way.
class RemoteFilesOnSlowDaemon : public RemoteFilesOnDaemon {
protected:
    // The limit is in KiB per second, so the 1 MiB file of the test takes about 1024 / 400 = 2.6
    // seconds.
    RemoteFilesOnSlowDaemon() : RemoteFilesOnDaemon({"-T", "400"}) {}
};

TEST_F(RemoteFilesOnSlowDaemon, DownloadAbortedIsResumedAndNeverReplacesUnasked) {
    const std::string content = Payload(1024 * 1024, 7);
    // Put there before the window opens, so that the first listing already has it.
    Daemon.PutFileOnServer("/httpdocs/grande.bin", content);
    TFrmArquivos& files = Open();
    const std::string local = Local.Path() + "/grande.bin";

    // Abortar once bytes came: the part stays, the file is not there.
    Select(files, {"grande.bin"});
    // Connected before the download starts, so the first position above zero triggers the abort.
    // The check of the button keeps later positions from clicking it once it is disabled.
    QObject::connect(files.PrgTransferencia, &QProgressBar::valueChanged, &files, [&](int AValue) {
        if (AValue > 0 && files.BtnAbortar->isEnabled()) files.BtnAbortar->click();
    });
    files.BtnBaixar->click();
    Settle(files);
    ASSERT_EQ(Run.Boxes.size(), 1u);
    EXPECT_NE(Run.Boxes[0].find("abortado"), std::string::npos) << Run.Boxes[0];
    EXPECT_FALSE(std::filesystem::exists(local));
    // The part sits beside the target under a hidden name, with the marker placed before the
    // extension.
    const std::string part = Local.Path() + "/.grande.morva-part.bin";
    ASSERT_TRUE(std::filesystem::exists(part)) << "no part kept";
    const auto kept = static_cast<std::int64_t>(std::filesystem::file_size(part));
    EXPECT_GT(kept, 0);
    // Strictly between nothing and the whole size, so the next download has something to resume
    // and something left to fetch.
    EXPECT_LT(kept, static_cast<std::int64_t>(content.size()));

    // Again: it goes on from the part and ends whole, with the server's time.
    QObject::disconnect(files.PrgTransferencia, nullptr, &files, nullptr);
    // The handler had to be disconnected first, or it would abort this download too. The row is
    // still selected from before.
    files.BtnBaixar->click();
    Settle(files);
    // Still only the abort's box: a finished download reports in the status label instead.
    ASSERT_EQ(Run.Boxes.size(), 1u) << Run.Boxes.back();
    EXPECT_EQ(FileContent(local), content);
    EXPECT_FALSE(std::filesystem::exists(part));
    // Equal content alone would not tell a resumed download from one started over; this text does.
    EXPECT_NE(files.LblSituacao->text().toStdString().find("continuado de"), std::string::npos)
        << files.LblSituacao->text().toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(local.c_str(), &info), 0);
    struct stat remote {};
    ASSERT_EQ(::stat(Daemon.PathOnServer("/httpdocs/grande.bin").c_str(), &remote), 0);
    // Compared in whole seconds.
    EXPECT_EQ(info.st_mtime, remote.st_mtime);

    // A local file of that name is replaced only after "Sim".
    std::ofstream(local, std::ios::trunc) << "meu";
    Answer = false;
    files.BtnBaixar->click();
    Settle(files);
    // The only question so far: the two earlier downloads found no finished local file and did not
    // ask.
    ASSERT_EQ(Questions.size(), 1u);
    EXPECT_NE(Questions[0].find("já existe"), std::string::npos) << Questions[0];
    EXPECT_EQ(FileContent(local), "meu");
}

// One that lists more than its default of 10,000 entries of a folder.
class RemoteFilesOnLargeListingDaemon : public RemoteFilesOnDaemon {
protected:
    // The limit of 20000 leaves room for the 10,001 entries the test puts in one folder.
    RemoteFilesOnLargeListingDaemon() : RemoteFilesOnDaemon({"-L", "20000:5"}) {}
};

TEST_F(RemoteFilesOnLargeListingDaemon, FolderOfTenThousandEntriesIsListedWhole) {
    const std::string folder = Daemon.PathOnServer("/httpdocs/muitos");
    std::filesystem::create_directories(folder);
    // Each stream is a temporary closed at the end of its statement, so one file is open at a
    // time.
    for (int i = 0; i < 10000; ++i) std::ofstream(folder + "/arquivo-" + std::to_string(i) + ".html") << i;
    // Owned by the account, as PutFileOnServer leaves what it writes.
    Daemon.PutFileOnServer("/httpdocs/muitos/leia-me.txt", "x");
    TFrmArquivos& files = Open();
    files.EdtCaminho->setText("muitos");
    QElapsedTimer clock;
    // Started after the window's first listing, so the time covers this folder alone. It is
    // printed and not checked.
    clock.start();
    emit files.EdtCaminho->returnPressed();
    Settle(files);
    std::printf("listed and shown 10001 entries in %lld ms\n", static_cast<long long>(clock.elapsed()));
    // 10,000 numbered files and leia-me.txt: one more than the default limit, so a listing cut
    // there would show.
    EXPECT_EQ(files.GrdArquivos->model()->rowCount(), 10001);
    EXPECT_EQ(files.LblSituacao->text().toStdString(), "10001 itens.");
    files.GrdArquivos->scrollToBottom();
    Screenshot(files, "remote-files-many");
}

}  // namespace
}  // namespace morva::test
