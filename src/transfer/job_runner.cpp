#include "transfer/job_runner.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/flag_scope.h"
#include "platform/application.h"
#include "transfer/publish_texts.h"

namespace morva {

namespace {

std::int64_t FileSize(const std::string& APath) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(APath, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::string Mark(int AConnection) { return "[" + std::to_string(AConnection) + "] "; }

}  // namespace

TJobRunner::TJobRunner(TUploader& AMain) : FMain(AMain), FPool(std::make_unique<TUploadPool>(AMain)) {
    FMain.OnFileDone = [this](TUploader*, const TUploadResult& AResult) {
        FResumeOffset = 0;
        NoteVerification(AResult);
        if (OnFileDone) OnFileDone(this, 1, AResult);
        // A job of files counts them by their size; a folder job by its plan.
        if (AResult.Outcome != uoSent || (FPhase != jpFiles && FPhase != jpPooledFiles)) return;
        FBytesBefore += FileSize(AResult.LocalPath);
        if (OnJobFileDone) OnJobFileDone(this, FBytesBefore);
    };
    FMain.OnSessionEnded = [this](TUploader*) { Log("O servidor encerrou a conexão ociosa; reconectando."); };
    FMain.OnResume = [this](TUploader*, const std::string& AName, std::int64_t AOffset) {
        FResumeOffset = AOffset;
        if (AOffset > 0)
            Log("Retomando o envio de \"" + AName + "\" a partir de " + std::to_string(AOffset) + " bytes.");
    };
    FMain.OnResumeRefused = [this](TUploader*, const std::string& AName, TResumeRefusal AReason) {
        Log(ResumeRefusedText(AName, AReason));
    };
    FMain.OnPartChecked = [this](TUploader*, const std::string& AName, const TPartCheck& ACheck) {
        Log(PartCheckText(AName, ACheck));
    };
    FMain.OnRetry = [this](TUploader*, int AAttempt, int ARetries, const std::string& AName, int ADelayMs,
                           const std::string& AReason) { Log(RetryText(AAttempt, ARetries, AName, ADelayMs, AReason)); };
    FMain.Session().OnTrustQuestion = [this](TRemoteSession*, const TTrustQuestion& AQuestion) {
        return OnTrustQuestion && OnTrustQuestion(this, AQuestion);
    };
    FMain.Session().OnHostKeyQuestion = [this](TRemoteSession*, const THostKeyQuestion& AQuestion) {
        return OnHostKeyQuestion ? OnHostKeyQuestion(this, AQuestion) : haRefuse;
    };
    // Session 1's bytes sent; a job over several sessions counts them in its pool.
    FMain.OnWork = [this](TUploader*, bool ASending, std::int64_t ACount) {
        if (ASending && FPhase != jpPooledFiles && FPhase != jpPooledFolder && OnProgress)
            OnProgress(this, FBytesBefore + FResumeOffset + ACount, FJobBytes);
    };

    FPool->OnSessionLog = [this](TUploadPool*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
        if (OnSessionLog) OnSessionLog(this, AConnection, AKind, AText);
    };
    FPool->OnSessionRefused = [this](TUploadPool*, int AConnection, const std::string& AReason) {
        Log(Mark(AConnection) + "O servidor não aceitou mais uma conexão" +
            (AReason.empty() ? std::string() : " (" + AReason + ")") +
            "; o envio continua com as conexões já abertas.");
    };
    FPool->OnSessionFolderRefused = [this](TUploadPool*, int AConnection, const std::string& AReason) {
        Log(Mark(AConnection) + AReason + " O envio continua com as conexões já abertas.");
    };
    FPool->OnRetry = [this](TUploadPool*, int AConnection, int AAttempt, int ARetries, const std::string& AName,
                            int ADelayMs, const std::string& AReason) {
        Log(Mark(AConnection) + RetryText(AAttempt, ARetries, AName, ADelayMs, AReason));
    };
    FPool->OnFileDone = [this](TUploadPool*, int AConnection, const TUploadResult& AResult) {
        // Session 1's come from its uploader.
        if (AConnection == 1) return;
        NoteVerification(AResult);
        if (OnFileDone) OnFileDone(this, AConnection, AResult);
        if (AResult.Outcome != uoSent || FPhase != jpPooledFiles) return;
        FBytesBefore += FileSize(AResult.LocalPath);
        if (OnJobFileDone) OnJobFileDone(this, FBytesBefore);
    };
    FPool->OnProgress = [this](TUploadPool*, std::int64_t ASent, std::int64_t ATotal) {
        if ((FPhase == jpPooledFiles || FPhase == jpPooledFolder) && OnProgress) OnProgress(this, ASent, ATotal);
    };
    FPool->OnEventsWaiting = [this](TUploadPool*) {
        if (OnEventsWaiting) OnEventsWaiting(this);
    };
}

TJobRunner::~TJobRunner() {
    // The further sessions end before the session they were started from.
    FPool.reset();
    FMain.OnFileDone = nullptr;
    FMain.OnSessionEnded = nullptr;
    FMain.OnResume = nullptr;
    FMain.OnResumeRefused = nullptr;
    FMain.OnPartChecked = nullptr;
    FMain.OnRetry = nullptr;
    FMain.Session().OnTrustQuestion = nullptr;
    FMain.Session().OnHostKeyQuestion = nullptr;
}

void TJobRunner::Add(const std::vector<std::string>& APaths) {
    // While a folder's files go over several sessions, what comes waits for the folder's end:
    // it is a job of its own.
    if (FPublisher && FPool->Running()) {
        FHeldPaths.insert(FHeldPaths.end(), APaths.begin(), APaths.end());
        return;
    }
    const std::vector<std::string> folders = FPool->Add(APaths);
    for (const std::string& folder : folders) FFolderJobs.push_back({TFolderJob{folder, pmFolder, false, false}, nullptr});
    for (const std::string& path : APaths)
        if (std::find(folders.begin(), folders.end(), path) == folders.end()) {
            ++FQueuedFiles;
            FQueuedBytes += FileSize(path);
        }
}

void TJobRunner::AddFolderJob(const TFolderJob& AJob) { FFolderJobs.push_back({AJob, nullptr}); }

void TJobRunner::AddWatchBurst(const TFolderJob& AJob, TWatchChanges AChanges) {
    TFolderJob job = AJob;
    job.Mode = pmMirror;
    job.DryRun = false;
    FFolderJobs.push_back({job, std::make_shared<const TWatchChanges>(std::move(AChanges))});
}

bool TJobRunner::Run() {
    // A running job takes the queued files and folders in turn.
    if (FRunning) return true;
    const TFlagScope running(FRunning);
    while (FPool->HasItems() || !FFolderJobs.empty()) {
        bool done = false;
        try {
            if (FPool->HasItems()) {
                done = RunFiles().Done();
            } else {
                const TQueuedFolderJob job = FFolderJobs.front();
                FFolderJobs.pop_front();
                done = RunFolder(job.Job, job.Changes).Done();
                std::vector<std::string> held;
                held.swap(FHeldPaths);
                Add(held);
            }
        } catch (...) {
            FFolderJobs.clear();
            throw;
        }
        // An error or an abort ends what was queued.
        if (!done) {
            FFolderJobs.clear();
            return false;
        }
    }
    return true;
}

void TJobRunner::RequestAbort() {
    if (FPhase == jpPlanning)
        FPlanAborted = true;
    else if (FPublisher)
        FPublisher->RequestAbort();
    else
        FPool->RequestAbort();
}

void TJobRunner::Stop() {
    FMain.Stop();
    FPool->Stop();
}

void TJobRunner::Interrupt(int ALimitMs) {
    const bool again = FInterrupted;
    FInterrupted = true;
    TApplication* application = Application();
    if (!Publishing() || again || !application) {
        Stop();
        return;
    }
    // Nothing may hang now: each reply of the clean-up has the limit, and so has all of it.
    FMain.Session().SetReadTimeout(ALimitMs);
    RequestAbort();
    application->CallLater(ALimitMs, [self = std::weak_ptr<TJobRunner*>(FSelf)] {
        if (const std::shared_ptr<TJobRunner*> runner = self.lock()) (*runner)->Stop();
    });
}

void TJobRunner::RemoveParts(const std::vector<std::string>& AParts) {
    if (AParts.empty() || FMain.Stopped() || !FMain.EnsureSession()) return;
    TRemoteSession& session = FMain.Session();
    for (const std::string& part : AParts) {
        try {
            session.Delete(part);
            Log("Arquivo temporário apagado do servidor: \"" + part + "\".");
        } catch (const std::exception& error) {
            if (FMain.Stopped() || !session.IsOpen()) return;
            if (OnError)
                OnError(this, "Não foi possível apagar o arquivo temporário \"" + part + "\" do servidor: " +
                                  error.what());
        }
    }
}

TJobSettings TJobRunner::SetUpSessions() {
    TJobSettings settings = OnSettings ? OnSettings(this) : TJobSettings{};
    // A configuration that cannot be read is told by the connection, or by the folder job.
    FPool->SetConnections(settings.Configuration ? settings.Configuration->Connections : 1);
    // The further sessions wait within the configured limit; whether session 1 does is the
    // front end's business.
    TSessionSettings sessions = settings.Sessions;
    sessions.ReadTimeout = (settings.Configuration ? *settings.Configuration : TFtpConfiguration()).TimeoutMs();
    FPool->SetSessionSettings(sessions);
    return settings;
}

TJobResult TJobRunner::RunFiles() {
    SetUpSessions();
    FHashUnavailableTold = false;
    TJobResult result;
    // One file shows as a single upload shows it.
    result.Pooled = Pooled(static_cast<int>(FPool->Queued()));
    FBytesBefore = 0;
    FJobBytes = FQueuedBytes;
    const int files = FQueuedFiles;
    FQueuedFiles = 0;
    FQueuedBytes = 0;
    {
        struct TPhaseScope {
            TJobPhase& Phase;
            ~TPhaseScope() { Phase = jpIdle; }
        } phase{FPhase};
        SetPhase(result.Pooled ? jpPooledFiles : jpFiles);
        if (OnJobStarted) OnJobStarted(this, files, FJobBytes);
        result.Files = FPool->Run();
        SetPhase(jpIdle);
    }
    // What came while the job ran went with it.
    FQueuedFiles = 0;
    FQueuedBytes = 0;
    result.End = result.Files.Complete() ? jeDone : jeIncomplete;
    Ended(result);
    return result;
}

TJobResult TJobRunner::RunFolder(const TFolderJob& AJob, const std::shared_ptr<const TWatchChanges>& AChanges) {
    TJobResult result;
    result.FolderJob = true;
    result.Burst = AChanges != nullptr;
    auto end = [&](TJobEnd AEnd, std::string AText = std::string()) {
        result.End = AEnd;
        result.Text = std::move(AText);
        Ended(result);
        return result;
    };
    if (Cancelled()) return end(jeNoSession);
    const TJobSettings settings = SetUpSessions();
    FHashUnavailableTold = false;
    if (!settings.Configuration) return end(jeConfiguration, settings.Problem);
    const TFtpConfiguration& config = *settings.Configuration;
    result.Folder = AJob.Folder.empty() ? config.PublishLocalDir : AJob.Folder;
    if (result.Folder.empty()) return end(jeNoFolder);
    if (!FMain.EnsureSession() || Cancelled()) return end(jeNoSession);

    TPublisher publisher(FMain);
    // The server's folders are listed over the job's sessions too.
    publisher.SetPlanningSessions(FPool->Connections(), FPool->SessionSettings());
    publisher.OnSessionLog = [this](TPublisher*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
        if (OnSessionLog) OnSessionLog(this, AConnection, AKind, AText);
    };
    TPublishOptions options;
    options.Mode = AJob.Mode;
    options.Delete = AJob.Delete;
    options.Checksum = AJob.Checksum;
    options.TempNames = config.PublishTempNames;
    options.RenameAtEnd = config.PublishRenameAtEnd;
    options.Exclude = config.PublishExclude;
    options.Protect = config.PublishProtect;
    options.Modes = config.PublishModes;
    // Abortar is taken while the server's folders are listed; the listings run to their end
    // and nothing is sent after them.
    FPlanAborted = false;
    SetPhase(jpPlanning);
    TWatchChanges changes;
    try {
        if (AChanges) {
            changes = *AChanges;
            result.Renamed = RenameOnServer(changes, TPathPatterns(options.Protect));
            result.Plan = publisher.MakeChangesPlan(result.Folder, options, changes.Changed, changes.Removed);
        } else {
            result.Plan = publisher.MakePlan(result.Folder, options);
        }
    } catch (const std::exception& error) {
        SetPhase(jpIdle);
        if (Cancelled() || FMain.Stopped()) return end(jeNoSession);
        return end(jePlanFailed, error.what());
    } catch (...) {
        FPhase = jpIdle;
        throw;
    }
    SetPhase(jpIdle);
    if (Cancelled()) return end(jeNoSession);
    if (FPlanAborted) {
        result.Published.Outcome = uoAborted;
        result.Published.FilesToSend = result.Plan.FilesToSend();
        result.Published.UpToDate = result.Plan.UpToDate();
        return end(jePlanAborted);
    }
    if (AJob.DryRun) return end(jeDone);
    if (result.Plan.ToDelete() > 0 && OnConfirmDeletions) {
        if (!OnConfirmDeletions(this, result.Plan)) result.Plan = WithoutDeletions(std::move(result.Plan));
        if (Cancelled()) return end(jeNoSession);
    }

    const TPublishPlan& plan = result.Plan;
    publisher.OnJobStarted = [this](TPublisher*, int AFiles, std::int64_t ABytes) {
        FBytesBefore = 0;
        FJobBytes = ABytes;
        if (OnJobStarted) OnJobStarted(this, AFiles, ABytes);
    };
    publisher.OnEntryStarted = [this](TPublisher*, int AIndex, int ATotal, const std::string& APath) {
        if (OnEntryStarted) OnEntryStarted(this, AIndex, ATotal, APath);
    };
    publisher.OnEntryDone = [this, &plan](TPublisher*, const TPublishEntryResult& AResult) {
        if (AResult.Outcome != uoSent) return;
        FBytesBefore += plan.Entries[AResult.Index].Size;
        if (OnJobFileDone) OnJobFileDone(this, FBytesBefore);
    };
    publisher.OnNotice = [this](TPublisher*, const TPublishNotice& ANotice) { Log(PublishNoticeText(ANotice)); };
    publisher.OnRenaming = [this](TPublisher*, int AFiles) { Log(RenamingText(AFiles)); };
    // The files go over the configured sessions; the display covers all of them.
    result.Pooled = Pooled(plan.FilesToSend());
    {
        struct TPublishScope {
            TJobPhase& Phase;
            TPublisher*& Publisher;
            ~TPublishScope() {
                Phase = jpIdle;
                Publisher = nullptr;
            }
        } publishing{FPhase, FPublisher};
        FPublisher = &publisher;
        SetPhase(result.Pooled ? jpPooledFolder : jpFolder);
        result.Published = result.Pooled ? publisher.Run(plan, *FPool) : publisher.Run(plan);
        FPublisher = nullptr;
        SetPhase(jpIdle);
    }
    result.Ran = true;
    // What the server renamed keeps its old mode: the new names' rules are applied after the
    // job, so that a refusal is told once for both. A session lost is the next job's to open.
    try {
        if (!Cancelled() && result.Published.Outcome != uoStopped)
            for (const TWatchRename& rename : changes.Renamed) publisher.SetRenamedModes(plan, rename.From, rename.To);
    } catch (const std::exception&) {
        if (Cancelled()) return end(jeNoSession);
    }
    // A watch logs each change it sent; the removals are carried out in the plan's order.
    if (AChanges) {
        int removed = 0;
        for (const TPublishEntry& entry : plan.Entries)
            if (entry.Action == paDelete && removed++ < result.Published.Removed)
                Log("Apagado do servidor: \"" + entry.Path + "\".");
    }
    // What the lost sessions left goes too.
    if (FInterrupted) RemoveParts(result.Published.PartsLeft);
    if (result.Published.Outcome == uoStopped) return end(jeStopped);
    return end(result.Published.Complete() ? jeDone : jeIncomplete);
}

int TJobRunner::RenameOnServer(TWatchChanges& AChanges, const TPathPatterns& AProtected) {
    std::vector<TWatchRename> done;
    for (const TWatchRename& rename : AChanges.Renamed) {
        TRemoteSession& session = FMain.Session();
        // A name with a line break never goes into a command: the plan refuses it. A rename
        // would take a protected path off the server (a folder may hold one the server alone
        // has): the new name is sent instead, and the old one stays.
        bool renamedThere = rename.From.find_first_of("\r\n") == std::string::npos &&
                            rename.To.find_first_of("\r\n") == std::string::npos &&
                            !(rename.Folder ? !AProtected.Empty() : AProtected.Matches(rename.From, false)) &&
                            FMain.EnsureSession();
        if (renamedThere) {
            try {
                session.Rename(rename.From, rename.To);
            } catch (const std::exception&) {
                // The server may not have the old name (it was never sent, or it failed): the
                // new one is sent.
                if (FMain.Stopped()) throw;
                renamedThere = false;
            }
        }
        if (renamedThere) {
            done.push_back(rename);
            Log("Renomeado no servidor: \"" + rename.From + "\" para \"" + rename.To + "\".");
            continue;
        }
        AChanges.Changed.push_back(rename.To);
        AChanges.Removed.push_back(rename.From);
    }
    // What is left in Renamed is what the server renamed.
    AChanges.Renamed = std::move(done);
    return static_cast<int>(AChanges.Renamed.size());
}

void TJobRunner::SetPhase(TJobPhase AValue) {
    if (FPhase == AValue) return;
    FPhase = AValue;
    if (OnPhase) OnPhase(this, AValue);
}

void TJobRunner::NoteVerification(const TUploadResult& AResult) {
    if (!AResult.HashUnavailable || (FHashUnavailableTold && FPhase != jpIdle)) return;
    FHashUnavailableTold = true;
    Log("O servidor não oferece o hash dos arquivos; os envios são conferidos pelo tamanho.");
}

void TJobRunner::Log(const std::string& ALine) {
    if (OnLog) OnLog(this, ALine);
}

void TJobRunner::Ended(const TJobResult& AResult) {
    if (OnJobEnded) OnJobEnded(this, AResult);
}

bool TJobRunner::Cancelled() const {
    const TApplication* application = Application();
    return FMain.Stopped() || (application && application->Terminated());
}

}  // namespace morva
