#include "app/batch.h"

#include <unistd.h>

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/keyring.h"
#include "app/protocol_log.h"
#include "sftp/sftp_client.h"
#include "transfer/configured_session.h"
#include "transfer/ftp_session.h"
#include "transfer/publish_texts.h"
#include "app/qt_text.h"
#include "app/terminal_text.h"
#include "common/flag_scope.h"
#include "transfer/folder_watcher.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace morva {

namespace {

const char* const ProgramName = "morva-ftp";

// Why the server's key was refused, and what to do about it.
std::string HostKeyRefusedText(const TFtpConfiguration& AConfig, const ESshHostKeyError& AError) {
    const std::string server = AConfig.FtpServerHost + ":" + std::to_string(AConfig.Port);
    if (AError.Changed())
        return "A chave do servidor " + server + " mudou: ela é " + AError.Fingerprint() +
               ", não a conhecida. A conexão foi recusada antes de qualquer login. Se o servidor trocou mesmo de "
               "chave, confirme a nova com o administrador e atualize host_key na seção [sftp] ou o known_hosts.";
    return "A chave do servidor " + server + " não é conhecida: " + AError.Fingerprint() +
           ". A conexão foi recusada antes de qualquer login.\nConfira a impressão digital com o administrador do "
           "servidor e fixe-a com host_key=" + AError.Fingerprint() + " na seção [sftp] da configuração ou com "
           "MORVA_FTP_HOST_KEY=" + AError.Fingerprint() + ".";
}

}  // namespace

TBatchRun::TBatchRun(TCommandLine ALine, TEnvironment AEnvironment, std::FILE* AErrors, std::FILE* AOutput)
    : FLine(std::move(ALine)),
      FEnvironment(std::move(AEnvironment)),
      FErrors(AErrors),
      FOutput(AOutput),
      FProgress(AErrors, isatty(fileno(AErrors)) == 1, &MonotonicMs) {
    FComponents = std::make_unique<TComponent>(nullptr);
    // The same component settings as the window's.
    FFtp = TComponent::Create<TIdFTP>(FComponents.get());
    FFtp->SetRecvBufferSize(8192);
    FFtp->SetSendBufferSize(4096);
    FFtp->OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Log(AText); };

    FLog = TComponent::Create<TIdLogEvent>(FComponents.get());
    FLog->SetLogTime(false);
    FLog->SetReplaceCRLF(false);
    FLog->SetActive(true);
    FLog->OnReceived = [this](TComponent*, const std::string&, const std::string& AData) {
        for (const std::string& entry : ProtocolLogEntries("<<- ", AData)) Log(entry);
    };
    FLog->OnSent = [this](TComponent*, const std::string&, const std::string& AData) {
        for (const std::string& entry : ProtocolLogEntries("->> ", AData)) Log(entry);
    };
    FFtp->SetIntercept(FLog);

    // Pumped during the network waits: a signal ends the run from there.
    FPump = TComponent::Create<TIdAntiFreeze>(FComponents.get());
    FPump->SetIdleTimeOut(50);
    FPump->SetOnlyWhenIdle(false);

    FTransfer = std::make_unique<TUploader>(std::make_unique<TConfiguredSession>(
        std::make_unique<TFtpSession>(*FFtp), [this](TSessionLogKind, const std::string& AText) { Log(AText); }));
    FTransfer->OnConnectNeeded = [this](TUploader*) { Connect(); };

    FRunner = std::make_unique<TJobRunner>(*FTransfer);
    FRunner->OnSettings = [this](TJobRunner*) {
        TJobSettings settings;
        try {
            settings.Configuration = LoadFtpConfiguration(FEnvironment);
        } catch (const EConfigurationError& error) {
            settings.Problem = error.Message();
        }
        std::string stateProblem;  // told when the session connects
        // The same component settings as the window's, for the further sessions too.
        settings.Sessions = {FFtp->RecvBufferSize(), FFtp->SendBufferSize(), 0,
                             UsableStateFolder(FEnvironment, stateProblem)};
        return settings;
    };
    // Nobody is there to answer: a certificate no authority vouches for is trusted only by
    // the fingerprint pinned in the configuration.
    FRunner->OnTrustQuestion = [](TJobRunner*, const TTrustQuestion&) { return false; };
    // So is an SSH host key that no known_hosts holds: the message says how to pin it.
    FRunner->OnHostKeyQuestion = [](TJobRunner*, const THostKeyQuestion&) { return haRefuse; };
    FRunner->OnLog = [this](TJobRunner*, const std::string& ALine) { Log(ALine); };
    FRunner->OnError = [this](TJobRunner*, const std::string& ALine) { Error(ALine); };
    FRunner->OnSessionLog = [this](TJobRunner*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
        for (const std::string& entry : SessionLogEntries(AConnection, AKind, AText)) Log(entry);
    };
    FRunner->OnJobStarted = [this](TJobRunner*, int AFiles, std::int64_t ABytes) {
        FVerified = true;
        FBytesDone = 0;
        // A watch burst of renames or removals only has no progress to show.
        if (AFiles > 0 || !FWatchLoop) FProgress.Start(ABytes, AFiles);
    };
    FRunner->OnEntryStarted = [this](TJobRunner*, int AIndex, int ATotal, const std::string& APath) {
        Log(PublishEntryText(AIndex, ATotal, APath));
    };
    FRunner->OnFileDone = [this](TJobRunner* ASender, int, const TUploadResult& AResult) {
        const TJobPhase phase = ASender->Phase();
        if ((phase != jpFiles && phase != jpPooledFiles) || AResult.Outcome != uoSent ||
            AResult.Verification != uvUnknown)
            return;
        FVerified = false;
        Error("O servidor não informa o tamanho de \"" + AResult.RemoteName + "\"; o envio não pôde ser verificado.");
    };
    FRunner->OnJobFileDone = [this](TJobRunner*, std::int64_t ABytesDone) {
        FBytesDone = ABytesDone;
        FProgress.FileDone(ABytesDone);
    };
    FRunner->OnProgress = [this](TJobRunner* ASender, std::int64_t ASent, std::int64_t) {
        // Over several sessions a file's end is drawn by OnJobFileDone already.
        const bool pooled = ASender->Phase() == jpPooledFiles || ASender->Phase() == jpPooledFolder;
        if (!pooled || ASent != FBytesDone) FProgress.Bytes(ASent);
    };
    FRunner->OnJobEnded = [this](TJobRunner*, const TJobResult& AResult) {
        FJobDone = AResult.FolderJob ? FolderJobEnded(AResult) : FileJobEnded(AResult);
    };
    FEventContext = std::make_unique<QObject>();
    // Raised on a session's thread: what it reports is taken in on this one, at the next pump.
    FRunner->OnEventsWaiting = [this](TJobRunner*) {
        QMetaObject::invokeMethod(
            FEventContext.get(), [this] { FRunner->DeliverEvents(); }, Qt::QueuedConnection);
    };
    // The progress line's pace: the run waits on the network with its pump running, which
    // fires the timer.
    auto* ticker = new QTimer(FEventContext.get());
    QObject::connect(ticker, &QTimer::timeout, ticker, [this] { FProgress.Tick(); });
    ticker->start(static_cast<int>(TBatchProgress::TerminalIntervalMs));
}

TBatchRun::~TBatchRun() {
    // The further sessions end before the session they were started from.
    FRunner.reset();
}

void TBatchRun::Log(const std::string& ALine) { FProgress.Log(ALine); }

// Goes through the progress display, so that a bar standing on the terminal is cleared before the
// message. It only writes: the caller still has to return its own failure.
void TBatchRun::Error(const std::string& AText) { FProgress.Log(std::string(ProgramName) + ": " + AText); }

void TBatchRun::Interrupt() {
    FInterrupted = true;
    // Watching between two bursts: nothing is under way.
    if (FWatchLoop && !FSendingChanges) FWatchLoop->quit();
    FRunner->Interrupt(FConfiguration.Timeout > 0 ? std::min(FConfiguration.TimeoutMs(), InterruptLimitMs)
                                                  : InterruptLimitMs);
}

// A password that neither the environment nor the file gives: the keyring's, when the run
// has one (a desktop terminal's session bus); else an error that names where to give it.
// Never an empty password in its place: there is nobody to ask.
bool TBatchRun::KeyringPassword(const std::string& AKey, const char* AVariable, const char* AFileKey,
                                std::string& APassword) {
    // APassword is written only when the keyring has the entry; in every other case it stays as it
    // was and the false return ends the loading.
    const TKeyringResult stored = TKeyring::Read(AKey);
    if (stored.Status == ksDone) {
        APassword = stored.Password;
        return true;
    }
    // A refusal puts the keyring's own failure text on a line before this one, a missing entry
    // extends the sentence, and other states leave it as it is.
    std::string text = "A senha de " + AKey + " não foi informada";
    if (stored.Status == ksRefused)
        text = KeyringFailureText(stored, AKey) + "\n" + text;
    else if (stored.Status == ksNotFound)
        text += " e não está no chaveiro do sistema";
    Error(text + ".\nDefina-a em " + AVariable + " ou na chave " + AFileKey + " de " +
          ConfigurationFilePath(FEnvironment) + " (modo 600), ou guarde-a no chaveiro com morva-ftp --configure.");
    return false;
}

bool TBatchRun::LoadConfiguration() {
    if (FConfigured) return true;
    bool passwordGiven = false;
    bool socksPasswordGiven = false;
    try {
        FConfiguration = LoadFtpConfiguration(FEnvironment, &passwordGiven, &socksPasswordGiven);
        FPassive = PassiveSetting(FEnvironment);
    } catch (const EConfigurationError& error) {
        Error(error.Message());
        return false;
    }
    const TFtpConfiguration& config = FConfiguration;
    // Over SFTP a key file or the agent may log in without a password.
    const bool keyLogin = config.Protocol == ptSftp && (!config.KeyFile.empty() || !config.AgentSocket.empty());
    if (!passwordGiven && keyLogin) {
        const TKeyringResult stored = TKeyring::Read(TKeyring::Key(config.FtpUserName, config.FtpServerHost, config.Port));
        if (stored.Status == ksDone) FConfiguration.FtpPassword = stored.Password;
    } else if (!passwordGiven &&
        !KeyringPassword(TKeyring::Key(config.FtpUserName, config.FtpServerHost, config.Port), "MORVA_FTP_PASSWORD",
                         "password da seção [server]", FConfiguration.FtpPassword))
        return false;
    if (SocksPasswordWanted(config, socksPasswordGiven) &&
        !KeyringPassword(TKeyring::SocksKey(config.SocksUserName, config.SocksHost, config.SocksPort),
                         "MORVA_FTP_SOCKS_PASSWORD", "socks_password da seção [proxy]", FConfiguration.SocksPassword))
        return false;
    // A key file locked with a passphrase: the keyring's, unless the agent may hold the key.
    if (config.Protocol == ptSftp && !config.KeyFile.empty() && SshKeyFileNeedsPassphrase(config.KeyFile)) {
        const TKeyringResult stored = TKeyring::Read(TKeyring::KeyFileKey(config.KeyFile));
        if (stored.Status == ksDone) {
            FConfiguration.KeyPassphrase = stored.Password;
        } else if (config.AgentSocket.empty()) {
            Error("A chave SSH " + config.KeyFile + " tem senha, e ela não está no chaveiro do sistema.\n"
                  "Guarde-a com morva-ftp --configure (Senha da chave SSH) ou use o agente SSH (SSH_AUTH_SOCK).");
            return false;
        }
    }
    std::string stateProblem;
    const std::string stateFolder = UsableStateFolder(FEnvironment, stateProblem);
    if (config.Resume && !stateProblem.empty()) Log(stateProblem);
    FTransfer->SetStateFolder(stateFolder);
    // Nobody is there to press Abortar: every wait of the run has the configured limit.
    FTransfer->Session().SetReadTimeout(config.TimeoutMs());
    FConfigured = true;
    return true;
}

bool TBatchRun::Connect() {
    if (!LoadConfiguration()) return false;
    try {
        // As the window connects with its boxes as they start: the passive setting, no proxy
        // fields.
        TConnectOptions options;
        options.Passive = FPassive;
        FTransfer->Connect(FConfiguration, options);
        return true;
    } catch (const ERemoteDirError& error) {
        // Nothing is sent, planned or deleted outside the folder.
        if (!FInterrupted) Error(error.what());
        return false;
    } catch (const ESshHostKeyError& error) {
        if (!FInterrupted) Error(HostKeyRefusedText(FConfiguration, error));
        return false;
    } catch (const ESshLoginError& error) {
        if (!FInterrupted) Error(std::string("O servidor de SFTP recusou o login: ") + error.what());
        return false;
    } catch (const std::exception& error) {
        if (!FInterrupted && FConfiguration.Protocol == ptSftp) {
            Error(std::string("Não foi possível se conectar ao servidor de SFTP: ") + error.what());
            return false;
        }
        if (!FInterrupted) Error(std::string("Não foi possível se conectar ao servidor de FTP: ") + error.what());
        return false;
    }
}

int TBatchRun::Exec() {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (const QString& path : FLine.Files) {
        const std::string local = PathBytes(path);
        std::error_code error;
        if (std::filesystem::is_directory(local, error))
            folders.push_back(local);
        else
            files.push_back(local);
    }
    if (FLine.DryRun && !files.empty()) {
        Error("--dry-run plans folders only, not files such as " + files.front() + ".");
        return 2;
    }
    bool ok = true;
    if (!files.empty()) {
        FRunner->Add(files);
        ok = RunJobs();
    }
    for (std::size_t i = 0; ok && i < folders.size(); ++i) ok = PublishFolder(folders[i], pmFolder);
    if (FLine.Watch) {
        ok = ok && Watch();
        // A signal is the way a watch ends.
        if (FInterrupted) {
            Log("Observação encerrada.");
            return 0;
        }
        return ok ? 0 : 1;
    }
    if (ok && FLine.Mirror) ok = Mirror();
    if (FInterrupted) Error("Interrompido.");
    return ok && !FInterrupted ? 0 : 1;
}

bool TBatchRun::RunJobs() {
    FJobDone = false;
    return FRunner->Run() && FJobDone;
}

bool TBatchRun::FileJobEnded(const TJobResult& AResult) {
    FProgress.Finish();
    const TQueueResult& run = AResult.Files;
    for (const std::string& line : FailedFileLines(run.Failed)) Error("Falha ao enviar " + line);
    if (run.Last && run.Last->Outcome == uoFailed)
        Error("Falha ao enviar \"" + run.Last->LocalPath + "\": " + run.Last->ErrorText);
    else if (run.Last && run.Last->Outcome == uoAborted)
        Error("Transferência abortada: \"" + run.Last->LocalPath + "\".");
    if (run.Last && !IncompleteCopyText(*run.Last).empty()) Error(IncompleteCopyText(*run.Last));
    if (!run.Complete())
        Error(FilesTallyText(run.Sent, run.Total));
    else
        Log(FilesSentText(run.Sent));
    return run.Complete() && FVerified;
}

std::string TBatchRun::MirrorFolder() {
    std::string folder = PathBytes(FLine.MirrorDir);
    if (folder.empty()) {
        if (!LoadConfiguration()) return std::string();
        folder = FConfiguration.PublishLocalDir;
        if (folder.empty())
            Error("--mirror sem pasta: nomeie a pasta ou defina local_dir na seção [publish] da configuração.");
    }
    return folder;
}

bool TBatchRun::Mirror() {
    const std::string folder = MirrorFolder();
    return !folder.empty() && PublishFolder(folder, pmMirror);
}

bool TBatchRun::Watch() {
    FWatchedFolder = MirrorFolder();
    if (FWatchedFolder.empty() || !LoadConfiguration()) return false;
    const std::vector<std::string> exclude = FConfiguration.PublishExclude;
    TFolderWatcher watcher(FWatchedFolder, [exclusions = WatchExclusions(FWatchedFolder, exclude)](
                                               const std::string& APath, bool AFolder) {
        return WatchIgnored(exclusions, APath, AFolder);
    });
    watcher.SetSettleMs(WatchSettleMs(FEnvironment));
    // Raised on the watcher's thread: the burst is taken on this one.
    watcher.OnChangesWaiting = [this](TFolderWatcher*) {
        QMetaObject::invokeMethod(
            FEventContext.get(), [this] { SendChanges(); }, Qt::QueuedConnection);
    };
    // Watched from before the mirror: what changes while it runs is sent after it.
    try {
        watcher.Start();
    } catch (const std::exception& error) {
        Error(error.what());
        return false;
    }
    const TFlagScope sending(FSendingChanges);
    if (!PublishFolder(FWatchedFolder, pmMirror)) return false;
    Log("Observando \"" + FWatchedFolder + "\": cada alteração salva é enviada ao servidor.");
    QEventLoop loop;
    FWatcher = &watcher;
    FWatchLoop = &loop;
    struct TWatchScope {
        TBatchRun& Run;
        ~TWatchScope() {
            Run.FWatcher = nullptr;
            Run.FWatchLoop = nullptr;
        }
    } watching{*this};
    FSendingChanges = false;
    SendChanges();
    if (!FInterrupted) loop.exec();
    watcher.Stop();
    return true;
}

void TBatchRun::SendChanges() {
    // A burst that settles while a job runs waits for its end.
    if (FSendingChanges || !FWatcher) return;
    const TFlagScope sending(FSendingChanges);
    while (!FInterrupted) {
        TWatchChanges changes = FWatcher->Take();
        const bool retry = FRetryDue && FRescanDue;
        FRetryDue = false;
        if (changes.Empty() && !retry) break;
        bool done = false;
        if (changes.Rescan != wrNone || FRescanDue) {
            Log(WatchRescanText(changes.Rescan));
            FRescanDue = false;
            done = PublishFolder(FWatchedFolder, pmMirror);
        } else {
            FRunner->AddWatchBurst(TFolderJob{FWatchedFolder, pmMirror, FLine.Delete, false}, std::move(changes));
            done = RunJobs();
        }
        // What did not arrive is found by comparing the whole tree, with the next burst or
        // after a while.
        if (!done && !FInterrupted) FRescanDue = true;
        if (done) FRetryMs = 0;
    }
    if (FInterrupted && FWatchLoop) FWatchLoop->quit();
    if (!FRescanDue || FInterrupted || FRetryScheduled) return;
    FRetryMs = FRetryMs == 0 ? WatchRetryMs(FEnvironment) : std::min(2 * FRetryMs, std::max(MaxRetryMs, FRetryMs));
    FRetryScheduled = true;
    QTimer::singleShot(FRetryMs, FEventContext.get(), [this] {
        FRetryScheduled = false;
        FRetryDue = true;
        SendChanges();
    });
}

bool TBatchRun::PublishFolder(const std::string& AFolder, TPublishMode AMode) {
    if (FInterrupted) return false;
    FRunner->AddFolderJob(TFolderJob{AFolder, AMode, FLine.Delete, FLine.DryRun, FLine.Checksum});
    return RunJobs();
}

bool TBatchRun::FolderJobEnded(const TJobResult& AResult) {
    if (AResult.Ran) {
        FProgress.Finish();
        if (AResult.Published.Complete()) {
            Log(AResult.Burst ? WatchBurstText(AResult.Published, AResult.Renamed) : PublishResultText(AResult.Published));
            return true;
        }
        Error(PublishResultText(AResult.Published));
        return false;
    }
    switch (AResult.End) {
        case jeDone:  // the plan of --dry-run
            for (const TPublishNotice& notice : AResult.Plan.Notices) Log(PublishNoticeText(notice));
            for (const TPublishEntry& entry : AResult.Plan.Entries)
                std::fputs((TerminalText(PublishPlanLine(AResult.Plan, entry)) + "\n").c_str(), FOutput);
            if (FLine.Verbose)
                for (const TPublishLeftOut& entry : AResult.Plan.LeftOut)
                    std::fputs((TerminalText(PublishLeftOutLine(AResult.Plan, entry)) + "\n").c_str(), FOutput);
            std::fflush(FOutput);
            return true;
        case jeConfiguration:
            Error(AResult.Text);
            return false;
        case jeNoFolder:
            Error("Nenhuma pasta a publicar: defina local_dir na seção [publish] da configuração.");
            return false;
        case jePlanFailed:
            if (!FInterrupted) Error(AResult.Text);
            return false;
        case jePlanAborted:
            Error(PublishResultText(AResult.Published));
            return false;
        default:
            return false;
    }
}

}  // namespace morva
