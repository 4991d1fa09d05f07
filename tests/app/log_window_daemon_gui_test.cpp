// The protocol log beyond the window's fixed list, against a real daemon: the list's context
// menu copies the selected entry or all of them, saves them to a file through the file dialog
// (masked as shown, UTF-8, one a line), opens "Registro - MORVA FTP", which follows the job's
// new entries and whose closing leaves the job alone, and opens the settings; the banner's
// tooltip tells how to reach the settings. The main window keeps its fixed size meanwhile.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHelpEvent>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QToolTip>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_driver.h"
#include "app/log_window.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/temp_file.h"

namespace morva::test {
namespace {

// The menus and the keyboard make Qt register its input devices, which the application frees
// at the process's end: their registry is made before it (at start-up), so that it is still
// there then.
[[maybe_unused]] const bool DevicesFirst = (QInputDevice::devices(), true);

// Saves AWidget with AOver drawn on it where it shows on the screen (a menu, a tooltip) when
// MORVA_SCREENSHOTS names a folder.
void ScreenshotWith(QWidget& AWidget, QWidget* AOver, const std::string& AName) {
    const QByteArray folder = qgetenv("MORVA_SCREENSHOTS");
    if (folder.isEmpty()) return;
    const QRect base = AWidget.frameGeometry();
    const QRect over = AOver ? AOver->frameGeometry() : QRect();
    const QRect all = base.united(over);
    QImage image(all.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawPixmap(base.topLeft() - all.topLeft(), AWidget.grab());
    if (AOver) painter.drawPixmap(over.topLeft() - all.topLeft(), AOver->grab());
    painter.end();
    image.save(QString::fromLocal8Bit(folder) + "/" + QString::fromStdString(AName) + ".png");
}

// Opens AList's context menu over its first entry and chooses the action named AAction as a
// user does with the keyboard (AOnMenu sees the open menu first). An action that cannot be
// chosen closes the menu: false.
bool ChooseFromLogMenu(TLogListBox& AList, const std::string& AAction, std::function<void(QMenu&)> AOnMenu = {}) {
    struct TState {
        bool Waiting = true;
        bool Chosen = false;
    };
    auto state = std::make_shared<TState>();
    std::function<void()> poll = [state, AAction, AOnMenu]() {
        if (!state->Waiting) return;
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible()) return;
        state->Waiting = false;
        if (AOnMenu) AOnMenu(*menu);
        auto* action = menu->findChild<QAction*>(QString::fromStdString(AAction));
        if (!action || !action->isEnabled()) {
            menu->close();
            return;
        }
        state->Chosen = true;
        menu->setActiveAction(action);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(menu, &press);
    };
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, poll);
    timer.start(10);
    const QPoint position = AList.count() > 0 ? AList.visualItemRect(AList.item(0)).center() : QPoint(5, 5);
    emit AList.customContextMenuRequested(position);
    return state->Chosen;
}

class LogOnDaemon : public ::testing::Test {
protected:
    LogOnDaemon() {
        Run.Upload(File.Path());
        Run.SettleDisplay();
    }
    std::vector<std::string> Lines(const QListWidget& AList) const {
        std::vector<std::string> lines;
        for (int i = 0; i < AList.count(); ++i) lines.push_back(AList.item(i)->text().toStdString());
        return lines;
    }
    static std::string Joined(const std::vector<std::string>& ALines) {
        std::string text;
        for (const std::string& line : ALines) text += line + "\n";
        return text;
    }
    // The password is nowhere, and the commands with the account and the folder are masked.
    void ExpectMasked(const std::string& AText) const {
        for (const std::string& secret : {Daemon.Password(), "USER " + Daemon.User(), std::string("CWD /httpdocs")})
            EXPECT_EQ(AText.find(secret), std::string::npos) << secret;
        EXPECT_NE(AText.find("->> USER Ok\n"), std::string::npos);
        EXPECT_NE(AText.find("->> PASS Ok\n"), std::string::npos);
        EXPECT_NE(AText.find("->> Diretorio Ok\n"), std::string::npos);
    }

    // Before the application object, which then loads Qt's Portuguese texts (the file dialog's).
    QApplication& Qt = QtInstance();
    TFtpDaemon Daemon;
    TEnvironmentOverride Account{DaemonAccount(Daemon)};
    TLocalFile File{"registro.txt", "linhas"};
    TWindowRun Run;
};

// "Copiar" takes the selected entry, "Copiar tudo" every one, each followed by a line feed.
TEST_F(LogOnDaemon, CopyPutsTheEntriesOnTheClipboard) {
    TLogListBox& list = *Run.Window->DebugListBox;
    ASSERT_GT(list.count(), 5);
    const std::vector<std::string> all = Lines(list);
    list.setCurrentRow(2);
    struct Case {
        const char* Action;
        std::string Expected;
    };
    const Case cases[] = {{"ActCopiar", all[2] + "\n"}, {"ActCopiarTudo", Joined(all)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Action);
        QApplication::clipboard()->clear();
        std::vector<std::string> offered;
        ASSERT_TRUE(ChooseFromLogMenu(list, c.Action, [&](QMenu& AMenu) {
            for (const QAction* action : AMenu.actions())
                if (!action->isSeparator()) offered.push_back(action->text().toStdString());
            if (std::string(c.Action) == "ActCopiarTudo") ScreenshotWith(*Run.Window, &AMenu, "log-context-menu");
        }));
        EXPECT_EQ(offered, (std::vector<std::string>{"Copiar", "Copiar tudo", "Salvar registro…",
                                                     "Abrir registro em janela", "Configurar servidor…"}));
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.Expected);
    }
    ExpectMasked(QApplication::clipboard()->text().toStdString());
    EXPECT_TRUE(Run.Boxes.size() == 1);
}

// "Salvar registro…": Qt's file dialog (in Portuguese), then the file holds the entries as
// the list shows them, UTF-8, one a line; a file that cannot be written is said so.
TEST_F(LogOnDaemon, SaveWritesTheMaskedEntries) {
    TTempFolder folder;
    const std::string path = folder.Path() + "/sessão de hoje.txt";
    Run.Window->IdLogEvent1Received(nullptr, "", "550 \"ação.txt\": não encontrado\r\n");
    Run.SettleDisplay();
    TDialogDriver driver;
    std::string title;
    driver.When("SaveLogDialog", [&](QDialog& ADialog) {
        auto& dialog = static_cast<QFileDialog&>(ADialog);
        title = dialog.windowTitle().toStdString();
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        // Qt's own texts are Portuguese too.
        const auto* save = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
        ASSERT_NE(save, nullptr);
        EXPECT_EQ(save->text().toStdString(), "&Salvar");
        Screenshot(dialog, "save-log-dialog");
        // The path typed where the name goes, as a user may.
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text().toStdString(), "registro-morva-ftp.txt");
        name->setText(QString::fromStdString(path));
        ADialog.accept();
    });
    ASSERT_TRUE(ChooseFromLogMenu(*Run.Window->DebugListBox, "ActSalvarRegistro"));
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(title, "Salvar registro");
    const std::string content = FileContent(path);
    EXPECT_EQ(content, Joined(Lines(*Run.Window->DebugListBox)));
    EXPECT_NE(content.find("\"a\xC3\xA7\xC3\xA3o.txt\""), std::string::npos) << "not UTF-8";
    ExpectMasked(content);

    // A folder in the way of the file.
    const std::string blocked = folder.Path() + "/pasta";
    std::filesystem::create_directory(blocked);
    EXPECT_FALSE(WriteLogFile(QString::fromStdString(blocked), "x\n").empty());
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

// "Abrir registro em janela": a resizable window with the same entries that follows the new
// ones of a job; closing it during the job leaves the job and the window's own list alone.
TEST_F(LogOnDaemon, TheLogWindowFollowsTheJobAndClosesAlone) {
    ASSERT_TRUE(ChooseFromLogMenu(*Run.Window->DebugListBox, "ActAbrirRegistro"));
    TLogWindow* window = Run.Window->LogWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Registro - MORVA FTP");
    EXPECT_NE(window->minimumSize(), window->maximumSize()) << "not resizable";
    EXPECT_EQ(Lines(*window->List), Lines(*Run.Window->DebugListBox));
    EXPECT_EQ(Run.Window->size(), QSize(792, 321));
    EXPECT_EQ(Run.Window->minimumSize(), Run.Window->maximumSize());
    // Chosen again, it is the same window.
    ASSERT_TRUE(ChooseFromLogMenu(*Run.Window->DebugListBox, "ActAbrirRegistro"));
    EXPECT_EQ(Run.Window->LogWindow(), window);
    // Its own menu offers the rest.
    std::vector<std::string> offered;
    ChooseFromLogMenu(*window->List, "none", [&](QMenu& AMenu) {
        for (const QAction* action : AMenu.actions())
            if (!action->isSeparator()) offered.push_back(action->objectName().toStdString());
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"ActCopiar", "ActCopiarTudo", "ActSalvarRegistro", "ActConfigurar"}));

    // During an upload the new entries come to it as to the window's list.
    TLocalFile large("grande.bin", Payload(24 * 1024 * 1024, 4));
    std::vector<std::string> during;
    std::vector<std::string> main;
    WhenTheBarMoves(Run, [&] {
        Run.SettleDisplay();
        during = Lines(*window->List);
        main = Lines(*Run.Window->DebugListBox);
        ScreenshotWith(*window, nullptr, "log-window-during-a-job");
        window->close();
    });
    Run.Upload(large.Path());
    EXPECT_EQ(during, main);
    EXPECT_NE(std::find(during.begin(), during.end(), "->> STOR grande.bin"), during.end());
    EXPECT_EQ(Run.Window->LogWindow(), nullptr);
    EXPECT_EQ(Run.Boxes, (std::vector<std::string>{SuccessBox, SuccessBox}));
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/grande.bin") == Payload(24 * 1024 * 1024, 4));
    EXPECT_EQ(Run.LogCount("Transfer complete"), 2);
}

// The window's menu opens the settings too; the banner's tooltip says how to get there.
TEST_F(LogOnDaemon, TheSettingsAreReachedFromTheMenuAndTheBannerSaysHow) {
    TDialogDriver driver;
    driver.When("SettingsDialog", [](QDialog& ADialog) { ADialog.reject(); });
    ASSERT_TRUE(ChooseFromLogMenu(*Run.Window->DebugListBox, "ActConfigurar"));
    EXPECT_EQ(driver.Answered, 1);

    // The tooltip of the banner, wherever the pointer rests on it: its picture and its caption.
    const std::string tip = "Clique com o botão direito para configurar o servidor (ou Ctrl+,).";
    for (QWidget* part : std::initializer_list<QWidget*>{Run.Window->Image1, Run.Window->Label2}) {
        SCOPED_TRACE(part->objectName().toStdString());
        QToolTip::hideText();
        const QPoint at = part->rect().center();
        QHelpEvent help(QEvent::ToolTip, at, part->mapToGlobal(at));
        QApplication::sendEvent(part, &help);
        EXPECT_TRUE(QToolTip::isVisible());
        EXPECT_EQ(QToolTip::text().toStdString(), tip);
    }
    QWidget* label = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QTipLabel") && widget->isVisible()) label = widget;
    ASSERT_NE(label, nullptr);
    ScreenshotWith(*Run.Window, label, "banner-tooltip");
    QToolTip::hideText();
}

}  // namespace
}  // namespace morva::test
