// Files dropped onto the window and files named on the program's command line, against a
// real FTP daemon: uploaded one after another on one session as "Enviar Arquivo" uploads a
// chosen file, one box at the end, folders published after them, a drop during an upload
// queued, an error or an abort stopping the queue.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "app/window_drop.h"
#include "fixtures/ftp_daemon.h"
#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

// The names the log shows after a command, in order.
std::vector<std::string> Commanded(const TWindowRun& ARun, const std::string& ACommand) {
    std::vector<std::string> names;
    const std::string prefix = "->> " + ACommand + " ";
    for (const std::string& entry : ARun.LogEntries())
        if (entry.rfind(prefix, 0) == 0) names.push_back(entry.substr(prefix.size()));
    return names;
}

std::vector<std::string> Stores(const TWindowRun& ARun) { return Commanded(ARun, "STOR"); }

// What the daemon's remote directory holds under temporary names.
std::vector<std::string> PartsOnServer(const TFtpDaemon& ADaemon) {
    std::vector<std::string> parts;
    for (const auto& item : std::filesystem::directory_iterator(ADaemon.PathOnServer("/httpdocs")))
        if (item.path().filename().string().find(".morva-part") != std::string::npos)
            parts.push_back(item.path().filename().string());
    return parts;
}

class FileQueueOnDaemon : public ::testing::Test {
protected:
    // Drops the paths and runs the event loop until the queue's last box.
    void DropAndWait(const std::vector<std::string>& APaths, std::size_t ABoxes = 1) {
        const std::size_t before = Run.Boxes.size();
        ASSERT_EQ(Drop(*Run.Window, APaths), Qt::CopyAction);
        EXPECT_EQ(Run.Boxes.size(), before) << "the drop ran the uploads before it returned";
        ASSERT_TRUE(RunUntil([&] { return Run.Boxes.size() >= ABoxes && !Run.Window->Busy(); }));
    }

    TFtpDaemon Daemon;
    TEnvironmentOverride Account{DaemonAccount(Daemon)};
    TEnvironmentOverride OneSession{{{"MORVA_FTP_CONNECTIONS", "1"}}};
    TWindowRun Run;
};

TEST_F(FileQueueOnDaemon, DroppedFilesArriveInTurnOnOneSessionWithOneBox) {
    TLocalFile first("relatorio mensal.pdf", Payload(300 * 1024 + 17, 1));
    TLocalFile second("b.bin", Payload(5000, 2));
    TLocalFile third("vazio.txt", "");
    DropAndWait({first.Path(), second.Path(), third.Path()});

    EXPECT_EQ(Run.Boxes, std::vector<std::string>{"MORVA FTP: 3 arquivos transmitidos com sucesso!"});
    EXPECT_EQ(Run.Icons, std::vector<TMessageBoxIcon>{mbInformation});
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/relatorio mensal.pdf") == Payload(300 * 1024 + 17, 1));
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/b.bin") == Payload(5000, 2));
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/vazio.txt") == std::string());
    // Each went up under its temporary name and was renamed onto its name on arrival.
    EXPECT_EQ(Stores(Run), (std::vector<std::string>{".relatorio mensal.morva-part.pdf", ".b.morva-part.bin",
                                                     ".vazio.morva-part.txt"}));
    EXPECT_EQ(Commanded(Run, "RNTO"), (std::vector<std::string>{"relatorio mensal.pdf", "b.bin", "vazio.txt"}));
    EXPECT_TRUE(PartsOnServer(Daemon).empty());
    EXPECT_EQ(Run.LogCount("->> USER Ok"), 1);
    EXPECT_EQ(Run.LogCount("Transfer complete"), 3);
    EXPECT_TRUE(Run.DialogTitles.empty());
    EXPECT_FALSE(Run.Window->AbortButton->isVisible());
    EXPECT_EQ(Run.Window->ProgressBar1->value(), 0);

    // One file: the box of "Enviar Arquivo"; the session stays the same.
    DropAndWait({second.Path()}, 2);
    EXPECT_EQ(Run.Boxes.back(), SuccessBox);
    EXPECT_EQ(Run.LogCount("->> USER Ok"), 1);
}

// Which drops the window takes: local files, always as a copy so that a file manager never
// deletes what it dragged.
TEST_F(FileQueueOnDaemon, DropsOfLocalFilesAreTakenAsCopies) {
    TLocalFile file("x.txt", "hello");
    EXPECT_EQ(Drop(*Run.Window, {file.Path()}, Qt::MoveAction), Qt::CopyAction);
    ASSERT_TRUE(RunUntil([&] { return !Run.Boxes.empty(); }));
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/x.txt") == std::string("hello"));

    auto web = std::make_unique<QMimeData>();
    web->setUrls({QUrl("https://example.com/x.txt")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, web.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Run.Window.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    std::unique_ptr<QMimeData> text(new QMimeData);
    text->setText("x.txt");
    QDragEnterEvent textEnter(QPoint(10, 10), Qt::CopyAction, text.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Run.Window.get(), &textEnter);
    EXPECT_FALSE(textEnter.isAccepted());
    // The proxy fields leave file drops to the window.
    EXPECT_FALSE(Run.Window->EdtServProxy->acceptDrops());
}

// Folders are no longer refused: they are published after the files, under their own name.
TEST_F(FileQueueOnDaemon, FoldersArePublishedAfterTheFiles) {
    TLocalFile file("x.txt", "hello");
    const std::filesystem::path folder = std::filesystem::path(file.Path()).parent_path();
    DropAndWait({folder.string(), file.Path()}, 2);
    EXPECT_EQ(Run.Boxes, (std::vector<std::string>{
                             SuccessBox, "MORVA FTP: Pasta publicada: 1 arquivo enviado, 0 já estavam atualizados, 0 removidos."}));
    EXPECT_EQ(Stores(Run).front(), ".x.morva-part.txt");
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/x.txt") == std::string("hello"));
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/" + folder.filename().string() + "/x.txt") == std::string("hello"));
}

// A drop while an upload runs waits for it, whether the upload was chosen with "Enviar
// Arquivo" (its own box, then the queue's) or dropped (one box for both).
TEST_F(FileQueueOnDaemon, DropDuringAnUploadIsQueuedNotNested) {
    const std::size_t largeSize = 8 * 1024 * 1024;
    TLocalFile large("large.bin", Payload(largeSize, 3));
    TLocalFile small("small.bin", Payload(70000, 4));
    struct Case {
        const char* Name;
        bool Clicked;
        std::vector<std::string> Boxes;
        std::vector<std::string> Stores;  // "Enviar Arquivo" stores under the name itself
    };
    for (const Case& c :
         {Case{"clicked", true, {SuccessBox, SuccessBox}, {"large.bin", ".small.morva-part.bin"}},
          Case{"dropped", false, {"MORVA FTP: 2 arquivos transmitidos com sucesso!"},
               {".large.morva-part.bin", ".small.morva-part.bin"}}}) {
        SCOPED_TRACE(c.Name);
        Run.Boxes.clear();
        bool busySeen = false;
        bool nested = false;
        WhenTheBarMoves(Run, [&] {
            busySeen = Run.Window->Busy();
            Drop(*Run.Window, {small.Path()});
        });
        // A store that begins before the large file's transfer completed is nested.
        QObject::connect(Run.Window->DebugListBox->model(), &QAbstractItemModel::rowsInserted, Run.Window.get(),
                         [&] {
                             const std::vector<std::string> entries = Run.LogEntries();
                             const std::optional<std::string> largeThere = Daemon.FileOnServer("/httpdocs/large.bin");
                             if (entries.back() == "->> STOR .small.morva-part.bin" &&
                                 (!largeThere || largeThere->size() < largeSize))
                                 nested = true;
                         });
        if (c.Clicked)
            Run.Upload(large.Path());
        else
            ASSERT_EQ(Drop(*Run.Window, {large.Path()}), Qt::CopyAction);
        ASSERT_TRUE(RunUntil([&] { return Run.Boxes.size() >= c.Boxes.size() && !Run.Window->Busy(); }));
        QObject::disconnect(Run.Window->ProgressBar1, &QProgressBar::valueChanged, nullptr, nullptr);
        QObject::disconnect(Run.Window->DebugListBox->model(), &QAbstractItemModel::rowsInserted, nullptr, nullptr);

        EXPECT_TRUE(busySeen);
        EXPECT_FALSE(nested);
        EXPECT_EQ(Run.Boxes, c.Boxes);
        const std::vector<std::string> stores = Stores(Run);
        ASSERT_GE(stores.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(stores.end() - 2, stores.end()), c.Stores);
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/large.bin") == Payload(largeSize, 3));
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/small.bin") == Payload(70000, 4));
        std::filesystem::remove(Daemon.PathOnServer("/httpdocs/small.bin"));
    }
}

// A file that fails (a local file gone, a permanent refusal) fails alone: the queue goes on,
// and its end is one box that names the file and why.
TEST_F(FileQueueOnDaemon, AFailedFileIsNamedAndTheQueueGoesOn) {
    TLocalFile first("a.bin", Payload(5000, 5));
    TLocalFile last("c.bin", Payload(5000, 6));
    struct Case {
        const char* Name;
        std::function<std::string()> FailingFile;  // makes the case; the file that fails
    };
    TLocalFile refused("refused.bin", "x");
    const std::vector<Case> cases = {
        {"local file missing", [&] { return std::filesystem::path(first.Path()).parent_path().string() + "/gone.bin"; }},
        {"server refuses", [&] {
             // A folder where the file should go: the daemon cannot store it.
             std::filesystem::create_directory(Daemon.PathOnServer("/httpdocs/refused.bin"));
             return refused.Path();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Run.Boxes.clear();
        Run.Icons.clear();
        std::filesystem::remove(Daemon.PathOnServer("/httpdocs/a.bin"));
        std::filesystem::remove(Daemon.PathOnServer("/httpdocs/c.bin"));
        const std::string failing = c.FailingFile();
        DropAndWait({first.Path(), failing, last.Path()});
        ASSERT_EQ(Run.Boxes.size(), 1u);
        const std::string box = Run.Boxes.front();
        const std::string head = "MORVA FTP: Um arquivo não foi enviado:\n\"" + failing + "\": ";
        EXPECT_EQ(box.rfind(head, 0), 0u) << box;
        EXPECT_GT(box.find('\n', head.size()), head.size() + 20) << "no reason given: " << box;
        EXPECT_NE(box.find("\nArquivos transmitidos: 2 de 3."), std::string::npos) << box;
        EXPECT_EQ(Run.Icons.front(), mbError);
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/a.bin") == Payload(5000, 5));
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/c.bin") == Payload(5000, 6));
        EXPECT_EQ(Run.LogCount("Nova tentativa"), 0) << "a file's own failure is not retried";
        EXPECT_FALSE(Run.Window->AbortButton->isVisible());
        EXPECT_FALSE(Run.Application.Terminated());
    }
    // The queue is empty again: the next drop sends just its own file.
    std::filesystem::remove(Daemon.PathOnServer("/httpdocs/c.bin"));
    DropAndWait({last.Path()}, 2);
    EXPECT_EQ(Run.Boxes.back(), SuccessBox);
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/c.bin") == Payload(5000, 6));
}

TEST_F(FileQueueOnDaemon, AbortStopsTheQueue) {
    TLocalFile large("large.bin", Payload(64 * 1024 * 1024, 7));
    TLocalFile small("small.bin", Payload(5000, 8));
    WhenTheBarMoves(Run, [&] { Run.Window->AbortButton->click(); });
    DropAndWait({large.Path(), small.Path()});
    EXPECT_EQ(Run.Boxes, std::vector<std::string>{AbortedBox + "\nArquivos transmitidos: 0 de 2."});
    EXPECT_EQ(Run.LogCount("->> ABOR"), 1);
    EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/small.bin"));
    EXPECT_EQ(Stores(Run), std::vector<std::string>{".large.morva-part.bin"});
    // The aborted file's temporary part went; nothing stands under its name.
    EXPECT_FALSE(Daemon.FileOnServer("/httpdocs/large.bin"));
    EXPECT_TRUE(PartsOnServer(Daemon).empty());
}

// A failed connection ends the program as after "Enviar Arquivo", and nothing is sent.
TEST(FileQueueConnectionFailure, FixedMessageAndTermination) {
    TFtpDaemon daemon;
    auto account = DaemonAccount(daemon);
    account["MORVA_FTP_PORT"] = "1";  // nothing listens there
    TEnvironmentOverride environment(account);
    TWindowRun run;
    TLocalFile first("a.bin", "a");
    TLocalFile second("b.bin", "b");
    ASSERT_EQ(Drop(*run.Window, {first.Path(), second.Path()}), Qt::CopyAction);
    ASSERT_TRUE(RunUntil([&] { return !run.Boxes.empty() && !run.Window->Busy(); }));
    EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
    EXPECT_TRUE(run.Application.Terminated());
    EXPECT_FALSE(daemon.FileOnServer("/httpdocs/a.bin"));
}

// The program started with a configuration file and files: they arrive as soon as the
// window shows; SIGTERM then closes it (and its box) and the program ends with 0.
TEST(ProgramCommandLine, FilesNamedOnTheCommandLineAreUploaded) {
    QtInstance();
    TFtpDaemon daemon;
    TLocalFile first("um.bin", Payload(200000, 9));
    TLocalFile second("dois.txt", "dois");
    const std::string dir = std::filesystem::path(first.Path()).parent_path();
    const std::string config = dir + "/morva-ftp.conf";
    {
        QFile file(QString::fromStdString(config));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("[server]\nhost=" + daemon.Host() + "\nport=" + std::to_string(daemon.Port()) +
                    "\nuser=" + daemon.User() + "\npassword=" + daemon.Password() + "\n")
                       .c_str());
    }
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const std::string& name : ConfigurationVariables()) environment.remove(QString::fromStdString(name));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    // Relative paths, from the program's working directory.
    program.setWorkingDirectory(QString::fromStdString(dir));
    program.start(MORVA_FTP_PROGRAM, {"--config", "morva-ftp.conf", "um.bin", second.Path().c_str()});
    ASSERT_TRUE(program.waitForStarted(10000));
    const bool arrived = RunUntil([&] {
        return daemon.FileOnServer("/httpdocs/um.bin") == Payload(200000, 9) &&
               daemon.FileOnServer("/httpdocs/dois.txt") == std::string("dois");
    });
    std::remove(config.c_str());
    EXPECT_TRUE(arrived) << program.readAllStandardError().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running) << "the program ended before its box";

    kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace morva::test
