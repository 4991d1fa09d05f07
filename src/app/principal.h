// The main window: one button sends a chosen local file to the configured FTP server
// (connecting first when needed), another aborts the running transfer; a progress bar and
// the status bar show the transfer, and a list shows the FTP control dialogue with the
// account and directory masked.
#pragma once

#include <QFrame>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/transfer_meter.h"
#include "net/core/component.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPainter;
class QProgressBar;
class QPushButton;

namespace morva {

class TIdAntiFreeze;
class TIdFTP;
class TIdLogEvent;

// The file-open dialog. Execute shows it modally; tests answer through OnExecute.
class TOpenDialog {
public:
    std::string Title;
    std::string Filter;  // "description|pattern", as many pairs as wanted
    const std::string& FileName() const { return FFileName; }

    // True when a file was chosen (FileName holds its path).
    bool Execute(QWidget* AParent);

    // When set, called instead of showing the dialog: a path, or none to cancel.
    std::function<std::optional<std::string>(const TOpenDialog& ADialog)> OnExecute;

private:
    std::string FFileName;
};

// A status bar of panels side by side; the last one takes the rest of the width.
class TStatusBar : public QFrame {
public:
    TStatusBar(QWidget* AParent, std::initializer_list<int> APanelWidths);
    QString PanelText(int AIndex) const;
    void SetPanelText(int AIndex, const QString& AText);
    QRect PanelRect(int AIndex) const;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    std::vector<int> FWidths;
    std::vector<QLabel*> FPanels;
};

// A bar that moves the top edge of a bottom-aligned control up and down.
class TSplitter : public QWidget {
public:
    TSplitter(QWidget* AParent, QWidget* AControl, int AMinSize);

protected:
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;

private:
    QWidget* FControl;
    int FMinSize;
    int FGrabOffset = 0;
};

class TFrmPrincipal : public QWidget {
public:
    explicit TFrmPrincipal(QWidget* AParent = nullptr);
    ~TFrmPrincipal() override;

    // --- controls ---
    QFrame* PnlBotoes;
    QLabel* Image1;
    QLabel* Label2;
    QFrame* CommandPanel;
    QPushButton* UploadButton;
    QPushButton* AbortButton;
    QCheckBox* ChkBxConexaoPassiva;
    QCheckBox* ChkBxProxy;
    QLabel* Label1;
    QLineEdit* EdtServProxy;
    QLabel* Label3;
    QLineEdit* EdtPorta;
    QLabel* Label4;
    QLineEdit* EdtUserName;
    QLabel* Label5;
    QLineEdit* EdtSenha;
    QProgressBar* ProgressBar1;
    TSplitter* Splitter1;
    QListWidget* DebugListBox;
    TStatusBar* StatusBar1;

    // --- components ---
    TIdFTP* IdFTPMorva;
    TIdLogEvent* IdLogEvent1;
    TIdAntiFreeze* IdAntiFreeze1;
    TOpenDialog UploadOpenDialog1;

    // The clock of the transfer display (monotonic milliseconds); tests may set another.
    std::function<std::int64_t()> Clock;

    // --- handlers ---
    void FormCreate();
    void FormShow();
    void UploadButtonClick();
    void AbortButtonClick();
    void IdFTPMorvaDisconnected(TComponent* ASender);
    void IdFTPMorvaWorkBegin(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCountMax);
    void IdFTPMorvaWork(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCount);
    void IdFTPMorvaWorkEnd(TComponent* ASender, TWorkMode AWorkMode);
    void IdFTPMorvaStatus(TComponent* ASender, TIdStatus AStatus, const std::string& AStatusText);
    void IdLogEvent1Received(TComponent* ASender, const std::string& AText, const std::string& AData);
    void IdLogEvent1Sent(TComponent* ASender, const std::string& AText, const std::string& AData);
    void DebugListBoxDrawItem(QPainter& ACanvas, int AIndex, const QRect& ARect, bool ASelected);

    // Uploads files one after another on the open connection, each as "Enviar Arquivo"
    // uploads a chosen file: dropped files and files named on the command line. Returns at
    // once; the uploads run from the event loop. Files that come while an upload runs wait
    // their turn; folders are refused. One box at the end says how many files were sent;
    // an error or an abort stops the queue.
    void UploadFiles(const QStringList& APaths);

    // A command (connection or upload) is running; a further upload click is ignored.
    bool Busy() const { return FBusy; }
    double TransferRate() const { return FMeter.TransferRate(); }

protected:
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void dragEnterEvent(QDragEnterEvent* AEvent) override;
    void dropEvent(QDropEvent* AEvent) override;

private:
    void CreateControls();
    void CreateComponents();
    void ConnectToServer();
    // Uploads one file under its own name; false when the window was closed meanwhile.
    // With size verification on, a file the server holds at another size than was sent,
    // or a local file that changed size while it was sent (not one deleted meanwhile),
    // raises an error.
    bool SendFile(const std::string& APath);
    // After a failed upload: a connection that the server closed or reset without the
    // failed call noticing it (a reset reported by a read leaves the socket open) is noticed
    // now, without waiting, so that the next upload reconnects.
    void NoticeLostConnection();
    // The last upload was ended by Abortar: its transfer aborted, or its connection dropped
    // while the server stayed silent.
    bool UploadAborted() const;
    // The checks of SendFile after an upload that was not aborted.
    void VerifyUpload(const std::string& APath, const std::string& ARemoteName, std::int64_t ASentSize);
    void QueueFiles(const QStringList& APaths);
    void UploadQueue();
    void AddProtocolLines(const std::string& APrefix, const std::string& AData);
    void AddLogEntry(const std::string& AText);
    // The active-mode listener waits for the server: an abort cannot wait for a work event.
    bool AwaitingDataConnection() const;
    void ShowTransferDisplay(TWorkMode AWorkMode, std::int64_t AWorkCount);

    // Owns the non-visual components.
    std::unique_ptr<TComponent> FComponents;
    bool FStopRequested = false;
    TTransferMeter FMeter;
    bool FWorking = false;         // between work begin and work end
    bool FBusy = false;            // an upload command runs
    bool FAbortedWaiting = false;  // Abortar dropped the connection while a reply was awaited
    bool FClosing = false;         // the window was closed while a command ran
    bool FShown = false;
    std::int64_t FDisplayedAt = 0; // when the transfer display was last refreshed
    std::deque<std::string> FQueue; // files waiting to be uploaded
    bool FVerifySize = true;       // [upload] verify of the configuration read at connect
};

}  // namespace morva
