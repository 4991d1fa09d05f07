#include "app/batch.h"

#include <unistd.h>

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/keyring.h"
#include "app/protocol_log.h"
#include "app/publish_texts.h"
#include "app/qt_text.h"
#include "app/terminal_text.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace morva {

namespace {

const char* const ProgramName = "morva-ftp";

std::int64_t FileSize(const std::string& APath) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(APath, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// For the life of a job: whether it runs over the pool (APooled), and what the pool's file
// events do. Both are cleared when the job ends, also by an error.
class TPoolJobScope {
public:
    TPoolJobScope(TUploadPool& APool, bool& APooled, bool AOverPool, decltype(TUploadPool::OnFileDone) AOnFileDone)
        : FPool(APool), FPooled(APooled) {
        FPooled = AOverPool;
        if (AOverPool) FPool.OnFileDone = std::move(AOnFileDone);
    }
    ~TPoolJobScope() {
        FPooled = false;
        FPool.OnFileDone = nullptr;
    }
    TPoolJobScope(const TPoolJobScope&) = delete;
    TPoolJobScope& operator=(const TPoolJobScope&) = delete;

private:
    TUploadPool& FPool;
    bool& FPooled;
};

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
    FFtp->OnWorkBegin = [this](TComponent*, TWorkMode AMode, std::int64_t AMax) { WorkBegin(AMode, AMax); };
    FFtp->OnWork = [this](TComponent*, TWorkMode AMode, std::int64_t ACount) { Work(AMode, ACount); };
    FFtp->OnWorkEnd = [this](TComponent*, TWorkMode AMode) { WorkEnd(AMode); };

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

    FTransfer = std::make_unique<TUploader>(*FFtp);
    FTransfer->OnConnectNeeded = [this](TUploader*) { Connect(); };
    FTransfer->OnSessionEnded = [this](TUploader*) { Log("O servidor encerrou a conexão ociosa; reconectando."); };
    FTransfer->OnResume = [this](TUploader*, const std::string& AName, std::int64_t AOffset) {
        FFileOffset = AOffset;
        if (AOffset > 0)
            Log("Retomando o envio de \"" + AName + "\" a partir de " + std::to_string(AOffset) + " bytes.");
    };
    FTransfer->OnResumeRefused = [this](TUploader*, const std::string& AName, TResumeRefusal) {
        Log("A parte de \"" + AName + "\" que já está no servidor não confere; o arquivo será enviado inteiro.");
    };
    FTransfer->OnPartChecked = [this](TUploader*, const std::string& AName, const TPartCheck& ACheck) {
        Log(PartCheckText(AName, ACheck));
    };

    FTransfer->OnRetry = [this](TUploader*, int AAttempt, int ARetries, const std::string& AName, int ADelayMs,
                                const std::string& AReason) { Log(RetryText(AAttempt, ARetries, AName, ADelayMs, AReason)); };

    FPool = std::make_unique<TUploadPool>(*FTransfer);
    FPool->OnRetry = [this](TUploadPool*, int AConnection, int AAttempt, int ARetries, const std::string& AName,
                            int ADelayMs, const std::string& AReason) {
        Log("[" + std::to_string(AConnection) + "] " + RetryText(AAttempt, ARetries, AName, ADelayMs, AReason));
    };
    FEventContext = std::make_unique<QObject>();
    FPool->OnSessionLog = [this](TUploadPool*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
        const std::string mark = "[" + std::to_string(AConnection) + "] ";
        if (AKind == slStatus) {
            Log(mark + AText);
            return;
        }
        for (const std::string& entry : ProtocolLogEntries(AKind == slSent ? "->> " : "<<- ", AText))
            Log(mark + entry);
    };
    FPool->OnSessionRefused = [this](TUploadPool*, int AConnection, const std::string& AReason) {
        Log("[" + std::to_string(AConnection) + "] O servidor não aceitou mais uma conexão" +
            (AReason.empty() ? std::string() : " (" + AReason + ")") +
            "; o envio continua com as conexões já abertas.");
    };
    FPool->OnSessionFolderRefused = [this](TUploadPool*, int AConnection, const std::string& AReason) {
        Log("[" + std::to_string(AConnection) + "] " + AReason + " O envio continua com as conexões já abertas.");
    };
    // Raised on a session's thread: what it reports is taken in on this one, at the next pump.
    FPool->OnEventsWaiting = [this](TUploadPool*) {
        QMetaObject::invokeMethod(
            FEventContext.get(), [this] { FPool->DeliverEvents(); }, Qt::QueuedConnection);
    };
    FPool->OnProgress = [this](TUploadPool*, std::int64_t ASent, std::int64_t) {
        // A file's end is drawn by FileDone already.
        if (ASent != FBytesBefore) FProgress.Bytes(ASent);
    };
}

TBatchRun::~TBatchRun() {
    // The further sessions end before the session they were started from.
    FPool.reset();
}

void TBatchRun::Log(const std::string& ALine) { FProgress.Log(ALine); }

void TBatchRun::Error(const std::string& AText) { FProgress.Log(std::string(ProgramName) + ": " + AText); }

void TBatchRun::Interrupt() {
    const bool again = FInterrupted;
    FInterrupted = true;
    TApplication* application = Application();
    if (FPublisher && !again && application) {
        // Nothing may hang now: each reply of the clean-up has the limit, and so has all of it.
        const int limit = FConfiguration.Timeout > 0 ? std::min(FConfiguration.TimeoutMs(), InterruptLimitMs)
                                                     : InterruptLimitMs;
        FFtp->SetReadTimeout(limit);
        FPublisher->RequestAbort();
        application->CallLater(limit, [self = std::weak_ptr<TBatchRun*>(FSelf)] {
            if (const std::shared_ptr<TBatchRun*> run = self.lock()) {
                (*run)->FPool->Stop();
                (*run)->FTransfer->Stop();
            }
        });
        return;
    }
    FPool->Stop();
    FTransfer->Stop();
}

void TBatchRun::RemoveParts(const std::vector<std::string>& AParts) {
    if (AParts.empty() || FTransfer->Stopped() || !FTransfer->EnsureSession()) return;
    for (const std::string& part : AParts) {
        try {
            FFtp->Delete(part);
            Log("Arquivo temporário apagado do servidor: \"" + part + "\".");
        } catch (const std::exception& error) {
            if (FTransfer->Stopped() || !FFtp->IsConnectionOpen()) return;
            Error("Não foi possível apagar o arquivo temporário \"" + part + "\" do servidor: " + error.what());
        }
    }
}

// A password that neither the environment nor the file gives: the keyring's, when the run
// has one (a desktop terminal's session bus); else an error that names where to give it.
// Never an empty password in its place: there is nobody to ask.
bool TBatchRun::KeyringPassword(const std::string& AKey, const char* AVariable, const char* AFileKey,
                                std::string& APassword) {
    const TKeyringResult stored = TKeyring::Read(AKey);
    if (stored.Status == ksDone) {
        APassword = stored.Password;
        return true;
    }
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
    if (!passwordGiven &&
        !KeyringPassword(TKeyring::Key(config.FtpUserName, config.FtpServerHost, config.Port), "MORVA_FTP_PASSWORD",
                         "password da seção [server]", FConfiguration.FtpPassword))
        return false;
    if (SocksPasswordWanted(config, socksPasswordGiven) &&
        !KeyringPassword(TKeyring::SocksKey(config.SocksUserName, config.SocksHost, config.SocksPort),
                         "MORVA_FTP_SOCKS_PASSWORD", "socks_password da seção [proxy]", FConfiguration.SocksPassword))
        return false;
    std::string stateProblem;
    const std::string stateFolder = UsableStateFolder(FEnvironment, stateProblem);
    if (config.Resume && !stateProblem.empty()) Log(stateProblem);
    FTransfer->SetStateFolder(stateFolder);
    // Nobody is there to press Abortar: every wait of the run has the configured limit.
    FFtp->SetReadTimeout(config.TimeoutMs());
    // The same component settings as the window's, for the further sessions too.
    FPool->SetSessionSettings({FFtp->RecvBufferSize(), FFtp->SendBufferSize(), FFtp->ReadTimeout(), stateFolder});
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
    } catch (const std::exception& error) {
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
    if (!files.empty()) ok = SendFiles(files);
    for (std::size_t i = 0; ok && i < folders.size(); ++i) ok = PublishFolder(folders[i], pmFolder);
    if (ok && FLine.Mirror) ok = Mirror();
    if (FInterrupted) Error("Interrompido.");
    return ok && !FInterrupted ? 0 : 1;
}

bool TBatchRun::SendFiles(const std::vector<std::string>& AFiles) {
    std::int64_t bytes = 0;
    for (const std::string& file : AFiles) bytes += FileSize(file);
    FProgress.Start(bytes, static_cast<int>(AFiles.size()));
    FBytesBefore = 0;
    bool verified = true;
    FTransfer->OnFileDone = [&](TUploader*, const TUploadResult& AResult) {
        if (AResult.Outcome != uoSent) return;
        FFileOffset = 0;
        FileSent(AResult, verified);
    };
    TQueueResult run;
    if (Connections() > 1 && AFiles.size() > 1) {
        FTransfer->OnFileDone = nullptr;  // the pool tells each file, session 1's included
        verified = SendFilesOverPool(AFiles, run);
    } else {
        FTransfer->Add(AFiles);
        run = FTransfer->RunQueue();
    }
    FTransfer->OnFileDone = nullptr;
    FProgress.Finish();
    for (const std::string& line : FailedFileLines(run.Failed)) Error("Falha ao enviar " + line);
    if (run.Last && run.Last->Outcome == uoFailed)
        Error("Falha ao enviar \"" + run.Last->LocalPath + "\": " + run.Last->ErrorText);
    else if (run.Last && run.Last->Outcome == uoAborted)
        Error("Transferência abortada: \"" + run.Last->LocalPath + "\".");
    if (!run.Complete())
        Error("Arquivos transmitidos: " + std::to_string(run.Sent) + " de " + std::to_string(run.Total) + ".");
    else
        Log(run.Sent == 1 ? std::string("Arquivo transmitido com sucesso!")
                          : std::to_string(run.Sent) + " arquivos transmitidos com sucesso!");
    return run.Complete() && verified;
}

void TBatchRun::FileSent(const TUploadResult& AResult, bool& AVerified) {
    if (AResult.Verification == uvUnknown) {
        AVerified = false;
        Error("O servidor não informa o tamanho de \"" + AResult.RemoteName +
              "\"; o envio não pôde ser verificado.");
    }
    FBytesBefore += FileSize(AResult.LocalPath);
    FProgress.FileDone(FBytesBefore);
}

int TBatchRun::Connections() {
    // A configuration that cannot be read is told by the connection.
    int connections = 1;
    try {
        connections = LoadFtpConfiguration(FEnvironment).Connections;
    } catch (const EConfigurationError&) {
    }
    FPool->SetConnections(connections);
    return connections;
}

bool TBatchRun::SendFilesOverPool(const std::vector<std::string>& AFiles, TQueueResult& ARun) {
    bool verified = true;
    const TPoolJobScope job(*FPool, FPooled, true, [&](TUploadPool*, int, const TUploadResult& AResult) {
        if (AResult.Outcome == uoSent) FileSent(AResult, verified);
    });
    for (const std::string& file : AFiles) FPool->Add(TPoolItem{file, nullptr});
    ARun = FPool->Run();
    return verified;
}

bool TBatchRun::Mirror() {
    std::string folder = PathBytes(FLine.MirrorDir);
    if (folder.empty()) {
        if (!LoadConfiguration()) return false;
        folder = FConfiguration.PublishLocalDir;
        if (folder.empty()) {
            Error("--mirror sem pasta: nomeie a pasta ou defina local_dir na seção [publish] da configuração.");
            return false;
        }
    }
    return PublishFolder(folder, pmMirror);
}

bool TBatchRun::PublishFolder(const std::string& AFolder, TPublishMode AMode) {
    if (!FTransfer->EnsureSession() || FInterrupted) return false;
    TPublishOptions options;
    options.Mode = AMode;
    options.Delete = FLine.Delete;
    options.TempNames = FConfiguration.PublishTempNames;
    options.Exclude = FConfiguration.PublishExclude;
    TPublisher publisher(*FTransfer);
    TPublishPlan plan;
    try {
        plan = publisher.MakePlan(AFolder, options);
    } catch (const std::exception& error) {
        if (!FInterrupted) Error(error.what());
        return false;
    }
    if (FLine.DryRun) {
        for (const TPublishNotice& notice : plan.Notices) Log(PublishNoticeText(notice));
        for (const TPublishEntry& entry : plan.Entries)
            std::fputs((TerminalText(PublishPlanLine(plan, entry)) + "\n").c_str(), FOutput);
        std::fflush(FOutput);
        return true;
    }

    FBytesBefore = 0;
    FFileOffset = 0;
    publisher.OnJobStarted = [this](TPublisher*, int AFiles, std::int64_t ABytes) { FProgress.Start(ABytes, AFiles); };
    publisher.OnEntryStarted = [this](TPublisher*, int AIndex, int ATotal, const std::string& APath) {
        Log(PublishEntryText(AIndex, ATotal, APath));
    };
    publisher.OnEntryDone = [&](TPublisher*, const TPublishEntryResult& AResult) {
        if (AResult.Outcome != uoSent || FPooled) return;
        FBytesBefore += plan.Entries[AResult.Index].Size;
        FFileOffset = 0;
        FProgress.FileDone(FBytesBefore);
    };
    publisher.OnNotice = [this](TPublisher*, const TPublishNotice& ANotice) { Log(PublishNoticeText(ANotice)); };
    TPublishResult result;
    {
        const TPoolJobScope job(*FPool, FPooled, Connections() > 1 && plan.FilesToSend() > 1,
                                [this](TUploadPool*, int, const TUploadResult& AResult) {
                                    if (AResult.Outcome != uoSent) return;
                                    FBytesBefore += FileSize(AResult.LocalPath);
                                    FProgress.FileDone(FBytesBefore);
                                });
        FPublisher = &publisher;
        try {
            result = publisher.Run(plan, *FPool);
        } catch (...) {
            FPublisher = nullptr;
            throw;
        }
        FPublisher = nullptr;
    }
    // A signal: what the lost sessions left goes too.
    if (FInterrupted) RemoveParts(result.PartsLeft);
    FProgress.Finish();
    if (result.Complete()) {
        Log(PublishResultText(result));
        return true;
    }
    Error(PublishResultText(result));
    return false;
}

void TBatchRun::WorkBegin(TWorkMode, std::int64_t) { FTransfer->WorkBegin(); }

void TBatchRun::Work(TWorkMode AMode, std::int64_t ACount) {
    FTransfer->TakeAbortRequest();
    if (AMode != wmWrite) return;
    if (FPooled)
        FPool->MainWork(ACount);
    else
        FProgress.Bytes(FBytesBefore + FFileOffset + ACount);
}

void TBatchRun::WorkEnd(TWorkMode) { FTransfer->WorkEnd(); }

}  // namespace morva
