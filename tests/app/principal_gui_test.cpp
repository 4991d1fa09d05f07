// The window on its own: its controls with their names, places, captions and settings (and
// captions that fit), the settings of its components, the transfer display's handlers with
// a test clock, the status texts, and configuration errors shown before any connection.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>

#include <limits>
#include <string>
#include <vector>

#include "app/paint_throttle.h"
#include "app/status_bar.h"
#include "app/window_fixture.h"
#include "common/errors.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"

namespace morva::test {
namespace {

// A label is tried first, then any button; QAbstractButton covers push buttons and check boxes
// alike. Other widgets give a null string, which NeededWidth measures as zero text.
QString Caption(QWidget* AControl) {
    if (auto* label = qobject_cast<QLabel*>(AControl)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(AControl)) return button->text();
    return {};
}

// The width a control needs to show its whole caption.
int NeededWidth(QWidget* AControl) {
    // The metrics come from the control's own font, so a control with a larger or bolder font is
    // measured as it is drawn.
    const QFontMetrics metrics(AControl->font());
    const int text = metrics.horizontalAdvance(Caption(AControl));
    if (auto* check = qobject_cast<QCheckBox*>(AControl)) {
        QStyleOptionButton option;
        // The style may size the indicator by the widget's state and screen, so the option is
        // filled from the check box before it is asked.
        option.initFrom(check);
        const QStyle* style = check->style();
        return text + style->pixelMetric(QStyle::PM_IndicatorWidth, &option, check) +
               style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, check);
    }
    // The nominal icon size is counted whether or not an icon is set, plus a fixed allowance of 16
    // pixels.
    if (auto* button = qobject_cast<QPushButton*>(AControl)) return text + button->iconSize().width() + 16;
    return text;
}

TEST(Window, ControlsSitWhereTheyBelongWithCaptionsThatFit) {
    // Declared before the run so that it outlives it: locals are destroyed in reverse order, so
    // the window is gone before the environment is restored.
    TEnvironmentOverride environment({});
    TWindowRun run;
    TFrmPrincipal& window = *run.Window;
    EXPECT_EQ(window.objectName(), "FrmPrincipal");
    EXPECT_EQ(window.windowTitle().toStdString(), "MORVA - FTP Cliente");
    EXPECT_EQ(window.size(), QSize(792, 321));
    // Qt has no single flag for a fixed size; a window cannot be resized when its minimum and
    // maximum sizes are equal.
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "resizable";
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);

    struct Control {
        QWidget* Widget;
        const char* Name;
        // Relative to the parent widget, as QWidget::geometry gives it. UploadButton is a child of
        // CommandPanel, which starts at y 67, so its y of 5 is 72 in the window.
        QRect Geometry;
        const char* Caption;  // none: no caption
    };
    // The full-width strips must stack without gaps: the button panels end at 67 and 111, the
    // splitter runs from 157 to 160, the list from 160 to 302 and the status bar from 302 to 321,
    // the window's height. Moving one means moving those below it.
    const std::vector<Control> controls = {
        {window.PnlBotoes, "PnlBotoes", {0, 0, 792, 67}, nullptr},
        {window.Image1, "Image1", {1, 2, 816, 63}, nullptr},
        {window.Label2, "Label2", {16, 22, 547, 23}, "Transmissão de arquivos : Cliente  => SOLVARINE"},
        {window.CommandPanel, "CommandPanel", {0, 67, 792, 44}, nullptr},
        {window.UploadButton, "UploadButton", {141, 5, 115, 33}, "Enviar Arquivo"},
        {window.AbortButton, "AbortButton", {537, 5, 115, 33}, "Abortar"},
        {window.ChkBxConexaoPassiva, "ChkBxConexaoPassiva", {7, 114, 103, 17}, "Conexão Passiva"},
        {window.ChkBxProxy, "ChkBxProxy", {133, 113, 82, 17}, "Utiliza Proxy"},
        {window.Label1, "Label1", {235, 115, 83, 13}, "Servidor de Proxy"},
        {window.EdtServProxy, "EdtServProxy", {323, 112, 121, 19}, nullptr},
        {window.Label3, "Label3", {455, 115, 25, 13}, "Prota"},
        {window.EdtPorta, "EdtPorta", {489, 112, 76, 19}, nullptr},
        {window.Label4, "Label4", {235, 139, 36, 13}, "Usuario"},
        {window.EdtUserName, "EdtUserName", {323, 136, 121, 19}, nullptr},
        {window.Label5, "Label5", {455, 139, 31, 13}, "Senha"},
        {window.EdtSenha, "EdtSenha", {489, 136, 76, 19}, nullptr},
        {window.Splitter1, "Splitter1", {0, 157, 792, 3}, nullptr},
        {window.DebugListBox, "DebugListBox", {0, 160, 792, 142}, nullptr},
        {window.StatusBar1, "StatusBar1", {0, 302, 792, 19}, nullptr},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Widget->objectName().toStdString(), c.Name);
        EXPECT_EQ(c.Widget->geometry(), c.Geometry);
        // Rows without a caption stop here, since the remaining checks only concern text.
        if (!c.Caption) continue;
        EXPECT_EQ(Caption(c.Widget), QString::fromUtf8(c.Caption));
        EXPECT_LE(NeededWidth(c.Widget), c.Widget->width()) << "caption clipped";
        EXPECT_LE(QFontMetrics(c.Widget->font()).height(), c.Widget->height()) << "caption clipped";
    }
    EXPECT_EQ(window.UploadButton->parentWidget(), window.CommandPanel);
    EXPECT_EQ(window.UploadButton->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.AbortButton->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(window.UploadButton->icon().isNull());
    EXPECT_FALSE(window.AbortButton->icon().isNull());
    EXPECT_FALSE(window.AbortButton->isVisible());
    EXPECT_FALSE(window.ChkBxConexaoPassiva->isChecked());
    EXPECT_FALSE(window.ChkBxProxy->isChecked());
    for (QLineEdit* edit : {window.EdtServProxy, window.EdtPorta, window.EdtUserName, window.EdtSenha}) {
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_FALSE(edit->hasFrame());
    }
    EXPECT_EQ(window.EdtSenha->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.Splitter1->cursor().shape(), Qt::SizeVerCursor);
    // The progress bar lives in the status bar, over the panel that never shows text.
    EXPECT_EQ(window.ProgressBar1->parentWidget(), window.StatusBar1);
    // The position is inside the status bar. The bar covers x 1 to 198, and must stay clear of
    // panel 1, where the status text goes.
    EXPECT_EQ(window.ProgressBar1->geometry(), QRect(1, 2, 198, 17));
    EXPECT_FALSE(window.ProgressBar1->geometry().intersects(window.StatusBar1->PanelRect(1)));
    EXPECT_EQ(window.DebugListBox->count(), 0);
}

// Status reports come in bursts (a file of a queue gives several): each text is the panel's
// at once, the first is shown at once, and the burst's last is shown at the interval's end.
TEST(Window, AStatusBurstIsShownOnceAtItsEnd) {
    TEnvironmentOverride environment({});
    TWindowRun run;
    TStatusBar& bar = *run.Window->StatusBar1;
    QLabel* panel = nullptr;
    // The panel's label is recognised by its place alone, so it must fill PanelRect(1) exactly. If
    // none does, the assertion below ends the test before the pointer is used.
    for (QLabel* label : bar.findChildren<QLabel*>())
        if (label->geometry() == bar.PanelRect(1)) panel = label;
    ASSERT_NE(panel, nullptr);
    // Started before the first text, so the measured time is never shorter than the burst itself.
    QElapsedTimer clock;
    clock.start();
    bar.SetPanelText(1, "Starting FTP transfer");
    bar.SetPanelText(1, "Transfer complete");
    bar.SetPanelText(1, "Transferencia completada.");
    // True when all three texts were set within one paint interval. On a slow machine the interval
    // may run out midway and a later text may rightly be on screen, so the check for the first
    // text is made only when this holds.
    const bool burstOver = clock.elapsed() < PaintIntervalMs;
    // PanelText gives the text last set, even while the label still shows an older one.
    EXPECT_EQ(bar.PanelText(1), "Transferencia completada.");
    if (burstOver) {
        EXPECT_EQ(panel->text(), "Starting FTP transfer");
    }
    while (clock.elapsed() < 4 * PaintIntervalMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The loop above runs the event queue for several intervals; without it a delayed repaint
    // would have no chance to happen.
    EXPECT_EQ(panel->text(), "Transferencia completada.");
}

// A burst of log entries (a queue of small files gives thousands) is laid out at the paint
// interval's end: each entry and its selection are there at once, and the list then shows
// the last entry.
TEST(Window, ALogBurstEndsOnItsLastEntry) {
    TEnvironmentOverride environment({});
    TWindowRun run;
    QListWidget& list = *run.Window->DebugListBox;
    for (int i = 0; i < 500; ++i) {
        run.Window->IdFTPMorvaStatus(nullptr, hsStatusText, "entry " + std::to_string(i));
        // An assertion rather than an expectation, so that a wrong count stops the loop instead of
        // being reported up to 500 times.
        ASSERT_EQ(list.count(), i + 1);
        ASSERT_EQ(list.currentRow(), i);
    }
    // Layout is put off to the interval's end, so scroll range and item positions mean nothing
    // before this.
    run.SettleDisplay();
    // Shows that the entries overflow the list. Without it the next check would also pass as 0
    // equal to 0 on a list that never scrolled.
    EXPECT_GT(list.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(list.verticalScrollBar()->value(), list.verticalScrollBar()->maximum());
    const QRect last = list.visualItemRect(list.item(499));
    EXPECT_FALSE(last.isEmpty());
    // The whole rectangle must lie in the viewport, so a last line cut at the edge fails.
    EXPECT_TRUE(list.viewport()->rect().contains(last));
}

TEST(Window, ComponentsCarryTheWindowsSettings) {
    TEnvironmentOverride environment({});
    TWindowRun run;
    TFrmPrincipal& window = *run.Window;
    EXPECT_EQ(window.IdFTPMorva->RecvBufferSize(), 8192);
    EXPECT_EQ(window.IdFTPMorva->SendBufferSize(), 4096);
    EXPECT_EQ(window.IdFTPMorva->MaxLineAction(), maException);
    EXPECT_EQ(window.IdFTPMorva->ReadTimeout(), 0);
    EXPECT_EQ(window.IdFTPMorva->ProxySettings().ProxyType(), fpcmNone);
    EXPECT_EQ(window.IdFTPMorva->ProxySettings().Port(), 0);
    EXPECT_FALSE(window.IdFTPMorva->Passive());
    EXPECT_EQ(window.IdFTPMorva->TransferType(), ftBinary);
    // This link is what lets the log component see the client's traffic.
    EXPECT_EQ(window.IdFTPMorva->Intercept(), window.IdLogEvent1);
    EXPECT_TRUE(window.IdLogEvent1->Active());
    EXPECT_FALSE(window.IdLogEvent1->LogTime());
    EXPECT_FALSE(window.IdLogEvent1->ReplaceCRLF());
    EXPECT_EQ(window.IdAntiFreeze1->IdleTimeOut(), 50);
    EXPECT_FALSE(window.IdAntiFreeze1->OnlyWhenIdle());
    EXPECT_TRUE(window.IdAntiFreeze1->Active());
    EXPECT_TRUE(window.IdAntiFreeze1->ApplicationHasPriority());
    // The current pump is shared state outside the window, so this checks that the window's own
    // component is the one registered.
    EXPECT_EQ(CurrentPump(), window.IdAntiFreeze1);
    EXPECT_EQ(window.UploadOpenDialog1.Title, "Selecione arquivo para envio");
    EXPECT_EQ(window.UploadOpenDialog1.Filter, "All files(*.*)|*.*");
    EXPECT_EQ(run.Application.Title(), "MORVA FTP");
}

// The progress handlers driven as the data connection drives them, with a test clock.
class TransferDisplay : public ::testing::Test {
protected:
    // The handlers take the time from this function, so a test moves time by changing Now and
    // never sleeps.
    void SetUp() override { Run.Window->Clock = [this] { return Now; }; }
    QString Panel() const { return Run.Window->StatusBar1->PanelText(1); }

    // Must stay above Run: members are destroyed in reverse order, so the window goes before the
    // environment is restored.
    TEnvironmentOverride Environment{{}};
    TWindowRun Run;
    // In milliseconds. The start value is arbitrary, as the handlers' results depend on
    // differences.
    std::int64_t Now = 100000;
};

TEST_F(TransferDisplay, BeginWorkEnd) {
    TFrmPrincipal& window = *Run.Window;
    const std::int64_t size = 5 * 1024 * 1024;
    window.IdFTPMorvaWorkBegin(nullptr, wmWrite, size);
    EXPECT_TRUE(window.AbortButton->isVisible());
    EXPECT_EQ(window.ProgressBar1->maximum(), size);

    // Now has not moved since WorkBegin, so the elapsed time is 0. The speed must come out as 0.00
    // instead of a division by zero, and no remaining time is given.
    window.IdFTPMorvaWork(nullptr, wmWrite, 4096);  // within the first millisecond
    EXPECT_EQ(Panel().toStdString(), "Uploade speed 0.00 KB/s; ");
    EXPECT_EQ(window.ProgressBar1->value(), 4096);

    // Half of 5 MiB is 2560 KB; over 10 s that is 256 KB/s, and the other 2560 KB at that speed
    // take 10 s more.
    Now += 10000;
    window.IdFTPMorvaWork(nullptr, wmWrite, size / 2);
    EXPECT_EQ(Panel().toStdString(), "Uploade speed 256.00 KB/s; Tempo restante  0: 0:10");
    EXPECT_EQ(window.ProgressBar1->value(), size / 2);
    EXPECT_EQ(window.TransferRate(), 256);

    // Events closer together than a screen refresh do not redraw.
    Now += 5;
    window.IdFTPMorvaWork(nullptr, wmWrite, size / 2 + 4096);
    // The 4096 bytes reported 5 ms later are not drawn, so the bar keeps its earlier value.
    EXPECT_EQ(window.ProgressBar1->value(), size / 2);

    window.IdFTPMorvaWorkEnd(nullptr, wmWrite);
    EXPECT_FALSE(window.AbortButton->isVisible());
    // The closing text is set although only 5 ms have passed since the last drawn event: the end
    // of a transfer is not held back as progress is.
    EXPECT_EQ(Panel().toStdString(), "Transferencia completada.");
    EXPECT_EQ(window.ProgressBar1->value(), 0);
    EXPECT_EQ(window.TransferRate(), 0);
}

// Over 2 GiB the bar's range stays valid and the end of the file fills it.
TEST_F(TransferDisplay, FilesOverTwoGigabytes) {
    TFrmPrincipal& window = *Run.Window;
    // Both sizes exceed the int range of QProgressBar (2147483647), so bytes must be scaled down.
    // 3 GiB halved is 1610612736, which fits and is still above the lower limit checked below.
    for (std::int64_t size : {3LL << 30, 5LL << 40}) {
        SCOPED_TRACE(size);
        window.IdFTPMorvaWorkBegin(nullptr, wmWrite, size);
        EXPECT_GT(window.ProgressBar1->maximum(), std::numeric_limits<int>::max() / 2);
        // A full second between events keeps the redraw limit from skipping the one under test.
        Now += 1000;
        window.IdFTPMorvaWork(nullptr, wmWrite, size / 2);
        // Scaling down with integers may round, hence the tolerance of 1; the end of the file
        // below allows none.
        EXPECT_NEAR(window.ProgressBar1->value(), window.ProgressBar1->maximum() / 2, 1);
        Now += 1000;
        window.IdFTPMorvaWork(nullptr, wmWrite, size);
        EXPECT_EQ(window.ProgressBar1->value(), window.ProgressBar1->maximum());
        window.IdFTPMorvaWorkEnd(nullptr, wmWrite);
    }
}

TEST_F(TransferDisplay, EmptyFileLeavesTheBarEmpty) {
    TFrmPrincipal& window = *Run.Window;
    window.IdFTPMorvaWorkBegin(nullptr, wmWrite, 0);
    // Zero of zero bytes: the size must serve neither as a divisor nor as the bar's range.
    window.IdFTPMorvaWork(nullptr, wmWrite, 0);
    EXPECT_EQ(window.ProgressBar1->value(), 0);
    EXPECT_GT(window.ProgressBar1->maximum(), 0) << "a range of 0 shows a busy bar";
}

TEST_F(TransferDisplay, StatusAndDisconnectTexts) {
    TFrmPrincipal& window = *Run.Window;
    window.IdFTPMorvaStatus(nullptr, hsStatusText, "Connection established");
    EXPECT_EQ(Panel().toStdString(), "Connection established");
    // Text containing ">>" must be logged whole, as one entry, like any other status.
    window.IdFTPMorvaStatus(nullptr, hsStatusText, "odd >> status");
    EXPECT_EQ(Run.LogEntries(), (std::vector<std::string>{"Connection established", "odd >> status"}));
    EXPECT_EQ(window.DebugListBox->currentRow(), 1);
    window.IdFTPMorvaDisconnected(nullptr);
    EXPECT_EQ(Panel().toStdString(), "Disconectado.");
    // Panel 0 lies under the progress bar, so status texts must not go there.
    EXPECT_TRUE(window.StatusBar1->PanelText(0).isEmpty());
}

// A configuration value that cannot be used: a clear box, no connection, no dialog, and the
// window stays. (A missing server or account opens the settings dialog instead.)
TEST(WindowConfiguration, ErrorsAreShownBeforeAnyConnection) {
    // Only the port is unusable; host, user and password are filled in so that nothing else can
    // stop the upload first. The password is a distinctive string that can be searched for in the
    // box.
    TEnvironmentOverride environment({{"MORVA_FTP_CONFIG", "/nonexistent/morva-ftp.conf"},
                                      {"MORVA_FTP_HOST", "h"},
                                      {"MORVA_FTP_USER", "u"},
                                      {"MORVA_FTP_PASSWORD", "pw-never-shown"},
                                      {"MORVA_FTP_PORT", "0"},
                                      {"MORVA_FTP_PROXY_TYPE", std::nullopt}});
    TWindowRun run;
    run.Upload("/etc/hostname");
    // An assertion, because front() on an empty vector below would be undefined.
    ASSERT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(run.Icons.front(), mbError);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(run.Boxes.front().rfind("MORVA FTP: Valor inválido na variável de ambiente MORVA_FTP_PORT", 0), 0u)
        << run.Boxes.front();
    EXPECT_EQ(run.Boxes.front().find("pw-never-shown"), std::string::npos);
    EXPECT_TRUE(run.DialogTitles.empty());
    EXPECT_TRUE(run.LogEntries().empty()) << "a connection was attempted";
    // Unlike a connection that fails, which ends the application, a configuration error leaves it
    // running.
    EXPECT_FALSE(run.Application.Terminated());
}

// No error reaches Qt: at the top level it goes to the error box; raised by a handler that
// runs inside a pump, it comes out of that pump into the network call that pumped.
TEST(QtApplication, HandlerErrorsAreShownOrCarried) {
    TEnvironmentOverride environment({});
    TWindowRun run;
    // No pump is running here, so the error has no caller to return to and is shown.
    run.Application.HandleEvent([] { throw EIdException("at the top"); });
    EXPECT_EQ(run.Boxes, std::vector<std::string>{"MORVA FTP: at the top"});
    EXPECT_EQ(run.Icons.back(), mbError);

    // The zero timer fires only once events are processed, which puts this handler inside the
    // ProcessMessages call below. HandleEvent must hold the error until Qt's event loop has been
    // left, as exceptions may not pass through it.
    QTimer::singleShot(0, run.Window.get(), [&] { run.Application.HandleEvent([] { throw EIdException("inside"); }); });
    try {
        run.Application.ProcessMessages();
        ADD_FAILURE() << "the handler's error was lost";
    } catch (const EIdException& error) {
        EXPECT_STREQ(error.what(), "inside");
    }
    // Still the one box from the first part: an error carried to the caller is not shown as well.
    EXPECT_EQ(run.Boxes.size(), 1u);
    // The carried error is handed over once; a later pump must not throw it again.
    EXPECT_NO_THROW(run.Application.ProcessMessages());
}

}  // namespace
}  // namespace morva::test
