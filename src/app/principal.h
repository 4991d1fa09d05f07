// The main window: one button sends a chosen local file to the configured FTP server
// (connecting first when needed), another aborts the running transfer; a progress bar and
// the status bar show the transfer, and a list shows the FTP control dialogue with the
// account and directory masked.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/log_list.h"
#include "app/log_window.h"
#include "app/open_dialog.h"
#include "app/splitter.h"
#include "app/status_bar.h"
#include "app/transfer_meter.h"
#include "net/core/component.h"
#include "transfer/folder_watcher.h"
#include "transfer/configured_session.h"
#include "transfer/job_runner.h"
#include "transfer/sftp_session.h"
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
class TFrmArquivos;
class TSettingsDialog;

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
    // The session the window's uploads go over: FTP on IdFTPMorva, or SFTP.
    TRemoteSession& Session() const { return *FSession; }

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
    // AChecksum compares files whose size and time agree by the server's digest too.
    void PublishFolder(const QString& AFolder, bool AMirror, bool ADelete, bool AChecksum = false);
    // --watch: publishes the folder as PublishFolder does in mirror mode (an empty AFolder is
    // [publish] local_dir), then watches it and sends each change as it is saved, a burst
    // at a time, until the window closes. The status bar says so, with the time of the last
    // change sent; each transfer shows as usual and Abortar ends the one under way, not the
    // watch. The ends of its jobs go to the log instead of a box; with ADelete the question
    // before deletions is asked at the first publish only, and its answer holds.
    void WatchFolder(const QString& AFolder, bool ADelete);
    // The folder watched ("site/"), empty when none.
    std::string WatchedFolderName() const;

    // "Configurar servidor" (also from the banner's context menu and Ctrl+,): true when the
    // user saved. The passive box then takes the saved state; a session open with other
    // settings is ended (see SettingsSaved).
    bool ShowSettings();
    // Opens "Configurar servidor" over the window (modal to it, without blocking) when the
    // configuration lacks the server or the account.
    void ConfigureIfIncomplete();

    // "Arquivos no servidor" (also from the banner's context menu and Ctrl+L), over a further
    // session of the window's server: the window's session connects first when it is not open.
    void ShowRemoteFiles();
    TFrmArquivos* RemoteFiles() const { return FRemoteFiles.get(); }
    // The log list's context menu (also the log window's, without "Abrir registro em
    // janela"): "Copiar" (the selected entries), "Copiar tudo", "Salvar registro…", "Abrir
    // registro em janela", "Configurar servidor…". APosition is in AList's viewport.
    void ShowLogMenu(TLogListBox* AList, const QPoint& APosition);
    // "Salvar registro…": a file dialog, then the log's entries, masked as shown, written
    // as UTF-8 text, one entry a line.
    void SaveLog();
    // "Abrir registro em janela": the log window, made when there is none, shown and raised.
    TLogWindow* ShowLogWindow();
    TLogWindow* LogWindow() const { return FLogWindow; }

    // A job (an upload, a queue, a folder) that ran at least this long and ends while no
    // window of the program is active is also told by a desktop notification.
    int NotifyAfterMs() const { return FNotifyAfterMs; }
    void SetNotifyAfterMs(int AValue) { FNotifyAfterMs = AValue; }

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
    // "Salvar" in "Configurar servidor": the passwords typed there are this run's (never asked
    // again), and the window's session, when it was opened with other settings, is ended so
    // that the next upload connects with the saved ones; during a command, once it has ended.
    // The further sessions of a job end with it.
    void SettingsSaved(const TSettingsDialog& ADialog);
    // Ends the window's session when the configuration would now open it otherwise.
    void EndOutdatedSession();
    // The window's session is open, and the configuration would now open it otherwise.
    bool SessionOutdated();
    void EndSessionIfDue();
    // The answer to a certificate nobody vouches for: the dialog, unless the user trusted
    // it already in this run; "Confiar sempre" saves it as the pin.
    bool CertificateDecision(const TTrustQuestion& ACertificate);
    THostKeyAnswer HostKeyDecision(const THostKeyQuestion& AKey);
    // A status of the SFTP session, shown as the FTP component's are.
    void SftpStatus(const std::string& AText);
    // The SFTP session when it is the one the uploads go over; else none.
    TSftpSession* SftpSession() const;
    // Sends the queued files, then publishes the queued folders, until an error or an abort.
    void UploadQueue();
    // The job runner's events, shown.
    TJobSettings JobSettings();
    void JobPhaseChanged(TJobPhase APhase);
    void JobStarted(std::int64_t ABytes);
    void JobEnded(const TJobResult& AResult);
    void FileJobEnded(const TJobResult& AResult);
    void FolderJobEnded(const TJobResult& AResult);
    void JobProgress(std::int64_t ASent, std::int64_t ATotal);
    // Files failed while the others went on: one box lists them, and how the run ended.
    void FailedFilesBox(const TQueueResult& ARun);
    void PublishEntryStarted(int AIndex, int ATotal, const std::string& APath);
    void TransferPhaseChanged(TTransferPhase APhase);
    void FileDone(int AConnection, const TUploadResult& AResult);
    void AddProtocolLines(const std::string& APrefix, const std::string& AData);
    // A job's display covers the whole job (a folder job's, that of files over several
    // sessions), not the file the window's session sends.
    bool JobDisplay() const;
    void PoolProgress(std::int64_t ASent, std::int64_t ATotal);
    void AddLogEntry(const std::string& AText);
    // The end of a job that began at FJobStartedAt: told to the desktop when due.
    void JobEndNotice(const std::optional<std::string>& AText);
    void ShowTransferDisplay(TWorkMode AWorkMode, std::int64_t AWorkCount);
    // Runs the bursts of the watched folder that settled, each as a job.
    void SendWatchedChanges();
    // A job of the watch ended: told in the log and in the status bar.
    void WatchJobEnded(const TJobResult& AResult);
    void ShowWatching();

    // Owns the non-visual components.
    std::unique_ptr<TComponent> FComponents;
    // Works on IdFTPMorva: goes before it.
    TConfiguredSession* FSession = nullptr;  // FTransfer's
    std::unique_ptr<TUploader> FTransfer;
    // Runs the dropped files and the folder jobs; works on FTransfer: goes before it.
    std::unique_ptr<TJobRunner> FRunner;
    TTransferMeter FMeter;
    std::string FSocksProxy;  // "SOCKS5 host:port" of the connection's SOCKS proxy, for the log
    bool FBusy = false;            // an upload command runs
    bool FClosing = false;         // the window was closed while a command ran
    bool FShown = false;
    std::int64_t FDisplayedAt = 0; // when the transfer display was last refreshed
    std::map<std::string, std::string> FAskedPasswords;  // by keyring key, for this run only
    std::set<std::string> FTrustedCertificates;          // "Só desta vez", for this run
    bool FSessionEndDue = false;  // settings were saved during a command: looked at when it ends
    QPointer<TLogWindow> FLogWindow;
    int FNotifyAfterMs = 5000;
    std::int64_t FJobStartedAt = -1;  // of the running job (Clock); -1: none
    std::set<std::string> FTrustedHostKeys;              // the same for SSH host keys
    std::unique_ptr<TFrmArquivos> FRemoteFiles;
    // While a folder job runs: the file it sends ("Enviando 2 de 9: a.css").
    std::string FJobText;
    // --watch: the folder, whether its removals go too, whether a job of its runs now, the
    // time of the last change sent ("14:02:11"), whether the next burst compares all.
    std::string FWatchedFolder;
    bool FWatchDelete = false;
    bool FWatchJob = false;
    std::string FWatchSentAt;
    bool FWatchRescanDue = false;
    // Goes first: its thread posts to the window.
    std::unique_ptr<TFolderWatcher> FWatcher;
};

}  // namespace morva
