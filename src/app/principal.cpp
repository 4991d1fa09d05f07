#include "app/principal.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QShortcut>
#include <QSplitter>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTime>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <utility>
#include <vector>

#include "app/artwork.h"
#include "app/certificate_dialog.h"
#include "app/host_key_dialog.h"
#include "sftp/sftp_client.h"
#include "app/configuration_writer.h"
#include "app/desktop_notification.h"
#include "app/keyring.h"
#include "app/paint_throttle.h"
#include "app/protocol_log.h"
#include "app/remote_files.h"
#include "transfer/ftp_session.h"
#include "transfer/publish_texts.h"
#include "app/qt_application.h"
#include "app/qt_text.h"
#include "app/settings_dialog.h"
#include "common/flag_scope.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "net/socket/socks.h"
#include "platform/clock.h"

namespace morva {

namespace {

const char* const AppTitle = "MORVA FTP";
// The transfer display is refreshed at most this often (about 30 times a second).
constexpr std::int64_t DisplayIntervalMs = 33;
// Two pixels more than the window font's 11; an entry is drawn inside this height, so a larger
// font needs a larger value.
constexpr int LogItemHeight = 13;

// Runs a window handler for Qt: nothing escapes into Qt.
// A text of several lines as the log list's entries, one per line.
std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = AText.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(AText.substr(start, end - start));
    lines.push_back(AText.substr(start));
    return lines;
}

// Runs a window handler for Qt: nothing escapes into Qt.
void Handle(const std::function<void()>& AHandler) {
    // Qt does not support exceptions thrown through its event dispatch, so handlers that may throw
    // are wrapped in this function before Qt calls them.
    if (TQtApplication* application = QtApplication()) {
        application->HandleEvent(AHandler);
        return;
    }
    try {
        AHandler();
    } catch (...) {
        // without an application object there is nowhere to show it
    }
}

// The integer in a text, as the platform's conversion does it: decimal, nothing else.
int StrToInt(const QString& AText) {
    // "8080" gives 8080, while an empty text, "80a" or "0x50" throws. ConnectToServer converts the
    // proxy's port with it, so a wrong port there ends like a failed connection.
    bool ok = false;
    const int value = AText.toInt(&ok, 10);
    if (!ok) throw EConvertError("'" + StdText(AText) + "' is not a valid integer value");
    return value;
}

QFont WindowFont() {
    QFont font;
    font.setFamilies({"Liberation Sans", "Arial", "DejaVu Sans"});
    // Sizes are in pixels, not points, because the controls are placed by pixels: the texts then
    // keep to their places whatever the screen's resolution.
    font.setPixelSize(11);
    return font;
}

// The row of proxy settings has captions sized to the pixel: a size smaller there keeps
// every caption whole.
QFont OptionRowFont() {
    QFont font = WindowFont();
    font.setPixelSize(10);
    return font;
}

QFont BannerFont() {
    QFont font;
    font.setFamilies({"DejaVu Sans", "Verdana"});
    font.setPixelSize(19);
    font.setBold(true);
    return font;
}

// The local files among dragged URLs.
QStringList LocalFiles(const QMimeData* AData) {
    QStringList files;
    if (!AData || !AData->hasUrls()) return files;
    for (const QUrl& url : AData->urls())
        // The path's bytes as the URL encodes them: toLocalFile would lose those of a name
        // that is not UTF-8.
        if (url.isLocalFile())
            files << PathText(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString());
    return files;
}

// Gives the control back with its own type, so that creating, naming and placing it fit in one
// expression. The position is relative to the parent the control was made with.
template <class T>
T* Place(T* AControl, const char* AName, int ALeft, int ATop, int AWidth, int AHeight) {
    AControl->setObjectName(AName);
    AControl->setGeometry(ALeft, ATop, AWidth, AHeight);
    return AControl;
}

}  // namespace

// --- TFrmPrincipal ---

TFrmPrincipal::TFrmPrincipal(QWidget* AParent)
    : QWidget(AParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      Clock(&MonotonicMs),
      Environment(ProcessEnvironment()) {
    setObjectName("FrmPrincipal");
    setWindowTitle("MORVA - FTP Cliente");
    // The controls stand at fixed pixels for this size: the status bar starts at 302 and is 19
    // high, which ends at 321. A change here means moving them too.
    setFixedSize(792, 321);
    setFont(WindowFont());
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    // The order matters: the callbacks set in CreateComponents use the controls, and FormCreate
    // joins pieces that the two steps before it have made.
    CreateControls();
    CreateComponents();
    FormCreate();
    // Files dropped anywhere on the window are uploaded, also over the edits.
    setAcceptDrops(true);
    // A line edit takes drops for itself by default; with that off, the drop goes on to the
    // window. This must follow CreateControls, since findChildren sees only the edits that exist.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->setAcceptDrops(false);
}

TFrmPrincipal::~TFrmPrincipal() = default;

void TFrmPrincipal::CreateControls() {
    PnlBotoes = Place(new QFrame(this), "PnlBotoes", 0, 0, 792, 67);
    PnlBotoes->setAutoFillBackground(true);
    QPalette caption = PnlBotoes->palette();
    caption.setColor(QPalette::Window, QColor(10, 36, 106));
    PnlBotoes->setPalette(caption);

    Image1 = Place(new QLabel(PnlBotoes), "Image1", 1, 2, 816, 63);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(BannerPixmap(816, 63));

    Label2 = Place(new QLabel(PnlBotoes), "Label2", 16, 22, 547, 23);
    Label2->setTextFormat(Qt::PlainText);
    Label2->setText(QString::fromUtf8("Transmissão de arquivos : Cliente  => SOLVARINE"));
    Label2->setFont(BannerFont());
    Label2->setStyleSheet("color: white; background: transparent");

    CommandPanel = Place(new QFrame(this), "CommandPanel", 0, 67, 792, 44);
    CommandPanel->setFrameStyle(QFrame::Box | QFrame::Sunken);  // lowered outside, raised inside

    auto makeButton = [this](const char* AName, const char* ACaption, int ALeft, const QPixmap& AGlyph) {
        auto* button = Place(new QPushButton(QString::fromUtf8(ACaption), CommandPanel), AName, ALeft, 5, 115, 33);
        button->setCursor(Qt::PointingHandCursor);
        button->setIcon(QIcon(AGlyph));
        button->setIconSize(AGlyph.size());
        button->setAutoDefault(false);
        return button;
    };
    UploadButton = makeButton("UploadButton", "Enviar Arquivo", 141, UploadGlyph());
    AbortButton = makeButton("AbortButton", "Abortar", 537, AbortGlyph());
    AbortButton->setVisible(false);
    connect(UploadButton, &QPushButton::clicked, this, [this] {
        Handle([this] { UploadButtonClick(); });
        // Files dropped while the chosen one was sent.
        Handle([this] { UploadQueue(); });
    });
    connect(AbortButton, &QPushButton::clicked, this, [this] { Handle([this] { AbortButtonClick(); }); });

    ChkBxConexaoPassiva = Place(new QCheckBox(QString::fromUtf8("Conexão Passiva"), this), "ChkBxConexaoPassiva", 7, 114, 103, 17);
    ChkBxProxy = Place(new QCheckBox("Utiliza Proxy", this), "ChkBxProxy", 133, 113, 82, 17);

    auto makeLabel = [this](const char* AName, const char* ACaption, int ALeft, int ATop, int AWidth) {
        auto* label = Place(new QLabel(QString::fromUtf8(ACaption), this), AName, ALeft, ATop, AWidth, 13);
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    auto makeEdit = [this](const char* AName, int ALeft, int ATop, int AWidth) {
        auto* edit = Place(new QLineEdit(this), AName, ALeft, ATop, AWidth, 19);
        edit->setFrame(false);
        return edit;
    };
    Label1 = makeLabel("Label1", "Servidor de Proxy", 235, 115, 83);
    EdtServProxy = makeEdit("EdtServProxy", 323, 112, 121);
    Label3 = makeLabel("Label3", "Prota", 455, 115, 25);  // "Prota": the caption as it has always read
    EdtPorta = makeEdit("EdtPorta", 489, 112, 76);
    Label4 = makeLabel("Label4", "Usuario", 235, 139, 36);
    EdtUserName = makeEdit("EdtUserName", 323, 136, 121);
    Label5 = makeLabel("Label5", "Senha", 455, 139, 31);
    EdtSenha = makeEdit("EdtSenha", 489, 136, 76);
    EdtSenha->setEchoMode(QLineEdit::Password);
    EdtSenha->setStyleSheet("lineedit-password-character: 42");  // "*"
    for (QWidget* control : std::initializer_list<QWidget*>{ChkBxConexaoPassiva, ChkBxProxy, Label1, EdtServProxy, Label3,
                                                            EdtPorta, Label4, EdtUserName, Label5, EdtSenha})
        control->setFont(OptionRowFont());

    ProgressBar1 = Place(new QProgressBar(this), "ProgressBar1", 584, 112, 199, 17);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    // The bar paints itself at once on each new value; a queue of small files moves it
    // several times per file.
    connect(ProgressBar1, &QProgressBar::valueChanged, this, [this] { PaintAtMostEveryInterval(ProgressBar1); });

    DebugListBox = Place(new TLogListBox(this), "DebugListBox", 0, 160, 792, 142);
    SetOwnerDrawn(
        DebugListBox,
        [this](QPainter& ACanvas, int AIndex, const QRect& ARect, bool ASelected) {
            DebugListBoxDrawItem(ACanvas, AIndex, ARect, ASelected);
        },
        LogItemHeight);

    Splitter1 = Place(new TSplitter(this, DebugListBox, 30), "Splitter1", 0, 157, 792, 3);

    StatusBar1 = Place(new TStatusBar(this, {200, 50}), "StatusBar1", 0, 302, 792, 19);

    DebugListBox->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(DebugListBox, &QWidget::customContextMenuRequested, this, [this](const QPoint& APosition) {
        Handle([this, APosition] { ShowLogMenu(DebugListBox, APosition); });
    });

    // The server's settings: the banner's context menu and Ctrl+,.
    PnlBotoes->setToolTip(QString::fromUtf8("Clique com o botão direito para configurar o servidor (ou Ctrl+,)."));
    PnlBotoes->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(PnlBotoes, &QWidget::customContextMenuRequested, this, [this](const QPoint& APosition) {
        QMenu menu(this);
        QAction* settings = menu.addAction(QString::fromUtf8("Configurar servidor…"));
        settings->setObjectName("ActConfigurar");
        settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        QAction* files = menu.addAction(QString::fromUtf8("Arquivos no servidor…"));
        files->setObjectName("ActArquivos");
        files->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
        QAction* chosen = menu.exec(PnlBotoes->mapToGlobal(APosition));
        if (chosen == settings) Handle([this] { ShowSettings(); });
        if (chosen == files) Handle([this] { ShowRemoteFiles(); });
    });
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    connect(shortcut, &QShortcut::activated, this, [this] { Handle([this] { ShowSettings(); }); });
    auto* filesShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    connect(filesShortcut, &QShortcut::activated, this, [this] { Handle([this] { ShowRemoteFiles(); }); });
}

void TFrmPrincipal::CreateComponents() {
    FComponents = std::make_unique<TComponent>(nullptr);

    IdFTPMorva = TComponent::Create<TIdFTP>(FComponents.get());
    IdFTPMorva->SetName("IdFTPMorva");
    IdFTPMorva->SetRecvBufferSize(8192);
    IdFTPMorva->SetSendBufferSize(4096);
    IdFTPMorva->SetMaxLineAction(maException);
    IdFTPMorva->SetReadTimeout(0);
    IdFTPMorva->ProxySettings().SetProxyType(fpcmNone);
    IdFTPMorva->ProxySettings().SetPort(0);
    IdFTPMorva->SetPassive(false);
    IdFTPMorva->OnStatus = [this](TComponent* ASender, TIdStatus AStatus, const std::string& AText) {
        IdFTPMorvaStatus(ASender, AStatus, AText);
    };
    IdFTPMorva->OnDisconnected = [this](TComponent* ASender) { IdFTPMorvaDisconnected(ASender); };
    IdFTPMorva->OnWorkBegin = [this](TComponent* ASender, TWorkMode AMode, std::int64_t AMax) {
        IdFTPMorvaWorkBegin(ASender, AMode, AMax);
    };
    IdFTPMorva->OnWork = [this](TComponent* ASender, TWorkMode AMode, std::int64_t ACount) {
        IdFTPMorvaWork(ASender, AMode, ACount);
    };
    IdFTPMorva->OnWorkEnd = [this](TComponent* ASender, TWorkMode AMode) { IdFTPMorvaWorkEnd(ASender, AMode); };

    IdLogEvent1 = TComponent::Create<TIdLogEvent>(FComponents.get());
    IdLogEvent1->SetName("IdLogEvent1");
    IdLogEvent1->SetLogTime(false);
    IdLogEvent1->SetReplaceCRLF(false);
    IdLogEvent1->SetActive(true);
    IdLogEvent1->OnReceived = [this](TComponent* ASender, const std::string& AText, const std::string& AData) {
        IdLogEvent1Received(ASender, AText, AData);
    };
    IdLogEvent1->OnSent = [this](TComponent* ASender, const std::string& AText, const std::string& AData) {
        IdLogEvent1Sent(ASender, AText, AData);
    };

    IdAntiFreeze1 = TComponent::Create<TIdAntiFreeze>(FComponents.get());
    IdAntiFreeze1->SetName("IdAntiFreeze1");
    IdAntiFreeze1->SetIdleTimeOut(50);
    IdAntiFreeze1->SetOnlyWhenIdle(false);

    UploadOpenDialog1.Title = "Selecione arquivo para envio";
    UploadOpenDialog1.Filter = "All files(*.*)|*.*";

    auto session = std::make_unique<TConfiguredSession>(
        std::make_unique<TFtpSession>(*IdFTPMorva), [this](TSessionLogKind, const std::string& AText) { SftpStatus(AText); });
    FSession = session.get();
    FTransfer = std::make_unique<TUploader>(std::move(session));
    {
        // An SFTP session's work shows as the FTP component's does, after the uploader took it.
        TRemoteSession& remote = FTransfer->Session();
        remote.OnWorkBegin = [this, taken = remote.OnWorkBegin](TRemoteSession* ASender) {
            if (taken) taken(ASender);
            if (const TSftpSession* sftp = SftpSession()) IdFTPMorvaWorkBegin(nullptr, wmWrite, sftp->WorkCountMax());
        };
        remote.OnWork = [this, taken = remote.OnWork](TRemoteSession* ASender, bool ASending, std::int64_t ACount) {
            if (SftpSession()) IdFTPMorvaWork(nullptr, ASending ? wmWrite : wmRead, ACount);
            if (taken) taken(ASender, ASending, ACount);
        };
        remote.OnWorkEnd = [this, taken = remote.OnWorkEnd](TRemoteSession* ASender) {
            if (taken) taken(ASender);
            if (SftpSession()) IdFTPMorvaWorkEnd(nullptr, wmWrite);
        };
    }
    FTransfer->OnPhase = [this](TUploader*, TTransferPhase APhase) { TransferPhaseChanged(APhase); };
    FTransfer->OnConnectNeeded = [this](TUploader*) { ConnectToServer(); };

    FRunner = std::make_unique<TJobRunner>(*FTransfer);
    FRunner->OnSettings = [this](TJobRunner*) { return JobSettings(); };
    FRunner->OnConfirmDeletions = [this](TJobRunner*, const TPublishPlan& APlan) {
        // The watch's own jobs: the answer at its first publish holds.
        if (FWatchJob) return FWatchDelete;
        TQtApplication* qt = QtApplication();
        const bool yes = qt && qt->Question(PublishDeleteQuestion(APlan), AppTitle);
        if (FWatcher && !yes) FWatchDelete = false;
        return yes;
    };
    FRunner->OnTrustQuestion = [this](TJobRunner*, const TTrustQuestion& ACertificate) {
        return CertificateDecision(ACertificate);
    };
    FRunner->OnHostKeyQuestion = [this](TJobRunner*, const THostKeyQuestion& AKey) { return HostKeyDecision(AKey); };
    FRunner->OnPhase = [this](TJobRunner*, TJobPhase APhase) { JobPhaseChanged(APhase); };
    FRunner->OnJobStarted = [this](TJobRunner*, int, std::int64_t ABytes) { JobStarted(ABytes); };
    FRunner->OnJobEnded = [this](TJobRunner*, const TJobResult& AResult) { JobEnded(AResult); };
    FRunner->OnEntryStarted = [this](TJobRunner*, int AIndex, int ATotal, const std::string& APath) {
        PublishEntryStarted(AIndex, ATotal, APath);
    };
    FRunner->OnFileDone = [this](TJobRunner*, int AConnection, const TUploadResult& AResult) {
        FileDone(AConnection, AResult);
    };
    FRunner->OnProgress = [this](TJobRunner*, std::int64_t ASent, std::int64_t ATotal) { JobProgress(ASent, ATotal); };
    FRunner->OnLog = [this](TJobRunner*, const std::string& ALine) { AddLogEntry(ALine); };
    FRunner->OnSessionLog = [this](TJobRunner*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
        for (const std::string& entry : SessionLogEntries(AConnection, AKind, AText)) AddLogEntry(entry);
    };
    // Raised on a session's thread: what it reports is taken in on this one, at the next pump.
    FRunner->OnEventsWaiting = [this](TJobRunner*) {
        QMetaObject::invokeMethod(
            this, [this] { Handle([this] { FRunner->DeliverEvents(); }); }, Qt::QueuedConnection);
    };
}

void TFrmPrincipal::FormCreate() {
    // From here on the client's traffic passes through IdLogEvent1, whose two events fill the log.
    // Both objects come from CreateComponents, so this cannot be done earlier.
    IdFTPMorva->SetIntercept(IdLogEvent1);
    // The position set in CreateControls was relative to the window; under the new parent it would
    // be wrong, so the geometry is set again below.
    ProgressBar1->setParent(StatusBar1);
    // The bar fills the first panel, which never shows text; the texts go to the second.
    ProgressBar1->setGeometry(1, 2, 198, 17);
    // Changing a widget's parent hides it, so without this call the bar would stay unseen.
    ProgressBar1->show();
}

void TFrmPrincipal::FormShow() {
    TApplication* application = Application();
    // The program may have been ended before its window came up. The window then closes at once,
    // and main, which asks Terminated after show, returns without entering the event loop.
    if (application && application->Terminated()) close();
}

void TFrmPrincipal::showEvent(QShowEvent* AEvent) {
    QWidget::showEvent(AEvent);
    // Show events also come when the window is restored from the taskbar. Without this flag each
    // of them would overwrite the user's own choice of passive mode and move the window back to
    // the centre.
    if (!FShown) {
        FShown = true;
        try {
            ChkBxConexaoPassiva->setChecked(PassiveSetting(Environment));
        } catch (const EConfigurationError&) {
            // told when connecting
        }
        // Centres the window in the area free of panels. With an area of 1920 by 1040 the two
        // centres are (959, 519) and (395, 160), so the window goes to (564, 359).
        if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    }
    Handle([this] { FormShow(); });
}

void TFrmPrincipal::closeEvent(QCloseEvent* AEvent) {
    AEvent->accept();
    // The server's files and the log's window go with the window (the program ends when it
    // closes).
    if (FRemoteFiles) FRemoteFiles->close();
    if (FLogWindow) FLogWindow->close();
    if (!FBusy) return;
    // A command runs further up this call stack: end it fast. Its network calls fail on
    // the dropped sockets and unwind; the program then ends.
    FClosing = true;
    if (TApplication* application = Application()) application->Terminate();
    FRunner->Stop();
}

void TFrmPrincipal::ShowRemoteFiles() {
    if (FRemoteFiles) {
        FRemoteFiles->show();
        FRemoteFiles->raise();
        FRemoteFiles->activateWindow();
        return;
    }
    // Its session is a further one of the window's: the window's connects first, with its
    // password asked and its server's certificate decided as for an upload.
    if (!FTransfer->Session().IsOpen()) {
        if (FBusy) return;
        TFlagScope busy(FBusy);
        ConnectToServer();
        if (!FTransfer->Session().IsOpen() || FClosing) return;
    }
    TSessionSettings sessions = JobSettings().Sessions;
    sessions.ReadTimeout = FTransfer->Configuration().TimeoutMs();
    auto post = [this](std::function<void()> ACall) {
        QMetaObject::invokeMethod(this, [ACall = std::move(ACall)] { Handle(ACall); }, Qt::QueuedConnection);
    };
    // A window of its own, owned by this one: it goes with it, whenever that is.
    FRemoteFiles = std::make_unique<TFrmArquivos>(
        std::make_unique<TRemoteBrowser>(FTransfer->Session().FurtherSessions(), FTransfer->Configuration(),
                                         FTransfer->ConnectOptions(), sessions, post),
        this);
    FRemoteFiles->OnSessionLog = [this](TSessionLogKind AKind, const std::string& AText) {
        for (const std::string& entry : SessionLogEntries("Arquivos", AKind, AText)) AddLogEntry(entry);
    };
    FRemoteFiles->show();
    FRemoteFiles->OpenFolder(std::string());
}

void TFrmPrincipal::UploadButtonClick() {
    // The pump lets a click through while a command runs; one connection carries one
    // command at a time.
    if (FBusy) return;
    EndSessionIfDue();
    TFlagScope busy(FBusy);

    if (!FTransfer->Session().IsOpen()) ConnectToServer();
    if (!FTransfer->Session().IsOpen()) return;
    TApplication* application = Application();
    if (FClosing || (application && application->Terminated())) return;
    if (!UploadOpenDialog1.Execute(this)) return;
    // A session the server ended while it sat idle is opened again, as any connection.
    if (!FTransfer->EnsureSession() || FClosing || (application && application->Terminated())) return;

    FJobStartedAt = Clock();
    const TUploadResult result = FTransfer->SendFile(UploadOpenDialog1.FileName());
    JobEndNotice(UploadEndNoticeText(result));
    if (result.Outcome == uoStopped || !application) return;
    // The file goes under its own name: one cut short says what the server holds now.
    const std::string cut = IncompleteCopyText(result);
    if (result.Outcome == uoFailed) {
        if (cut.empty() || result.ErrorText.empty()) std::rethrow_exception(result.Error);
        // The default error display's box, with that line.
        application->MessageBox(result.ErrorText + "\n" + cut, AppTitle, mbError);
    } else if (result.Outcome == uoAborted) {
        application->MessageBox("Transferência abortada." + (cut.empty() ? cut : "\n" + cut), AppTitle, mbInformation);
    } else {
        application->MessageBox("Arquivo transmitido com sucesso!", AppTitle, mbInformation);
    }
}

void TFrmPrincipal::FileDone(int AConnection, const TUploadResult& AResult) {
    if (AResult.Verification != uvUnknown) return;
    const std::string mark = AConnection > 1 ? "[" + std::to_string(AConnection) + "] " : std::string();
    AddLogEntry(mark + "Não foi possível verificar o tamanho de \"" + AResult.RemoteName + "\" no servidor.");
}

// "Abortar" is offered from the start of an upload, also while the server has yet to open
// the data connection of an active-mode upload, until the upload ends; the work handlers
// show and hide it as well.
void TFrmPrincipal::TransferPhaseChanged(TTransferPhase APhase) {
    if (APhase == tpAwaitingDataConnection) AbortButton->setVisible(true);
    // A folder job, and a queue over several sessions, offer it from its first file to its end.
    const TJobPhase job = FRunner->Phase();
    if (APhase == tpIdle && (job == jpIdle || job == jpFiles)) AbortButton->setVisible(false);
}

// --- uploads of dropped files and of files named on the command line ---

void TFrmPrincipal::UploadFiles(const QStringList& APaths) {
    // Run from the event loop: a drop must not keep the file manager's drag waiting.
    QTimer::singleShot(0, this, [this, APaths] {
        Handle([this, &APaths] {
            std::vector<std::string> paths;
            for (const QString& path : APaths) paths.push_back(PathBytes(path));
            FRunner->Add(paths);
            UploadQueue();
        });
    });
}

void TFrmPrincipal::PublishFolder(const QString& AFolder, bool AMirror, bool ADelete, bool AChecksum) {
    TFolderJob job{PathBytes(AFolder), AMirror ? pmMirror : pmFolder, ADelete, false, AChecksum};
    QTimer::singleShot(0, this, [this, job] {
        Handle([this, &job] {
            FRunner->AddFolderJob(job);
            UploadQueue();
        });
    });
}

void TFrmPrincipal::UploadQueue() {
    // A running command takes the queued files and folders in turn.
    if (FBusy) return;
    EndSessionIfDue();
    {
        TFlagScope busy(FBusy);
        FRunner->Run();
    }
    // Settings saved while the command ran take effect now that it has ended.
    EndSessionIfDue();
    // What settled meanwhile in a watched folder goes now.
    if (FWatcher && !FWatchJob)
        QTimer::singleShot(0, this, [this] { Handle([this] { SendWatchedChanges(); }); });
}

void TFrmPrincipal::WatchFolder(const QString& AFolder, bool ADelete) {
    QTimer::singleShot(0, this, [this, folder = PathBytes(AFolder), ADelete] {
        Handle([&] {
            if (FWatcher) return;
            TApplication* application = Application();
            std::vector<std::string> exclude = DefaultPublishExclusions();
            std::string watched = folder;
            try {
                const TFtpConfiguration config = LoadFtpConfiguration(Environment);
                exclude = config.PublishExclude;
                if (watched.empty()) watched = config.PublishLocalDir;
            } catch (const EConfigurationError& error) {
                if (application) application->MessageBox(error.Message(), AppTitle, mbError);
                return;
            }
            if (watched.empty()) {
                if (application)
                    application->MessageBox(
                        "Nenhuma pasta a publicar: defina local_dir na seção [publish] da configuração.", AppTitle,
                        mbWarning);
                return;
            }
            auto watcher = std::make_unique<TFolderWatcher>(
                watched, [exclusions = WatchExclusions(watched, exclude)](const std::string& APath, bool AFolder) {
                    return WatchIgnored(exclusions, APath, AFolder);
                });
            watcher->SetSettleMs(WatchSettleMs(Environment));
            // Raised on the watcher's thread: the burst is taken on this one.
            watcher->OnChangesWaiting = [this](TFolderWatcher*) {
                QMetaObject::invokeMethod(
                    this, [this] { Handle([this] { SendWatchedChanges(); }); }, Qt::QueuedConnection);
            };
            // Watched from before the first publish: what changes while it runs goes after it.
            try {
                watcher->Start();
            } catch (const std::exception& error) {
                if (application) application->MessageBox(error.what(), AppTitle, mbError);
                return;
            }
            FWatcher = std::move(watcher);
            FWatchedFolder = watched;
            FWatchDelete = ADelete;
            FRunner->AddFolderJob(TFolderJob{watched, pmMirror, ADelete, false});
            ShowWatching();
            UploadQueue();
        });
    });
}

std::string TFrmPrincipal::WatchedFolderName() const {
    if (FWatchedFolder.empty()) return std::string();
    std::string name = FWatchedFolder;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
    return name + (name.ends_with("/") ? "" : "/");
}

void TFrmPrincipal::ShowWatching() {
    if (!FWatcher) return;
    std::string text = "Observando " + WatchedFolderName();
    if (!FWatchSentAt.empty()) text += " — última alteração enviada às " + FWatchSentAt;
    StatusBar1->SetPanelText(1, QtText(text));
}

void TFrmPrincipal::SendWatchedChanges() {
    // A burst that settles while a job runs goes after it (see UploadQueue).
    if (!FWatcher || FBusy || FClosing) return;
    TApplication* application = Application();
    while (!(application && application->Terminated())) {
        TWatchChanges changes = FWatcher->Take();
        if (changes.Empty()) break;
        const TFlagScope watchJob(FWatchJob);
        if (changes.Rescan != wrNone || FWatchRescanDue) {
            AddLogEntry(WatchRescanText(changes.Rescan));
            FWatchRescanDue = false;
            FRunner->AddFolderJob(TFolderJob{FWatchedFolder, pmMirror, FWatchDelete, false});
        } else {
            FRunner->AddWatchBurst(TFolderJob{FWatchedFolder, pmMirror, FWatchDelete, false}, std::move(changes));
        }
        UploadQueue();
        if (FBusy || FClosing) break;
    }
}

void TFrmPrincipal::WatchJobEnded(const TJobResult& AResult) {
    if (AResult.Ran) {
        const TPublishResult& published = AResult.Published;
        // What did not arrive is found by comparing the whole folder at the next burst.
        if (!published.Complete()) FWatchRescanDue = true;
        for (const std::string& line : Lines(AResult.Burst ? WatchBurstText(published, AResult.Renamed)
                                                           : PublishResultText(published)))
            AddLogEntry(line);
        if (published.Sent > 0 || published.Removed > 0 || AResult.Renamed > 0)
            FWatchSentAt = QTime::currentTime().toString("HH:mm:ss").toStdString();
    } else if (AResult.End == jePlanFailed) {
        FWatchRescanDue = true;
        AddLogEntry("Falha ao publicar a pasta \"" + AResult.Folder + "\":");
        for (const std::string& line : Lines(AResult.Text)) AddLogEntry(line);
    } else if (AResult.End == jePlanAborted) {
        AddLogEntry(PublishResultText(AResult.Published));
    }
    ShowWatching();
}

TJobSettings TFrmPrincipal::JobSettings() {
    TJobSettings settings;
    try {
        settings.Configuration = LoadFtpConfiguration(Environment);
    } catch (const EConfigurationError& error) {
        settings.Problem = error.Message();
    }
    std::string stateProblem;  // told when the session connects
    // The further sessions wait within the configured limit; the window's own keeps its
    // unlimited read, with Abortar and the close button as the way out.
    settings.Sessions = {IdFTPMorva->RecvBufferSize(), IdFTPMorva->SendBufferSize(), 0,
                         UsableStateFolder(Environment, stateProblem)};
    return settings;
}

void TFrmPrincipal::JobPhaseChanged(TJobPhase APhase) {
    if (APhase != jpIdle && FJobStartedAt < 0) FJobStartedAt = Clock();
    switch (APhase) {
        case jpPooledFiles:
            FMeter.Begin(0, Clock());  // the job's size comes with its first report
            break;
        case jpPlanning:
            // "Abortar" is offered while the server's folders are listed.
            AbortButton->setVisible(true);
            StatusBar1->SetPanelText(1, "Comparando a pasta com o servidor...");
            break;
        case jpIdle:
            AbortButton->setVisible(false);
            break;
        default:
            break;
    }
}

// A folder job's files: the bar and the rate cover all of them.
void TFrmPrincipal::JobStarted(std::int64_t ABytes) {
    if (!FRunner->Publishing()) return;
    FMeter.Begin(ABytes, Clock());
    ProgressBar1->setRange(0, std::max(FMeter.ProgressMaximum(), 1));
    ProgressBar1->setValue(0);
    FDisplayedAt = Clock() - DisplayIntervalMs;
}

void TFrmPrincipal::JobEnded(const TJobResult& AResult) {
    JobEndNotice(JobEndNoticeText(AResult));
    if (AResult.FolderJob)
        FolderJobEnded(AResult);
    else
        FileJobEnded(AResult);
}

void TFrmPrincipal::FileJobEnded(const TJobResult& AResult) {
    if (AResult.Pooled) {
        AbortButton->setVisible(false);
        StatusBar1->SetPanelText(1, "Transferencia completada.");
        ProgressBar1->setValue(0);
        FMeter.End();
    }
    TApplication* application = Application();
    if (!application) return;
    const TQueueResult& run = AResult.Files;
    if (!run.Failed.empty()) {
        FailedFilesBox(run);
        return;
    }
    if (!run.Last && !run.Complete() && !run.Aborted) return;  // stopped, or no connection
    if (run.Complete()) {
        application->MessageBox(FilesSentText(run.Sent), AppTitle, mbInformation);
        return;
    }
    // "Arquivos transmitidos: 1 de 3." after an abort or an error in a run of several files.
    const std::string tally = run.Total == 1 ? std::string() : "\n" + FilesTallyText(run.Sent, run.Total);
    if (!run.Last) {
        // Aborted between two files.
        application->MessageBox("Transferência abortada." + tally, AppTitle, mbInformation);
        return;
    }
    const TUploadResult& last = *run.Last;
    // Sent under its own name (temporary names off), a file cut short says so.
    std::string cut = IncompleteCopyText(last);
    if (!cut.empty()) cut.insert(0, "\n");
    if (last.Outcome == uoFailed) {
        if (last.ErrorText.empty()) std::rethrow_exception(last.Error);
        application->MessageBox("Falha ao enviar \"" + last.LocalPath + "\":\n" + last.ErrorText + cut + tally,
                                AppTitle, mbError);
    } else if (last.Outcome == uoAborted) {
        application->MessageBox("Transferência abortada." + cut + tally, AppTitle, mbInformation);
    }
}

void TFrmPrincipal::FailedFilesBox(const TQueueResult& ARun) {
    TApplication* application = Application();
    if (!application) return;
    std::string text = FailedFilesText(FailedFileLines(ARun.Failed));
    if (ARun.Last && ARun.Last->Outcome == uoAborted) text += "\nTransferência abortada.";
    text += "\n" + FilesTallyText(ARun.Sent, ARun.Total);
    application->MessageBox(text, AppTitle, mbError);
}

void TFrmPrincipal::FolderJobEnded(const TJobResult& AResult) {
    if (AResult.Ran) {
        FJobText.clear();
        AbortButton->setVisible(false);
        ProgressBar1->setValue(0);
        FMeter.End();
        StatusBar1->SetPanelText(1, "Transferencia completada.");
    }
    TApplication* application = Application();
    if (!application || FClosing) return;
    // The watch's jobs come one after another: no box waits for an answer between them.
    if (FWatcher && AResult.Folder == FWatchedFolder && AResult.End != jeConfiguration && AResult.End != jeNoFolder) {
        WatchJobEnded(AResult);
        return;
    }
    switch (AResult.End) {
        case jeConfiguration:
            application->MessageBox(AResult.Text, AppTitle, mbError);
            break;
        case jeNoFolder:
            application->MessageBox("Nenhuma pasta a publicar: defina local_dir na seção [publish] da configuração.",
                                    AppTitle, mbWarning);
            break;
        case jePlanFailed:
            application->MessageBox("Falha ao publicar a pasta \"" + AResult.Folder + "\":\n" + AResult.Text, AppTitle,
                                    mbError);
            break;
        case jePlanAborted:
            application->MessageBox(PublishResultText(AResult.Published), AppTitle, mbInformation);
            break;
        case jeDone:
        case jeIncomplete:
            application->MessageBox(PublishResultText(AResult.Published), AppTitle,
                                    AResult.Published.Outcome == uoFailed ? mbError : mbInformation);
            break;
        case jeStopped:
        case jeNoSession:
            break;
    }
}

void TFrmPrincipal::PublishEntryStarted(int AIndex, int ATotal, const std::string& APath) {
    // Kept as well as shown, because the progress handlers rewrite the status text and put the
    // rate behind this one.
    FJobText = PublishEntryText(AIndex, ATotal, APath);
    AbortButton->setVisible(true);
    StatusBar1->SetPanelText(1, QtText(FJobText));
}

void TFrmPrincipal::dragEnterEvent(QDragEnterEvent* AEvent) {
    // The event is left unaccepted, so a drag without local files is not offered as something to
    // drop here.
    if (LocalFiles(AEvent->mimeData()).isEmpty()) return;
    // A copy, never a move: the file manager keeps its files.
    AEvent->setDropAction(Qt::CopyAction);
    AEvent->accept();
}

void TFrmPrincipal::dropEvent(QDropEvent* AEvent) {
    const QStringList files = LocalFiles(AEvent->mimeData());
    if (files.isEmpty()) return;
    AEvent->setDropAction(Qt::CopyAction);
    AEvent->accept();
    UploadFiles(files);
}

void TFrmPrincipal::ConnectToServer() {
    TApplication* application = Application();
    TFtpConfiguration config;
    try {
        bool passwordGiven = false;
        bool socksPasswordGiven = false;
        // A job under way whose settings were saved anew goes on with the ones it started
        // with, also when its session is opened again (a retry), their passwords included.
        const bool keep = FSessionEndDue && FBusy;
        if (keep) {
            config = FTransfer->Configuration();
            passwordGiven = socksPasswordGiven = true;
        }
        try {
            if (!keep) config = LoadFtpConfiguration(Environment, &passwordGiven, &socksPasswordGiven);
        } catch (const EConfigurationIncomplete&) {
            // The first run: the settings dialog instead of a file to write by hand.
            if (!ShowSettings()) return;
            config = LoadFtpConfiguration(Environment, &passwordGiven, &socksPasswordGiven);
        }
        // Over SFTP a key file or the agent may log in without a password.
        const bool keyLogin = config.Protocol == ptSftp && (!config.KeyFile.empty() || !config.AgentSocket.empty());
        const std::string key = TKeyring::Key(config.FtpUserName, config.FtpServerHost, config.Port);
        if (!passwordGiven && keyLogin) {
            const TKeyringResult stored = TKeyring::Read(key);
            if (stored.Status == ksDone) config.FtpPassword = stored.Password;
        } else if (!passwordGiven &&
                   !ResolvePassword(key, QString::fromUtf8(config.Protocol == ptSftp ? "Senha do SFTP" : "Senha do FTP"),
                                    config.FtpPassword)) {
            return;
        }
        if (SocksPasswordWanted(config, socksPasswordGiven) &&
            !ResolvePassword(TKeyring::SocksKey(config.SocksUserName, config.SocksHost, config.SocksPort),
                             QString::fromUtf8("Senha do proxy SOCKS"), config.SocksPassword))
            return;
        // A key file locked with a passphrase: the keyring's, else asked once for the run
        // (the agent, when there is one, may hold the key instead).
        if (config.Protocol == ptSftp && !config.KeyFile.empty() && config.AgentSocket.empty() &&
            SshKeyFileNeedsPassphrase(config.KeyFile) &&
            !ResolvePassword(TKeyring::KeyFileKey(config.KeyFile), QString::fromUtf8("Senha da chave SSH"),
                             config.KeyPassphrase))
            return;
    } catch (const EConfigurationError& error) {
        if (application) application->MessageBox(error.Message(), AppTitle, mbError);
        return;
    }
    try {
        TConnectOptions options;
        options.Passive = ChkBxConexaoPassiva->isChecked();
        if (ChkBxProxy->isChecked())
            options.Proxy = TProxyFields{StdText(EdtServProxy->text()), StrToInt(EdtPorta->text()),
                                         StdText(EdtUserName->text()), StdText(EdtSenha->text())};
        FSocksProxy = SocksVersionName(config.SocksVersion) + " " + config.SocksHost + ":" +
                      std::to_string(config.SocksPort);
        std::string stateProblem;
        FTransfer->SetStateFolder(UsableStateFolder(Environment, stateProblem));
        if (config.Resume && !stateProblem.empty()) AddLogEntry(stateProblem);
        FTransfer->Connect(config, options);
    } catch (const std::exception& error) {
        if (FClosing || !application) return;
        if (config.Protocol == ptSftp) {
            // The reason is the user's to fix (the key, the login, the folder): the window stays.
            application->MessageBox(std::string("Não foi possível se conectar ao servidor de SFTP.\r") + error.what(),
                                    AppTitle, mbError);
            return;
        }
        // "MORVA", not the title "MORVA FTP": the caption this box has always had.
        application->MessageBox(
            "Não foi possível se conectar ao servidor de FTP.\r"
            "Verifique sua conexão com a internet e tente novamente.",
            "MORVA", mbInformation);
        application->Terminate();
    } catch (...) {
        if (FClosing || !application) return;
        // "MORVA", not the title "MORVA FTP": the caption this box has always had.
        application->MessageBox(
            "Não foi possível se conectar ao servidor de FTP.\r"
            "Verifique sua conexão com a internet e tente novamente.",
            "MORVA", mbInformation);
        application->Terminate();
    }
}

// Looks first among the answers given in this run, then in the keyring, and asks the user last.
// False means that there is no password to use, and ConnectToServer then gives up before
// connecting.
bool TFrmPrincipal::ResolvePassword(const std::string& AKey, const QString& ATitle, std::string& APassword) {
    // Comes first so that a reconnection in the middle of a queue neither waits for the keyring
    // nor asks the user again.
    if (const auto asked = FAskedPasswords.find(AKey); asked != FAskedPasswords.end()) {
        APassword = asked->second;
        return true;
    }
    const TKeyringResult stored = TKeyring::Read(AKey);
    if (stored.Status == ksDone) {
        APassword = stored.Password;
        return true;
    }
    if (stored.Status == ksRefused) {
        // Never an empty password in its place: the user is told, and nothing is sent.
        if (TApplication* application = Application())
            application->MessageBox(KeyringFailureText(stored, AKey), AppTitle, mbError);
        return false;
    }
    // Not in the keyring, or no keyring: asked, and kept for this run only.
    bool ok = false;
    const QString password = QInputDialog::getText(this, ATitle, QString::fromUtf8("Senha de %1:").arg(QtText(AKey)),
                                                   QLineEdit::Password, QString(), &ok);
    // The flag tells Cancel from an empty answer: an empty password confirmed with OK is taken and
    // kept like any other.
    if (!ok) return false;
    APassword = StdText(password);
    FAskedPasswords[AKey] = APassword;
    return true;
}

bool TFrmPrincipal::CertificateDecision(const TTrustQuestion& ACertificate) {
    if (ACertificate.PinnedFingerprint.empty() && FTrustedCertificates.count(ACertificate.Fingerprint)) return true;
    const TCertificateAnswer answer = AskAboutCertificate(this, ACertificate);
    if (answer == caCancel) return false;
    FTrustedCertificates.insert(ACertificate.Fingerprint);
    if (answer == caTrustAlways) {
        try {
            WriteConfigurationValues(ConfigurationFilePath(Environment), {{"server/fingerprint", ACertificate.Fingerprint}});
        } catch (const EConfigurationError& error) {
            if (TApplication* application = Application()) application->MessageBox(error.Message(), AppTitle, mbWarning);
        }
    }
    return true;
}

THostKeyAnswer TFrmPrincipal::HostKeyDecision(const THostKeyQuestion& AKey) {
    if (!AKey.Changed && FTrustedHostKeys.count(AKey.Fingerprint)) return haTrustOnce;
    const THostKeyAnswer answer = AskAboutHostKey(this, AKey);
    if (AKey.Changed || answer == haRefuse) return haRefuse;
    FTrustedHostKeys.insert(AKey.Fingerprint);
    return answer;
}

TSftpSession* TFrmPrincipal::SftpSession() const { return dynamic_cast<TSftpSession*>(&FSession->Current()); }

void TFrmPrincipal::SftpStatus(const std::string& AText) {
    AddLogEntry(AText);
    if (!FRunner || (!FRunner->Publishing() && FRunner->Phase() != jpPlanning)) StatusBar1->SetPanelText(1, QtText(AText));
}

bool TFrmPrincipal::ShowSettings() {
    TSettingsDialog dialog(Environment, this);
    if (dialog.exec() != QDialog::Accepted) return false;
    ChkBxConexaoPassiva->setChecked(dialog.ChkPassive->isChecked());
    SettingsSaved(dialog);
    return true;
}

void TFrmPrincipal::SettingsSaved(const TSettingsDialog& ADialog) {
    for (const auto& [key, password] : ADialog.SavedPasswords()) FAskedPasswords[key] = password;
    if (!FBusy) {
        EndOutdatedSession();
        return;
    }
    if (!SessionOutdated()) return;
    // A running job is never cut: it goes on with the settings it started with.
    FSessionEndDue = true;
    const char* const text = "Configurações salvas: valem depois desta transferência, que segue com as anteriores.";
    AddLogEntry(text);
    StatusBar1->SetPanelText(1, QString::fromUtf8(text));
}

void TFrmPrincipal::EndSessionIfDue() {
    if (!FSessionEndDue || FBusy) return;
    FSessionEndDue = false;
    EndOutdatedSession();
}

void TFrmPrincipal::EndOutdatedSession() {
    if (!SessionOutdated()) return;
    FTransfer->Session().Close();
    // The server's files were listed over a session of the old settings: that window goes too.
    if (FRemoteFiles) {
        FRemoteFiles->close();
        FRemoteFiles.release()->deleteLater();
    }
    const char* const text = "Configurações salvas: a conexão anterior foi encerrada e o próximo envio usa as novas.";
    AddLogEntry(text);
    StatusBar1->SetPanelText(1, QString::fromUtf8(text));
}

bool TFrmPrincipal::SessionOutdated() {
    if (!FTransfer->Session().IsOpen()) return false;
    const TFtpConfiguration& open = FTransfer->Configuration();
    TFtpConfiguration now;
    bool passwordGiven = false;
    bool socksPasswordGiven = false;
    try {
        now = LoadFtpConfiguration(Environment, &passwordGiven, &socksPasswordGiven);
    } catch (const EConfigurationError&) {
        return false;  // told at the next connection
    }
    // A password neither the environment nor the file gives: the one typed in this run, else
    // the one the open session took (the keyring's is not read for this).
    auto known = [this](const std::string& AKey, const std::string& AOpenKey, const std::string& AOpenPassword) {
        if (const auto asked = FAskedPasswords.find(AKey); asked != FAskedPasswords.end()) return asked->second;
        return AKey == AOpenKey ? AOpenPassword : std::string();
    };
    if (!passwordGiven)
        now.FtpPassword = known(TKeyring::Key(now.FtpUserName, now.FtpServerHost, now.Port),
                                TKeyring::Key(open.FtpUserName, open.FtpServerHost, open.Port), open.FtpPassword);
    if (SocksPasswordWanted(now, socksPasswordGiven))
        now.SocksPassword = known(TKeyring::SocksKey(now.SocksUserName, now.SocksHost, now.SocksPort),
                                  TKeyring::SocksKey(open.SocksUserName, open.SocksHost, open.SocksPort),
                                  open.SocksPassword);
    return SessionSettingsDiffer(open, now);
}

void TFrmPrincipal::ConfigureIfIncomplete() {
    try {
        LoadFtpConfiguration(Environment);
        return;
    } catch (const EConfigurationIncomplete&) {
        // opened below
    } catch (const EConfigurationError&) {
        return;  // told when connecting
    }
    // Not modal to the program: the window behind it paints and the event loop runs.
    auto* dialog = new TSettingsDialog(Environment, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        ChkBxConexaoPassiva->setChecked(dialog->ChkPassive->isChecked());
        Handle([this, dialog] { SettingsSaved(*dialog); });
    });
    dialog->open();
}

void TFrmPrincipal::AbortButtonClick() {
    FRunner->RequestAbort();
}

// "Disconectado." is the text the status bar has always shown, spelling and all.
void TFrmPrincipal::IdFTPMorvaDisconnected(TComponent*) { StatusBar1->SetPanelText(1, "Disconectado."); }

// --- transfer progress ---

void TFrmPrincipal::IdFTPMorvaWorkBegin(TComponent*, TWorkMode, std::int64_t AWorkCountMax) {
    AbortButton->setVisible(true);
    // A folder job's display, and that of a queue over several sessions, cover the whole job.
    if (JobDisplay()) return;
    FMeter.Begin(AWorkCountMax, Clock(), FRunner->ResumeOffset());
    ProgressBar1->setRange(0, std::max(FMeter.ProgressMaximum(), 1));
    FDisplayedAt = Clock() - DisplayIntervalMs;
}

void TFrmPrincipal::IdFTPMorvaWork(TComponent*, TWorkMode AWorkMode, std::int64_t AWorkCount) {
    // A job's bytes come through JobProgress.
    if (JobDisplay()) return;
    const std::int64_t now = Clock();
    FMeter.Work(AWorkCount, now);
    // The screen follows at most about 30 times a second.
    const bool display = now - FDisplayedAt >= DisplayIntervalMs;
    if (display) {
        FDisplayedAt = now;
        StatusBar1->SetPanelText(1, QtText(FMeter.StatusText(AWorkMode, QLocale().decimalPoint().at(0).toLatin1())));
    }
    if (display) ProgressBar1->setValue(FMeter.ProgressPosition(AWorkCount));
}

void TFrmPrincipal::IdFTPMorvaWorkEnd(TComponent*, TWorkMode) {
    if (JobDisplay()) return;
    AbortButton->setVisible(false);
    StatusBar1->SetPanelText(1, "Transferencia completada.");
    ProgressBar1->setValue(0);
    FMeter.End();
}

bool TFrmPrincipal::JobDisplay() const {
    const TJobPhase job = FRunner->Phase();
    return job != jpIdle && job != jpFiles;
}

void TFrmPrincipal::JobProgress(std::int64_t ASent, std::int64_t ATotal) {
    switch (FRunner->Phase()) {
        case jpPooledFiles:
        case jpPooledFolder:
            PoolProgress(ASent, ATotal);
            break;
        case jpPlanning:
        case jpFolder: {
            // A folder job on the window's own session: its bytes before this file and this
            // file's.
            const std::int64_t now = Clock();
            FMeter.Work(ASent, now);
            if (now - FDisplayedAt >= DisplayIntervalMs) {
                FDisplayedAt = now;
                const char point = QLocale().decimalPoint().at(0).toLatin1();
                StatusBar1->SetPanelText(1, QtText(FJobText + "   " + FMeter.StatusText(wmWrite, point)));
                ProgressBar1->setValue(FMeter.ProgressPosition(ASent));
            }
            break;
        }
        default:
            break;
    }
}

// The whole job of several sessions: the bytes all of them sent, of all the files'.
void TFrmPrincipal::PoolProgress(std::int64_t ASent, std::int64_t ATotal) {
    const std::int64_t now = Clock();
    if (FMeter.WorkCountMax() != ATotal) {
        // The first report, or files were added to the job: measured from here.
        FMeter.Begin(ATotal, now);
        FDisplayedAt = now - DisplayIntervalMs;
        ProgressBar1->setRange(0, std::max(FMeter.ProgressMaximum(), 1));
        AbortButton->setVisible(true);
    }
    FMeter.Work(ASent, now);
    if (now - FDisplayedAt < DisplayIntervalMs && ASent < ATotal) return;
    FDisplayedAt = now;
    // A folder job's files name the last one taken ("Enviando 12 de 340: css/site.css").
    const std::string rate = FMeter.StatusText(wmWrite, QLocale().decimalPoint().at(0).toLatin1());
    StatusBar1->SetPanelText(1, QtText(FJobText.empty() ? rate : FJobText + "   " + rate));
    ProgressBar1->setValue(FMeter.ProgressPosition(ASent));
}

// --- protocol log ---

void TFrmPrincipal::IdFTPMorvaStatus(TComponent*, TIdStatus AStatus, const std::string& AStatusText) {
    // One line for each connection through the SOCKS proxy, in the window's language.
    const std::string text = AStatus == hsSocksConnecting ? "Conectando via " + FSocksProxy : AStatusText;
    AddLogEntry(text);
    // During a folder job the status bar names the file being sent.
    if (!FRunner->Publishing() && FRunner->Phase() != jpPlanning) StatusBar1->SetPanelText(1, QtText(text));
}

void TFrmPrincipal::IdLogEvent1Received(TComponent*, const std::string&, const std::string& AData) {
    AddProtocolLines("<<- ", AData);
}

void TFrmPrincipal::IdLogEvent1Sent(TComponent*, const std::string&, const std::string& AData) {
    AddProtocolLines("->> ", AData);
}

void TFrmPrincipal::AddProtocolLines(const std::string& APrefix, const std::string& AData) {
    for (const std::string& entry : ProtocolLogEntries(APrefix, AData)) AddLogEntry(entry);
}

void TFrmPrincipal::AddLogEntry(const std::string& AText) {
    const QString entry = QtText(AText);
    DebugListBox->Append(entry);
    if (FLogWindow) FLogWindow->List->Append(entry);
}

void TFrmPrincipal::ShowLogMenu(TLogListBox* AList, const QPoint& APosition) {
    QMenu menu(this);
    menu.setObjectName("LogMenu");
    auto add = [&menu](const char* AName, const char* AText, bool AEnabled) {
        QAction* action = menu.addAction(QString::fromUtf8(AText));
        action->setObjectName(AName);
        action->setEnabled(AEnabled);
        return action;
    };
    const bool entries = AList->count() > 0;
    QAction* copy = add("ActCopiar", "Copiar", !AList->selectedItems().isEmpty());
    QAction* copyAll = add("ActCopiarTudo", "Copiar tudo", entries);
    QAction* save = add("ActSalvarRegistro", "Salvar registro…", entries);
    QAction* window = AList == DebugListBox ? add("ActAbrirRegistro", "Abrir registro em janela", true) : nullptr;
    menu.addSeparator();
    QAction* settings = add("ActConfigurar", "Configurar servidor…", true);
    const QAction* chosen = menu.exec(AList->viewport()->mapToGlobal(APosition));
    if (!chosen) return;
    if (chosen == copy || chosen == copyAll) QApplication::clipboard()->setText(LogLines(*AList, chosen == copy));
    if (chosen == save) SaveLog();
    if (chosen == window) ShowLogWindow();
    if (chosen == settings) ShowSettings();
}

void TFrmPrincipal::SaveLog() {
    QWidget* parent = FLogWindow && FLogWindow->isActiveWindow() ? static_cast<QWidget*>(FLogWindow) : this;
    QFileDialog dialog(parent, QString::fromUtf8("Salvar registro"));
    dialog.setObjectName("SaveLogDialog");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QString::fromUtf8("Registro (*.txt)"), QString::fromUtf8("Todos os arquivos (*)")});
    dialog.setDefaultSuffix("txt");
    dialog.setDirectory(QDir::home());
    dialog.selectFile("registro-morva-ftp.txt");
    // Qt's own dialog: every heading whole ("Data de modificação", "Computador").
    dialog.resize(760, 460);
    if (auto* files = dialog.findChild<QTreeView*>("treeView"))
        files->header()->resizeSection(3, files->fontMetrics().horizontalAdvance(QString::fromUtf8("Data de modificação")) + 24);
    if (auto* splitter = dialog.findChild<QSplitter*>("splitter")) splitter->setSizes({150, 610});
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().constFirst();
    const std::string problem = WriteLogFile(path, LogLines(*DebugListBox, false));
    if (problem.empty()) return;
    if (TApplication* application = Application())
        application->MessageBox("Não foi possível salvar o registro em \"" + PathBytes(path) + "\":\n" + problem, AppTitle,
                                mbError);
}

TLogWindow* TFrmPrincipal::ShowLogWindow() {
    if (!FLogWindow) {
        FLogWindow = new TLogWindow(*DebugListBox, LogItemHeight, this);
        FLogWindow->List->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(FLogWindow->List, &QWidget::customContextMenuRequested, this, [this](const QPoint& APosition) {
            Handle([this, APosition] { ShowLogMenu(FLogWindow->List, APosition); });
        });
    }
    FLogWindow->show();
    FLogWindow->List->scrollToBottom();
    FLogWindow->raise();
    FLogWindow->activateWindow();
    return FLogWindow;
}

void TFrmPrincipal::JobEndNotice(const std::optional<std::string>& AText) {
    const std::int64_t started = FJobStartedAt;
    FJobStartedAt = -1;
    if (!AText || started < 0 || Clock() - started < FNotifyAfterMs) return;
    // Someone at one of the program's windows sees the box anyway.
    if (QApplication::activeWindow()) return;
    NotifyDesktop("Transferência terminada", *AText);
}

void TFrmPrincipal::DebugListBoxDrawItem(QPainter& ACanvas, int AIndex, const QRect& ARect, bool ASelected) {
    DrawLogEntry(ACanvas, *DebugListBox, AIndex, ARect, ASelected);
}

}  // namespace morva
