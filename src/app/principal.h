// The main window: one button sends a chosen local file to the configured FTP server
// (connecting first when needed), another aborts the running transfer; a progress bar and
// the status bar show the transfer, and a list shows the FTP control dialogue with the
// account and directory masked.
#pragma once

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/log_list.h"
#include "app/open_dialog.h"
#include "app/splitter.h"
#include "app/status_bar.h"
#include "app/transfer_meter.h"
#include "net/core/component.h"
#include "transfer/publisher.h"
#include "transfer/upload_pool.h"
#include "transfer/uploader.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPainter;
class QProgressBar;
class QPushButton;

namespace morva {

class TIdAntiFreeze;
class TIdFTP;
class TIdLogEvent;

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
    TLogListBox* DebugListBox;
    TStatusBar* StatusBar1;

    // --- components ---
    TIdFTP* IdFTPMorva;
    TIdLogEvent* IdLogEvent1;
    TIdAntiFreeze* IdAntiFreeze1;
    TOpenDialog UploadOpenDialog1;

    // The clock of the transfer display (monotonic milliseconds); tests may set another.
    std::function<std::int64_t()> Clock;
    // Where ConnectToServer reads the configuration's variables; tests may set another.
    TEnvironment Environment;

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
    // their turn. One box at the end says how many files were sent; an error or an abort
    // stops the queue. Folders among the paths are published after the files, each as a
    // folder of the same name under the remote directory (see PublishFolder). The paths are
    // as PathText gives them (qt_text.h), so that a name that is not UTF-8 is kept.
    void UploadFiles(const QStringList& APaths);
    // Publishes a folder after what is queued: as a folder of the same name under the
    // remote directory, or (AMirror) its contents into the remote directory itself; an
    // empty AFolder is the configured [publish] local_dir. Unchanged files are skipped.
    // With ADelete what is on the server only goes too, after a box that lists it says
    // "Sim". The progress bar and the rate cover the whole job, the status bar names the
    // file, "Abortar" ends the file and the job, and one box at the end says what happened.
    void PublishFolder(const QString& AFolder, bool AMirror, bool ADelete);

    // "Configurar servidor" (also from the banner's context menu and Ctrl+,): true when the
    // user saved. The passive box then takes the saved state.
    bool ShowSettings();
    // Opens "Configurar servidor" over the window (modal to it, without blocking) when the
    // configuration lacks the server or the account.
    void ConfigureIfIncomplete();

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
    // A password (the account's, or the SOCKS proxy's) that neither the environment nor the
    // file gives: the keyring's under AKey, or asked (and kept in memory for the run).
    // False, having said why, when there is none.
    bool ResolvePassword(const std::string& AKey, const QString& ATitle, std::string& APassword);
    // The answer to a certificate nobody vouches for: the dialog, unless the user trusted
    // it already in this run; "Confiar sempre" saves it as the pin.
    bool CertificateDecision(const TIdTlsCertificateInfo& ACertificate);
    struct TFolderJob {
        std::string Folder;  // empty: the configured one
        TPublishMode Mode = pmFolder;
        bool Delete = false;
    };

    // Adds files to the upload queue and folders to the folder jobs.
    void QueueFiles(const QStringList& APaths);
    // Sends the queued files, then publishes the queued folders, until an error or an abort.
    void UploadQueue();
    // The pool's connections and session settings from the configuration; returns the
    // connections.
    int SetUpPool();
    // Sends the queued files, with one box at the end; whether all were sent.
    void FailedFilesBox(const TQueueResult& ARun);
    bool RunFileQueue();
    // One folder job, with its box at the end; whether it was carried out whole.
    bool RunFolderJob(const TFolderJob& AJob);
    void PublishEntryStarted(int AIndex, int ATotal, const std::string& APath);
    void TransferPhaseChanged(TTransferPhase APhase);
    void FileDone(const TUploadResult& AResult);
    void UploadResumed(const std::string& ARemoteName, std::int64_t AOffset);
    void ResumeRefused(const std::string& ARemoteName, TResumeRefusal AReason);
    void AddProtocolLines(const std::string& APrefix, const std::string& AData);
    void SessionLog(int AConnection, TSessionLogKind AKind, const std::string& AText);
    void PoolProgress(std::int64_t ASent, std::int64_t ATotal);
    void AddLogEntry(const std::string& AText);
    void ShowTransferDisplay(TWorkMode AWorkMode, std::int64_t AWorkCount);

    // Owns the non-visual components.
    std::unique_ptr<TComponent> FComponents;
    // Works on IdFTPMorva: goes before it.
    std::unique_ptr<TUploader> FTransfer;
    // Spreads queued files over further sessions; works on FTransfer: goes before it.
    std::unique_ptr<TUploadPool> FPool;
    // A queue runs over several sessions: the bar and the rate show the whole job.
    bool FJobDisplay = false;
    TTransferMeter FMeter;
    std::string FSocksProxy;  // "SOCKS5 host:port" of the connection's SOCKS proxy, for the log
    bool FBusy = false;            // an upload command runs
    bool FClosing = false;         // the window was closed while a command ran
    bool FShown = false;
    std::int64_t FDisplayedAt = 0; // when the transfer display was last refreshed
    std::int64_t FResumeOffset = 0; // the bytes already on the server of the upload being resumed
    std::map<std::string, std::string> FAskedPasswords;  // by keyring key, for this run only
    std::set<std::string> FTrustedCertificates;          // "Só desta vez", for this run
    std::deque<TFolderJob> FFolderJobs;
    std::vector<std::string> FHeldPaths;  // dropped while a folder's files go over the pool
    // While a folder job runs: its publisher, the file it sends ("Enviando 2 de 9: a.css")
    // and the job's bytes sent before that file.
    TPublisher* FPublisher = nullptr;
    bool FPlanning = false;     // its plan is being made (the server's folders listed)
    bool FPlanAborted = false;  // "Abortar" while the plan was made: nothing is to be sent
    std::string FJobText;
    std::int64_t FJobBytesBefore = 0;
};

}  // namespace morva
