#include "transfer/upload_pool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/application.h"
#include "platform/clock.h"

namespace morva {

namespace {

// A further session reports its work count at most this often.
constexpr std::int64_t ProgressIntervalMs = 30;
// Run looks at the further sessions at least this often while it waits for them.
constexpr std::chrono::milliseconds WaitSlice{20};
// Queued files' renames go at once before a file larger than this, whose transfer would keep
// them waiting.
constexpr std::int64_t HoldBeforeBytes = 1024 * 1024;

// A file whose size cannot be read counts as 0 bytes, so queuing or taking it does not fail here.
std::int64_t FileSize(const std::string& APath) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(APath, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

// A further session as both threads see it. The thread's own objects live in RunSession.
struct TUploadPool::TSession {
    int Number = 0;
    std::thread Thread;
    std::atomic<bool> AbortRequested{false};
    std::atomic<bool> Busy{false};  // logging in or sending an item
    std::atomic<bool> Finished{false};
    // Set by the session's thread while its session lives, so that a stalled session can be
    // ended from outside.
    std::mutex Lock;
    TRemoteSession* Remote = nullptr;

    void SetRemote(TRemoteSession* AValue) {
        const std::lock_guard<std::mutex> guard(Lock);
        Remote = AValue;
    }
    void Interrupt() {
        const std::lock_guard<std::mutex> guard(Lock);
        if (Remote) Remote->Interrupt();
    }
};

// FSelf dies with the pool, so a delayed call that holds it weakly can tell whether the pool still
// exists.
TUploadPool::TUploadPool(TUploader& AMain) : FMain(AMain), FSelf(std::make_shared<TUploadPool*>(this)) {}

TUploadPool::~TUploadPool() {
    // Closing the sockets first wakes blocked sessions, so the joins do not wait for the network.
    // The threads use the pool's members and must end before those go.
    Stop();
    for (const std::unique_ptr<TSession>& session : FSessions)
        if (session->Thread.joinable()) session->Thread.join();
}

// Out-of-range values are pulled in: 0 becomes 1, and 25 becomes 10.
void TUploadPool::SetConnections(int AValue) { FConnections = std::clamp(AValue, 1, MaxConnections); }

std::vector<std::string> TUploadPool::Add(const std::vector<std::string>& APaths) {
    std::vector<std::string> folders;
    for (const std::string& path : APaths) {
        std::error_code error;
        // On an error is_directory answers false, so a path that cannot be examined is queued like
        // a file.
        if (std::filesystem::is_directory(path, error))
            folders.push_back(path);
        else
            Add(TPoolItem{path, nullptr});
    }
    return folders;
}

void TUploadPool::Add(TPoolItem AItem) {
    // FTotalBytes changes outside the lock, because it belongs to the calling thread.
    FTotalBytes += FileSize(AItem.LocalPath);
    const std::lock_guard<std::mutex> guard(FLock);
    FItems.push_back(std::move(AItem));
}

bool TUploadPool::HasItems() const {
    const std::lock_guard<std::mutex> guard(FLock);
    return !FItems.empty();
}

std::size_t TUploadPool::Queued() const {
    const std::lock_guard<std::mutex> guard(FLock);
    return FItems.size();
}

std::optional<TUploadPool::TTaken> TUploadPool::TakeItem() {
    const std::lock_guard<std::mutex> guard(FLock);
    // FEnded is tested under the same lock that removes the item, and items leave in the order
    // they were added.
    if (FItems.empty() || FEnded) return std::nullopt;
    TTaken taken{std::move(FItems.front()), 0};
    FItems.pop_front();
    ++FTaken;
    // Measured anew: Done counts the size the file has now, not the one from Add.
    taken.Size = FileSize(taken.Item.LocalPath);
    return taken;
}

TUploadResult TUploadPool::SendItem(TUploader& AUploader, const TPoolItem& AItem) {
    if (AItem.Send) return AItem.Send(AUploader, AItem);
    return AUploader.SendRetrying(std::filesystem::path(AItem.LocalPath).filename().string(),
                                  [&] { return AUploader.SendQueuedFileHeld(AItem.LocalPath); });
}

bool TUploadPool::RenamesDue(const TUploader& AUploader, std::int64_t ANextSize) const {
    if (AUploader.HeldCount() == 0) return false;
    return ANextSize < 0 || ANextSize > HoldBeforeBytes || MonotonicMs() - AUploader.HeldSince() >= FRenameHoldMs;
}

bool TUploadPool::JobEnded() const {
    // For the calling thread only, as it asks FMain and the application. The further sessions test
    // just FEnded and FStopped.
    const TApplication* application = Application();
    return FEnded || FStopped || FMain.Stopped() || !application || application->Terminated();
}

// --- the job ---

TQueueResult TUploadPool::Run() {
    TQueueResult run;
    if (FRunning) return run;
    FRunning = true;
    FCaller = std::this_thread::get_id();
    FEnded = false;
    FAborting = false;
    FStopped = false;
    FSent = 0;
    FCompleted = 0;
    {
        const std::lock_guard<std::mutex> guard(FLock);
        FFinalWaiting = static_cast<bool>(FFinal);
        FFinalSteps.clear();
    }
    FLast.reset();
    FFailed.clear();
    FDoneBytes = 0;
    FTaken = 0;
    FCurrent.assign(static_cast<std::size_t>(FConnections), 0);
    FSessions.clear();
    std::exception_ptr carried;
    // Session 1's bytes count for the job while it runs; its owner's handler goes on too.
    const std::function<void(TUploader*, bool, std::int64_t)> ownerWork = FMain.OnWork;
    FMain.OnWork = [this, ownerWork](TUploader* ASender, bool ASending, std::int64_t ACount) {
        if (ASending) MainWork(ACount);
        if (ownerWork) ownerWork(ASender, ASending, ACount);
    };
    const std::unique_ptr<TUploader, std::function<void(TUploader*)>> restoreWork(
        &FMain, [ownerWork](TUploader* AMain) {
            AMain->OnWork = ownerWork;
            AMain->Session().SetTransfersFollow(false);
        });
    FMain.Session().SetTransfersFollow(true);

    if (!JobEnded() && FMain.EnsureSession() && !JobEnded()) {
        FSessionsOpen = 1;
        std::size_t queued = 0;
        {
            const std::lock_guard<std::mutex> guard(FLock);
            queued = FItems.size();
        }
        const int further = std::min(FConnections, static_cast<int>(queued)) - 1;
        // They connect with session 1's settings; a server certificate that session 1 took by
        // the user's decision (nobody vouches for it) is their pin for the run, so that they
        // neither ask again nor take another.
        const TSessionFactory factory = further > 0 ? FMain.Session().FurtherSessions() : TSessionFactory();
        for (int number = 2; number <= further + 1; ++number) {
            auto session = std::make_unique<TSession>();
            session->Number = number;
            session->Busy = true;
            session->Thread = std::thread(&TUploadPool::RunSession, this, std::ref(*session), factory,
                                          FMain.Configuration(), FMain.ConnectOptions(), FSessionSettings,
                                          FMain.RetryDelayMs());
            FSessions.push_back(std::move(session));
        }
        // Session 1's files whose renames are held, in order.
        std::deque<TTaken> mainHeld;
        auto mainRenames = [&] {
            std::vector<TUploadResult> results;
            try {
                results = FMain.RenameHeld();
            } catch (...) {
                carried = std::current_exception();
                Stop();
                return;
            }
            for (TUploadResult& result : results) {
                TTaken taken = std::move(mainHeld.front());
                mainHeld.pop_front();
                if (result.Outcome == uoFailed && result.SessionLost) {
                    // No session 1 any more: the file is left over, as one not taken.
                    FDoneBytes -= taken.Size;
                    const std::lock_guard<std::mutex> guard(FLock);
                    FItems.push_front(std::move(taken.Item));
                    --FTaken;
                    FEnded = true;
                    continue;
                }
                Done(1, std::move(result), taken.Size, true);
            }
        };
        // One item on session 1; false: session 1 takes no more for now.
        auto mainStep = [&] {
            std::optional<TTaken> taken = TakeItem();
            if (!taken) return false;
            if (RenamesDue(FMain, taken->Size)) mainRenames();
            if (!FMain.EnsureSession()) {
                // No session 1 any more: the item was not sent, it is left over.
                const std::lock_guard<std::mutex> guard(FLock);
                FItems.push_front(std::move(taken->Item));
                --FTaken;
                FEnded = true;
                return false;
            }
            try {
                const std::size_t held = FMain.HeldCount();
                TUploadResult result = SendItem(FMain, taken->Item);
                if (FMain.HeldCount() > held) {
                    Held(1, taken->Size);
                    mainHeld.push_back(std::move(*taken));
                } else {
                    Done(1, std::move(result), taken->Size);
                }
            } catch (...) {
                // Raised out of session 1 (a handler's error carried through its pump): the
                // other sessions are ended and waited for, and the queue emptied, before it
                // goes on up; no session may take an item whose step outlives its caller.
                carried = std::current_exception();
                Stop();
                return false;
            }
            if (RenamesDue(FMain, 0)) mainRenames();
            return true;
        };
        // A final step on session 1; false: none for it now.
        bool mainLost = false;
        auto mainFinal = [&] {
            if (mainLost || FStopped || FMain.Stopped()) return false;
            std::optional<TFinalStep> step = TakeFinalStep();
            if (!step) return false;
            if (!FMain.EnsureSession()) {
                PutBackFinalStep(std::move(*step));
                mainLost = true;
                return false;
            }
            try {
                (*step)(FMain);
            } catch (...) {
                carried = std::current_exception();
                Stop();
                return false;
            }
            return true;
        };
        auto finalWaiting = [this] {
            const std::lock_guard<std::mutex> guard(FLock);
            return FFinalWaiting;
        };
        while (!JobEnded()) {
            DeliverEvents();
            if (!mainStep()) break;
        }
        // Also after an abort: the held files are whole.
        if (!carried) mainRenames();
        // Session 1 is done: the others are waited for, the window kept responsive.
        auto running = [this] {
            return std::any_of(FSessions.begin(), FSessions.end(), [](const auto& ASession) { return !ASession->Finished; });
        };
        // An item put back by a session that ended just now is still sent: by session 1.
        while (running() || (!JobEnded() && HasItems()) || finalWaiting() ||
               (!mainLost && !FStopped && FinalStepsLeft())) {
            {
                std::unique_lock<std::mutex> lock(FLock);
                FPosted.wait_for(lock, WaitSlice, [this] { return !FEvents.empty(); });
            }
            DeliverEvents();
            // An item that a lost session put back goes over session 1.
            while (!JobEnded() && HasItems() && mainStep()) DeliverEvents();
            if (!carried) mainRenames();
            ReleaseFinal();
            while (mainFinal()) DeliverEvents();
            try {
                if (TApplication* application = Application()) application->ProcessMessages();
            } catch (...) {
                if (!carried) carried = std::current_exception();
                Stop();
            }
            const TApplication* application = Application();
            if (!FStopped && (!application || application->Terminated() || FMain.Stopped())) Stop();
        }
    }
    for (const std::unique_ptr<TSession>& session : FSessions)
        if (session->Thread.joinable()) session->Thread.join();
    DeliverEvents();
    {
        const std::lock_guard<std::mutex> guard(FLock);
        run.Total = FTaken + static_cast<int>(FItems.size());
        FItems.clear();
        // Steps that no session could take are not run.
        FFinalSteps.clear();
        FFinalWaiting = false;
    }
    FFinal = nullptr;
    run.Sent = FSent;
    run.Aborted = FAborting;
    run.Last = std::move(FLast);
    FLast.reset();
    run.Failed = std::move(FFailed);
    FFailed.clear();
    FSessions.clear();
    FTotalBytes = 0;
    FSessionsOpen = 0;
    FRunning = false;
    if (carried) std::rethrow_exception(carried);
    return run;
}

void TUploadPool::Held(int AConnection, std::int64_t ASize) {
    FCurrent[static_cast<std::size_t>(AConnection - 1)] = 0;
    FDoneBytes += ASize;
    Progress();
}

void TUploadPool::Done(int AConnection, TUploadResult AResult, std::int64_t ASize, bool ACounted) {
    if (!ACounted) FCurrent[static_cast<std::size_t>(AConnection - 1)] = 0;
    ++FCompleted;
    // A session ended from outside fails on its closed sockets: that is the abort, or the stop.
    if ((FAborting || FStopped) && AResult.Outcome == uoFailed) {
        AResult.Outcome = FStopped ? uoStopped : uoAborted;
        AResult.Error = nullptr;
        AResult.ErrorText.clear();
    }
    // Sent, its bytes count; else they count no more.
    if (ACounted != (AResult.Outcome == uoSent)) FDoneBytes += ACounted ? -ASize : ASize;
    if (AResult.Outcome == uoSent) {
        ++FSent;
    } else if (AResult.Outcome == uoFailed) {
        FFailed.push_back(AResult);  // the file's alone: the job goes on
    } else {
        FEnded = true;
        if (!FLast) FLast = AResult;
    }
    if (OnFileDone) OnFileDone(this, AConnection, AResult);
    Progress();
}

void TUploadPool::MainWork(std::int64_t AWorkCount) {
    // Work counts that arrive outside a job are ignored.
    if (!FRunning || FCurrent.empty()) return;
    FCurrent[0] = AWorkCount;
    Progress();
}

void TUploadPool::Progress() {
    // Finished files plus the running counts: 1000 bytes done and slots of 200 and 50 report 1250.
    std::int64_t sent = FDoneBytes;
    for (const std::int64_t count : FCurrent) sent += count;
    if (OnProgress) OnProgress(this, sent, FTotalBytes);
}

// --- the final steps ---

void TUploadPool::ReleaseFinal() {
    {
        const std::lock_guard<std::mutex> guard(FLock);
        if (!FFinalWaiting) return;
        // An item still queued or under way (its result not delivered yet) comes first.
        if (!JobEnded() && (!FItems.empty() || FTaken != FCompleted)) return;
    }
    std::vector<TFinalStep> steps;
    if (!JobEnded() && FFinal) steps = FFinal(FSessionsOpen);
    FFinal = nullptr;
    {
        const std::lock_guard<std::mutex> guard(FLock);
        for (TFinalStep& step : steps) FFinalSteps.push_back(std::move(step));
        FFinalWaiting = false;
    }
    FFinalReleased.notify_all();
}

bool TUploadPool::WaitForFinal() {
    std::unique_lock<std::mutex> lock(FLock);
    // Stop and the job's end are seen within a slice.
    while (FFinalWaiting && FItems.empty() && !FEnded && !FStopped) FFinalReleased.wait_for(lock, WaitSlice);
    return !FItems.empty() && !FEnded && !FStopped;
}

std::optional<TUploadPool::TFinalStep> TUploadPool::TakeFinalStep() {
    const std::lock_guard<std::mutex> guard(FLock);
    if (FFinalSteps.empty() || FStopped) return std::nullopt;
    TFinalStep step = std::move(FFinalSteps.front());
    FFinalSteps.pop_front();
    return step;
}

void TUploadPool::PutBackFinalStep(TFinalStep AStep) {
    const std::lock_guard<std::mutex> guard(FLock);
    FFinalSteps.push_front(std::move(AStep));
}

bool TUploadPool::FinalStepsLeft() const {
    const std::lock_guard<std::mutex> guard(FLock);
    return !FFinalSteps.empty();
}

// --- posted events ---

void TUploadPool::Post(std::function<void()> AEvent) {
    bool first = false;
    {
        const std::lock_guard<std::mutex> guard(FLock);
        first = FEvents.empty();
        FEvents.push_back(std::move(AEvent));
    }
    FPosted.notify_one();
    // Raised only when the queue was empty, since one DeliverEvents takes everything waiting. It
    // comes after the lock is released, so a handler may call methods that take FLock.
    if (first && OnEventsWaiting) OnEventsWaiting(this);
}

void TUploadPool::RunOnCaller(std::function<void()> AEvent) {
    if (std::this_thread::get_id() == FCaller)
        AEvent();
    else
        Post(std::move(AEvent));
}

void TUploadPool::DeliverEvents() {
    std::deque<std::function<void()>> events;
    {
        const std::lock_guard<std::mutex> guard(FLock);
        // The events run outside the lock, because they may post or use the queue themselves. What
        // is posted meanwhile waits for the next delivery.
        events.swap(FEvents);
    }
    for (const std::function<void()>& event : events) event();
}

// --- aborting ---

void TUploadPool::RequestAbort() {
    if (!FRunning) {
        FMain.RequestAbort();
        return;
    }
    // Set before any socket is closed, so that Done turns the failures this causes into aborts.
    FAborting = true;
    FEnded = true;
    FMain.RequestAbort();
    for (const std::unique_ptr<TSession>& session : FSessions) session->AbortRequested = true;
    TApplication* application = Application();
    if (!application) return;
    application->CallLater(TUploader::StalledAbortMs, [self = std::weak_ptr<TUploadPool*>(FSelf)] {
        if (const std::shared_ptr<TUploadPool*> pool = self.lock()) (*pool)->EndStalledSessions();
    });
}

void TUploadPool::EndStalledSessions() {
    for (const std::unique_ptr<TSession>& session : FSessions)
        if (!session->Finished && session->Busy && session->AbortRequested) session->Interrupt();
}

void TUploadPool::Stop() {
    FStopped = true;
    FEnded = true;
    for (const std::unique_ptr<TSession>& session : FSessions)
        if (!session->Finished) session->Interrupt();
}

// --- a further session, on its own thread ---

void TUploadPool::RunSession(TSession& ASession, TSessionFactory AFactory, TFtpConfiguration AConfiguration,
                             TConnectOptions AOptions, TSessionSettings ASettings, int ARetryDelayMs) {
    const int number = ASession.Number;
    auto log = [this, number](TSessionLogKind AKind, const std::string& AText) {
        Post([this, number, AKind, AText] {
            if (OnSessionLog) OnSessionLog(this, number, AKind, AText);
        });
    };
    {
        TUploader uploader(AFactory(ASettings, log));
        TRemoteSession& session = uploader.Session();
        ASession.SetRemote(&session);
        // Unset before the session goes, however this block is left.
        const std::unique_ptr<TSession, void (*)(TSession*)> unset(
            &ASession, [](TSession* ASession) { ASession->SetRemote(nullptr); });
        uploader.SetStateFolder(ASettings.StateFolder);
        uploader.SetRetryDelayMs(ARetryDelayMs);
        uploader.OnRetryWait = [&](TUploader*) { return !FEnded && !FStopped && !ASession.AbortRequested; };
        uploader.OnRetry = [this, number](TUploader*, int AAttempt, int ARetries, const std::string& AName,
                                          int ADelayMs, const std::string& AReason) {
            Post([this, number, AAttempt, ARetries, AName, ADelayMs, AReason] {
                if (OnRetry) OnRetry(this, number, AAttempt, ARetries, AName, ADelayMs, AReason);
            });
        };
        auto connect = [&] { uploader.Connect(AConfiguration, AOptions); };
        uploader.OnConnectNeeded = [&](TUploader* AUploader) {
            // Once the job is stopped no session is opened again: what this one holds (its
            // held files, recorded) ends as stopped, as session 1's does.
            if (FStopped) {
                AUploader->Stop();
                return;
            }
            try {
                connect();
            } catch (...) {
                // EnsureSession tells that no session could be had
            }
        };
        std::int64_t reportedAt = 0;
        uploader.OnWork = [&](TUploader*, bool, std::int64_t ACount) {
            const std::int64_t now = MonotonicMs();
            if (now - reportedAt >= ProgressIntervalMs) {
                reportedAt = now;
                Post([this, number, ACount] {
                    FCurrent[static_cast<std::size_t>(number - 1)] = ACount;
                    Progress();
                });
            }
            if (ASession.AbortRequested.exchange(false)) session.AbortTransfer();
        };

        bool open = false;
        try {
            connect();
            open = true;
        } catch (const ERemoteDirError& error) {
            if (!FEnded) {
                const std::string reason = error.what();
                Post([this, number, reason] {
                    if (OnSessionFolderRefused) OnSessionFolderRefused(this, number, reason);
                });
            }
        } catch (const std::exception& error) {
            // A login that the job's end cut short is no refusal.
            if (!FEnded) {
                const std::string reason = error.what();
                Post([this, number, reason] {
                    if (OnSessionRefused) OnSessionRefused(this, number, reason);
                });
            }
        } catch (...) {
            if (!FEnded)
                Post([this, number] {
                    if (OnSessionRefused) OnSessionRefused(this, number, std::string());
                });
        }
        if (open) {
            session.SetTransfersFollow(true);
            Post([this] { ++FSessionsOpen; });
            ASession.Busy = false;
            // This session's files whose renames are held, in order. The renames go like the
            // final steps, not busy, so that an abort lets them end; false when the session
            // was lost meanwhile (the files went back for the others).
            std::deque<TTaken> held;
            auto renames = [&] {
                const bool busy = ASession.Busy.exchange(false);
                bool kept = true;
                for (TUploadResult& result : uploader.RenameHeld()) {
                    TTaken taken = std::move(held.front());
                    held.pop_front();
                    if (result.Outcome == uoFailed && result.SessionLost && !FEnded) {
                        Post([this, size = taken.Size] {
                            FDoneBytes -= size;
                            Progress();
                        });
                        const std::lock_guard<std::mutex> guard(FLock);
                        FItems.push_front(std::move(taken.Item));
                        --FTaken;
                        kept = false;
                        continue;
                    }
                    if (result.Outcome != uoSent && result.Outcome != uoFailed) FEnded = true;
                    Post([this, number, result = std::move(result), size = taken.Size]() mutable {
                        Done(number, std::move(result), size, true);
                    });
                }
                ASession.Busy = busy;
                return kept;
            };
            while (!FEnded && !FStopped) {
                ASession.Busy = true;
                std::optional<TTaken> taken = TakeItem();
                if (!taken) {
                    if (!renames()) break;
                    ASession.Busy = false;
                    // The final steps may still come: an item put back meanwhile is taken.
                    if (WaitForFinal()) continue;
                    break;
                }
                if (RenamesDue(uploader, taken->Size) && !renames()) {
                    const std::lock_guard<std::mutex> guard(FLock);
                    FItems.push_front(std::move(taken->Item));
                    --FTaken;
                    break;
                }
                if (!uploader.EnsureSession()) {
                    // Nothing of it went out: another session may take it.
                    const std::lock_guard<std::mutex> guard(FLock);
                    FItems.push_front(std::move(taken->Item));
                    --FTaken;
                    break;
                }
                const std::size_t before = uploader.HeldCount();
                TUploadResult result = SendItem(uploader, taken->Item);
                if (uploader.HeldCount() > before) {
                    Post([this, number, size = taken->Size] { Held(number, size); });
                    held.push_back(std::move(*taken));
                    const bool kept = !RenamesDue(uploader, 0) || renames();
                    ASession.Busy = false;
                    if (!kept) break;
                    continue;
                }
                ASession.Busy = false;
                if (result.Outcome == uoFailed && result.SessionLost && !FEnded) {
                    // This session is gone; the item goes to another one, and what this one
                    // had sent of it counts no more.
                    Post([this, number] {
                        FCurrent[static_cast<std::size_t>(number - 1)] = 0;
                        Progress();
                    });
                    const std::lock_guard<std::mutex> guard(FLock);
                    FItems.push_front(std::move(taken->Item));
                    --FTaken;
                    break;
                }
                if (result.Outcome != uoSent && result.Outcome != uoFailed) FEnded = true;
                Post([this, number, result = std::move(result), size = taken->Size]() mutable {
                    Done(number, std::move(result), size);
                });
            }
            // Also after an abort: the held files are whole.
            renames();
            ASession.Busy = false;
            // The final steps, also after an abort; not busy, so that the abort leaves them be.
            while (!FStopped) {
                std::optional<TFinalStep> step = TakeFinalStep();
                if (!step) break;
                if (!uploader.EnsureSession()) {
                    PutBackFinalStep(std::move(*step));
                    break;
                }
                (*step)(uploader);
            }
            Post([this] { --FSessionsOpen; });
            // The job is over for this session: it says goodbye.
            try {
                if (!FStopped) session.Quit();
            } catch (...) {
                // the session ends either way
            }
        }
        ASession.SetRemote(nullptr);
        try {
            session.Drop();
        } catch (...) {
        }
    }
    ASession.Busy = false;
    ASession.Finished = true;
    Post([] {});
}

}  // namespace morva
