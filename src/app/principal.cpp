#include "app/principal.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <system_error>

#include "app/artwork.h"
#include "app/configuration.h"
#include "app/protocol_log.h"
#include "app/qt_application.h"
#include "ftp/ftp_client.h"
#include "ftp/simple_server.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "platform/clock.h"

namespace morva {

namespace {

const char* const AppTitle = "MORVA FTP";
// The transfer display is refreshed at most this often (about 30 times a second).
constexpr std::int64_t DisplayIntervalMs = 33;
constexpr int LogItemHeight = 13;
// An abort request that no work event has taken this long after the click: the transfer
// is stalled.
constexpr int StalledAbortMs = 500;

QString Text(const std::string& AText) { return QString::fromLocal8Bit(AText.c_str()); }
std::string StdText(const QString& AText) { return AText.toLocal8Bit().toStdString(); }

// Sets a flag for the life of a block.
class TFlagScope {
public:
    explicit TFlagScope(bool& AFlag) : FFlag(AFlag) { FFlag = true; }
    ~TFlagScope() { FFlag = false; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
};

// The size of a local file; -1 when it cannot be read.
std::int64_t LocalFileSize(const std::string& APath) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(APath, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// Runs a window handler for Qt: nothing escapes into Qt.
void Handle(const std::function<void()>& AHandler) {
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
    bool ok = false;
    const int value = AText.toInt(&ok, 10);
    if (!ok) throw EConvertError("'" + StdText(AText) + "' is not a valid integer value");
    return value;
}

// Draws the log's entries through the window's owner-draw handler, at a fixed height.
class TLogItemDelegate : public QStyledItemDelegate {
public:
    TLogItemDelegate(TFrmPrincipal& AWindow, QObject* AParent) : QStyledItemDelegate(AParent), FWindow(AWindow) {}

    void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override {
        APainter->save();
        FWindow.DebugListBoxDrawItem(*APainter, AIndex.row(), AOption.rect,
                                     AOption.state.testFlag(QStyle::State_Selected));
        APainter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {0, LogItemHeight}; }

private:
    TFrmPrincipal& FWindow;
};

QFont WindowFont() {
    QFont font;
    font.setFamilies({"Liberation Sans", "Arial", "DejaVu Sans"});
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
        if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

template <class T>
T* Place(T* AControl, const char* AName, int ALeft, int ATop, int AWidth, int AHeight) {
    AControl->setObjectName(AName);
    AControl->setGeometry(ALeft, ATop, AWidth, AHeight);
    return AControl;
}

}  // namespace

// --- TOpenDialog ---

bool TOpenDialog::Execute(QWidget* AParent) {
    std::optional<std::string> chosen;
    if (OnExecute) {
        chosen = OnExecute(*this);
    } else {
        // "All files(*.*)|*.*" becomes "All files(*.*) (*)": every file, with or without a dot.
        QStringList filters;
        const QStringList parts = Text(Filter).split('|');
        for (int i = 0; i + 1 < parts.size(); i += 2) {
            QString pattern = parts[i + 1];
            pattern.replace(QLatin1String("*.*"), QLatin1String("*")).replace(';', ' ');
            filters << parts[i] + " (" + pattern + ")";
        }
        const QString path = QFileDialog::getOpenFileName(AParent, Text(Title), QString(), filters.join(";;"));
        if (!path.isEmpty()) chosen = StdText(path);
    }
    if (!chosen) return false;
    FFileName = *chosen;
    return true;
}

// --- TStatusBar ---

TStatusBar::TStatusBar(QWidget* AParent, std::initializer_list<int> APanelWidths)
    : QFrame(AParent), FWidths(APanelWidths) {
    for (std::size_t i = 0; i < FWidths.size(); ++i) {
        auto* panel = new QLabel(this);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setTextFormat(Qt::PlainText);
        panel->setIndent(2);
        FPanels.push_back(panel);
    }
}

QString TStatusBar::PanelText(int AIndex) const { return FPanels.at(static_cast<std::size_t>(AIndex))->text(); }

void TStatusBar::SetPanelText(int AIndex, const QString& AText) {
    QLabel* panel = FPanels.at(static_cast<std::size_t>(AIndex));
    if (panel->text() != AText) panel->setText(AText);
}

QRect TStatusBar::PanelRect(int AIndex) const { return FPanels.at(static_cast<std::size_t>(AIndex))->geometry(); }

void TStatusBar::resizeEvent(QResizeEvent* AEvent) {
    QFrame::resizeEvent(AEvent);
    int left = 0;
    for (std::size_t i = 0; i < FPanels.size(); ++i) {
        const int width = i + 1 == FPanels.size() ? std::max(0, this->width() - left) : FWidths[i];
        FPanels[i]->setGeometry(left, 0, width, height());
        left += width;
    }
}

// --- TSplitter ---

TSplitter::TSplitter(QWidget* AParent, QWidget* AControl, int AMinSize)
    : QWidget(AParent), FControl(AControl), FMinSize(AMinSize) {
    setCursor(Qt::SizeVerCursor);
}

void TSplitter::mousePressEvent(QMouseEvent* AEvent) { FGrabOffset = static_cast<int>(AEvent->position().y()); }

void TSplitter::mouseMoveEvent(QMouseEvent* AEvent) {
    if (!(AEvent->buttons() & Qt::LeftButton)) return;
    const int bottom = FControl->geometry().bottom() + 1;
    int top = mapToParent(AEvent->position().toPoint()).y() - FGrabOffset;
    top = std::clamp(top, FMinSize, bottom - height() - FMinSize);
    move(x(), top);
    FControl->setGeometry(FControl->x(), top + height(), FControl->width(), bottom - top - height());
}

// --- TFrmPrincipal ---

TFrmPrincipal::TFrmPrincipal(QWidget* AParent)
    : QWidget(AParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      Clock(&MonotonicMs) {
    setObjectName("FrmPrincipal");
    setWindowTitle("MORVA - FTP Cliente");
    setFixedSize(792, 321);
    setFont(WindowFont());
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    CreateControls();
    CreateComponents();
    FormCreate();
    // Files dropped anywhere on the window are uploaded, also over the edits.
    setAcceptDrops(true);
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
    Label3 = makeLabel("Label3", "Prota", 455, 115, 25);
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

    DebugListBox = Place(new QListWidget(this), "DebugListBox", 0, 160, 792, 142);
    DebugListBox->setUniformItemSizes(true);
    DebugListBox->setItemDelegate(new TLogItemDelegate(*this, DebugListBox));
    DebugListBox->setSelectionMode(QAbstractItemView::SingleSelection);

    Splitter1 = Place(new TSplitter(this, DebugListBox, 30), "Splitter1", 0, 157, 792, 3);

    StatusBar1 = Place(new TStatusBar(this, {200, 50}), "StatusBar1", 0, 302, 792, 19);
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
}

void TFrmPrincipal::FormCreate() {
    IdFTPMorva->SetIntercept(IdLogEvent1);
    ProgressBar1->setParent(StatusBar1);
    // The bar fills the first panel, which never shows text; the texts go to the second.
    ProgressBar1->setGeometry(1, 2, 198, 17);
    ProgressBar1->show();
}

void TFrmPrincipal::FormShow() {
    TApplication* application = Application();
    if (application && application->Terminated()) close();
}

void TFrmPrincipal::showEvent(QShowEvent* AEvent) {
    QWidget::showEvent(AEvent);
    if (!FShown) {
        FShown = true;
        if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    }
    Handle([this] { FormShow(); });
}

void TFrmPrincipal::closeEvent(QCloseEvent* AEvent) {
    AEvent->accept();
    if (!FBusy) return;
    // A command runs further up this call stack: end it fast. Its network calls fail on
    // the dropped sockets and unwind; the program then ends.
    FClosing = true;
    if (TApplication* application = Application()) application->Terminate();
    try {
        IdFTPMorva->DropDataChannel();
        IdFTPMorva->DropSocket();
    } catch (...) {
        // the sockets are gone either way
    }
}

void TFrmPrincipal::UploadButtonClick() {
    // The pump lets a click through while a command runs; one connection carries one
    // command at a time.
    if (FBusy) return;
    TFlagScope busy(FBusy);

    if (!IdFTPMorva->IsConnectionOpen()) ConnectToServer();
    if (!IdFTPMorva->IsConnectionOpen()) return;
    TApplication* application = Application();
    if (FClosing || (application && application->Terminated())) return;
    if (!UploadOpenDialog1.Execute(this)) return;

    if (!SendFile(UploadOpenDialog1.FileName()) || !application) return;
    if (UploadAborted())
        application->MessageBox("Transferência abortada.", AppTitle, mbInformation);
    else
        application->MessageBox("Arquivo transmitido com sucesso!", AppTitle, mbInformation);
}

bool TFrmPrincipal::SendFile(const std::string& APath) {
    IdFTPMorva->SetTransferType(ftBinary);
    const std::string remoteName = StdText(QFileInfo(Text(APath)).fileName());
    // Abortar is offered from here on, also while the server has yet to open the data
    // connection of an active-mode upload.
    AbortButton->setVisible(true);
    const std::int64_t size = LocalFileSize(APath);
    FAbortedWaiting = false;
    try {
        IdFTPMorva->UploadFile(APath, remoteName, false);
        if (FVerifySize && !FClosing && !IdFTPMorva->TransferAborted()) VerifyUpload(APath, remoteName, size);
    } catch (...) {
        AbortButton->setVisible(false);
        if (FClosing) return false;
        if (FAbortedWaiting) return true;  // the error is the dropped connection's
        NoticeLostConnection();
        throw;
    }
    AbortButton->setVisible(false);
    return !FClosing;
}

void TFrmPrincipal::NoticeLostConnection() {
    try {
        if (IdFTPMorva->IsConnectionOpen()) IdFTPMorva->FillInputBuffer(false, 0, false);
    } catch (...) {
        // a connection that fails even this is lost; the upload's own error is the one shown
        IdFTPMorva->DropSocket();
    }
}

void TFrmPrincipal::VerifyUpload(const std::string& APath, const std::string& ARemoteName, std::int64_t ASentSize) {
    // A file deleted meanwhile was sent whole from the open file: only the server can tell.
    const std::int64_t localSize = LocalFileSize(APath);
    if (localSize >= 0 && localSize != ASentSize)
        throw Exception("O arquivo \"" + APath + "\" mudou de tamanho durante o envio (" + std::to_string(ASentSize) +
                        " bytes no início, " + std::to_string(localSize) +
                        " bytes no fim).\nO arquivo deve ser enviado novamente.");
    const std::int64_t remoteSize = IdFTPMorva->Size(ARemoteName);
    if (remoteSize < 0) {
        AddLogEntry("Não foi possível verificar o tamanho de \"" + ARemoteName + "\" no servidor.");
        return;
    }
    if (remoteSize != ASentSize)
        throw Exception("O servidor tem " + std::to_string(remoteSize) + " de " + std::to_string(ASentSize) +
                        " bytes de \"" + ARemoteName + "\".\nO arquivo deve ser enviado novamente.");
}

// --- uploads of dropped files and of files named on the command line ---

void TFrmPrincipal::UploadFiles(const QStringList& APaths) {
    // Run from the event loop: a drop must not keep the file manager's drag waiting.
    QTimer::singleShot(0, this, [this, APaths] {
        Handle([this, &APaths] {
            QueueFiles(APaths);
            UploadQueue();
        });
    });
}

void TFrmPrincipal::QueueFiles(const QStringList& APaths) {
    QStringList folders;
    for (const QString& path : APaths) {
        if (QFileInfo(path).isDir())
            folders << path;
        else
            FQueue.push_back(StdText(path));
    }
    TApplication* application = Application();
    if (folders.isEmpty() || !application) return;
    const char* const text = folders.size() == 1 ? "Só arquivos podem ser enviados; esta pasta não foi enviada:\n"
                                                 : "Só arquivos podem ser enviados; estas pastas não foram enviadas:\n";
    application->MessageBox(text + StdText(folders.join('\n')), AppTitle, mbWarning);
}

void TFrmPrincipal::UploadQueue() {
    // A running command takes the queued files in turn.
    if (FBusy || FQueue.empty()) return;
    TFlagScope busy(FBusy);
    TApplication* application = Application();
    auto stopped = [&] { return FClosing || !application || application->Terminated(); };
    int sent = 0;
    // "Arquivos transmitidos: 1 de 3." after an abort or an error in a run of several files.
    auto tally = [&] {
        const std::size_t total = static_cast<std::size_t>(sent) + 1 + FQueue.size();
        if (total == 1) return std::string();
        return "\nArquivos transmitidos: " + std::to_string(sent) + " de " + std::to_string(total) + ".";
    };
    while (!FQueue.empty()) {
        if (!stopped() && !IdFTPMorva->IsConnectionOpen()) ConnectToServer();
        if (stopped() || !IdFTPMorva->IsConnectionOpen()) {
            FQueue.clear();
            return;
        }
        const std::string path = FQueue.front();
        FQueue.pop_front();
        try {
            if (!SendFile(path)) {
                FQueue.clear();
                return;
            }
        } catch (const std::exception& error) {
            const std::string text = "Falha ao enviar \"" + path + "\":\n" + error.what() + tally();
            FQueue.clear();
            application->MessageBox(text, AppTitle, mbError);
            return;
        }
        if (UploadAborted()) {
            const std::string text = "Transferência abortada." + tally();
            FQueue.clear();
            application->MessageBox(text, AppTitle, mbInformation);
            return;
        }
        ++sent;
    }
    application->MessageBox(sent == 1 ? std::string("Arquivo transmitido com sucesso!")
                                      : std::to_string(sent) + " arquivos transmitidos com sucesso!",
                            AppTitle, mbInformation);
}

void TFrmPrincipal::dragEnterEvent(QDragEnterEvent* AEvent) {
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
        config = LoadFtpConfiguration();
        FVerifySize = config.VerifySize;
    } catch (const EConfigurationError& error) {
        if (application) application->MessageBox(error.Message(), AppTitle, mbError);
        return;
    }
    try {
        IdFTPMorva->SetUsername(config.FtpUserName);
        IdFTPMorva->SetPassword(config.FtpPassword);
        IdFTPMorva->SetHost(config.FtpServerHost);
        IdFTPMorva->SetPort(config.Port);
        IdFTPMorva->SetPassive(ChkBxConexaoPassiva->isChecked());
        IdFTPMorva->SetTlsMode(config.Tls);
        IdFTPMorva->SetTlsTrust(config.TlsTrust);
        TIdFtpProxySettings& proxy = IdFTPMorva->ProxySettings();
        if (ChkBxProxy->isChecked()) {
            proxy.SetHost(StdText(EdtServProxy->text()));
            proxy.SetPort(StrToInt(EdtPorta->text()));
            proxy.SetUserName(StdText(EdtUserName->text()));
            proxy.SetPassword(StdText(EdtSenha->text()));
            proxy.SetProxyType(config.ProxyType);
        } else {
            proxy.SetProxyType(fpcmNone);
        }
        IdFTPMorva->OpenFtpSession(true, -1);
        IdFTPMorva->ChangeRemoteDir(config.RemoteDir);
    } catch (...) {
        if (FClosing || !application) return;
        application->MessageBox(
            "Não foi possível se conectar ao servidor de FTP.\r"
            "Verifique sua conexão com a internet e tente novamente.",
            "MORVA", mbInformation);
        application->Terminate();
    }
}

bool TFrmPrincipal::AwaitingDataConnection() const {
    if (FWorking || !dynamic_cast<TIdSimpleServer*>(IdFTPMorva->TransferChannel())) return false;
    const std::int32_t code = IdFTPMorva->LastReply().NumericCode();
    return code == 125 || code == 150;
}

void TFrmPrincipal::AbortButtonClick() {
    FStopRequested = true;
    // No work event comes while the listener waits for the server: end that wait now.
    if (AwaitingDataConnection()) {
        FStopRequested = false;
        IdFTPMorva->AbortTransfer();
        return;
    }
    // Nor while a server that stopped reading keeps the data connection full, or stays
    // silent before the data: a request that no work event has taken within a moment ends
    // the transfer from here.
    QTimer::singleShot(StalledAbortMs, this, [this] {
        if (!FStopRequested || !AbortButton->isVisible()) return;
        Handle([this] {
            FStopRequested = false;
            if (FWorking) {
                IdFTPMorva->AbortTransfer();
                return;
            }
            // No reply comes to end the wait: the connection goes, the next upload reconnects.
            FAbortedWaiting = true;
            IdFTPMorva->DropSocket();
        });
    });
}

bool TFrmPrincipal::UploadAborted() const { return FAbortedWaiting || IdFTPMorva->TransferAborted(); }

void TFrmPrincipal::IdFTPMorvaDisconnected(TComponent*) { StatusBar1->SetPanelText(1, "Disconectado."); }

// --- transfer progress ---

void TFrmPrincipal::IdFTPMorvaWorkBegin(TComponent*, TWorkMode, std::int64_t AWorkCountMax) {
    AbortButton->setVisible(true);
    FStopRequested = false;
    FWorking = true;
    FMeter.Begin(AWorkCountMax, Clock());
    ProgressBar1->setRange(0, std::max(FMeter.ProgressMaximum(), 1));
    FDisplayedAt = Clock() - DisplayIntervalMs;
}

void TFrmPrincipal::IdFTPMorvaWork(TComponent*, TWorkMode AWorkMode, std::int64_t AWorkCount) {
    const std::int64_t now = Clock();
    FMeter.Work(AWorkCount, now);
    // The screen follows at most about 30 times a second.
    const bool display = now - FDisplayedAt >= DisplayIntervalMs;
    if (display) {
        FDisplayedAt = now;
        StatusBar1->SetPanelText(1, Text(FMeter.StatusText(AWorkMode, QLocale().decimalPoint().at(0).toLatin1())));
    }
    if (FStopRequested) IdFTPMorva->AbortTransfer();
    if (display) ProgressBar1->setValue(FMeter.ProgressPosition(AWorkCount));
    FStopRequested = false;
}

void TFrmPrincipal::IdFTPMorvaWorkEnd(TComponent*, TWorkMode) {
    AbortButton->setVisible(false);
    StatusBar1->SetPanelText(1, "Transferencia completada.");
    ProgressBar1->setValue(0);
    FMeter.End();
    FWorking = false;
}

// --- protocol log ---

void TFrmPrincipal::IdFTPMorvaStatus(TComponent*, TIdStatus, const std::string& AStatusText) {
    AddLogEntry(AStatusText);
    StatusBar1->SetPanelText(1, Text(AStatusText));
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
    DebugListBox->addItem(Text(AText));
    DebugListBox->setCurrentRow(DebugListBox->count() - 1);
}

void TFrmPrincipal::DebugListBoxDrawItem(QPainter& ACanvas, int AIndex, const QRect& ARect, bool ASelected) {
    const QListWidgetItem* item = DebugListBox->item(AIndex);
    if (!item) return;
    const QString text = item->text();
    QColor colour = DrawnAsSent(StdText(text)) ? QColor(255, 0, 0) : QColor(0, 0, 255);
    QColor background = DebugListBox->palette().color(QPalette::Base);
    if (ASelected) {
        background = QColor(10, 95, 137);
        colour = Qt::white;
    }
    ACanvas.fillRect(ARect, background);
    ACanvas.setPen(colour);
    ACanvas.setFont(DebugListBox->font());
    ACanvas.drawText(ARect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

}  // namespace morva
