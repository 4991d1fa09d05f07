// A job of several uploads spread over up to MaxConnections sessions of the same account.
//
// Session 1 is the caller's own uploader, on the calling (main) thread, whose waits pump
// the window as always. Each further session is made by session 1's session factory (a
// session that owns its connection and log), used and freed on a thread of its own, where the
// library waits plainly. The further sessions log
// in with the settings session 1 connected with (a server certificate session 1 took by the
// user's decision is their pin: they never ask); one that the server refuses (say "421 Too
// many connections") is reported and the job goes on with the sessions it has. Each item
// goes to the first session that is free, never to two. What the further sessions do comes
// back to the calling thread as posted events, raised there by DeliverEvents (which Run
// calls between its own steps); no component is touched by two threads. A further session
// sends QUIT when the job ends; session 1 stays open.
//
// Each item goes through its session's TUploader::SendRetrying (an item with a step of its
// own retries inside it). A failed item is told and the job goes on; a further session whose
// connection cannot come back puts its item back for the others and ends. An aborted item
// ends the job: no session takes another item, the ones that run finish. RequestAbort asks every session to abort its transfer at its next work event; one
// that has not within TUploader::StalledAbortMs has its sockets closed from here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/uploader.h"

namespace morva {

class TUploadPool;

// One thing to send. The step runs on whichever session takes the item, on that session's
// thread, with that session's uploader, and retries as it sees fit; none sends LocalPath
// under its own name by way of its temporary one (TUploader::SendQueuedFile), with retries.
struct TPoolItem {
    std::string LocalPath;
    std::function<TUploadResult(TUploader& AUploader, const TPoolItem& AItem)> Send;
};

class TUploadPool {
public:
    static constexpr int MaxConnections = 10;

    // AMain is session 1; while a job runs, the pool counts the bytes it sends (what its OnWork
    // did before is still done).
    explicit TUploadPool(TUploader& AMain);
    // Stops a running job and waits for its sessions.
    ~TUploadPool();
    TUploadPool(const TUploadPool&) = delete;
    TUploadPool& operator=(const TUploadPool&) = delete;

    int Connections() const { return FConnections; }
    void SetConnections(int AValue);
    const TSessionSettings& SessionSettings() const { return FSessionSettings; }
    void SetSessionSettings(const TSessionSettings& AValue) { FSessionSettings = AValue; }

    // Queues files; folders are not queued but returned. Also while a job runs.
    std::vector<std::string> Add(const std::vector<std::string>& APaths);
    void Add(TPoolItem AItem);
    bool HasItems() const;
    std::size_t Queued() const;
    bool Running() const { return FRunning; }
    // The sessions of the running job, session 1 included.
    int SessionsOpen() const { return FSessionsOpen; }

    // Sends the queued items (and items added meanwhile) over up to Connections sessions and
    // returns when every session is done. Session 1 must be connectable through AMain's
    // EnsureSession; the further sessions take the settings it connected with.
    TQueueResult Run();
    // The job's last steps, spread over its sessions (a step runs on whichever session takes
    // it, on that session's thread). Once every item is done, and the job has not ended (an
    // abort, Stop, an item that ended it), AFinal is asked on the calling thread with the
    // number of sessions open and gives the steps; meanwhile the sessions that have no item
    // wait for them. The steps are no items: neither counted nor told as files. An abort
    // asked while they run lets them end (they are short, and stopping half-way would leave
    // half of what they do); Stop ends them. For the next Run only.
    using TFinalStep = std::function<void(TUploader& AUploader)>;
    void SetFinal(std::function<std::vector<TFinalStep>(int ASessions)> AFinal) { FFinal = std::move(AFinal); }
    // A session's queued files (items without a step of their own) go up under their
    // temporary names and wait there, whole, for their renames, which go together in as few
    // round trips as the server allows: once the oldest has waited this long, before a file
    // larger than a megabyte (whose transfer would keep them waiting), and when the session
    // takes no more items (also after an abort). The files' outcomes are told then.
    static constexpr int DefaultRenameHoldMs = 3000;
    int RenameHoldMs() const { return FRenameHoldMs; }
    void SetRenameHoldMs(int AValue) { FRenameHoldMs = AValue; }
    void RequestAbort();
    // Ends the job at once from outside (the program is ending).
    void Stop();

    // Raises the events the further sessions posted. Calling thread only.
    void DeliverEvents();
    // Has AEvent run on the thread that runs the job: at once when called there (session 1's
    // step), else posted like the further sessions' own events. For the items' steps.
    void RunOnCaller(std::function<void()> AEvent);

    // --- events, raised on the calling thread ---
    // A line of session AConnection (2 and up) for the log.
    std::function<void(TUploadPool* ASender, int AConnection, TSessionLogKind AKind, const std::string& AText)>
        OnSessionLog;
    // Session AConnection could not log in; the job goes on without it.
    std::function<void(TUploadPool* ASender, int AConnection, const std::string& AReason)> OnSessionRefused;
    // Session AConnection logged in, but the server would not let it into the remote
    // directory (AReason says so); it was closed unused and the job goes on without it.
    std::function<void(TUploadPool* ASender, int AConnection, const std::string& AReason)> OnSessionFolderRefused;
    // A file of session AConnection goes again (see TUploader::OnRetry); for sessions 2 and up,
    // session 1's uploader tells its own.
    std::function<void(TUploadPool* ASender, int AConnection, int AAttempt, int ARetries, const std::string& AName,
                       int ADelayMs, const std::string& AReason)>
        OnRetry;
    // The bytes sent so far by all sessions, of ATotal.
    std::function<void(TUploadPool* ASender, std::int64_t ASent, std::int64_t ATotal)> OnProgress;
    std::function<void(TUploadPool* ASender, int AConnection, const TUploadResult& AResult)> OnFileDone;
    // Raised on a further session's thread whenever it posts an event: the owner may have its
    // own thread call DeliverEvents soon (Run delivers them anyway, between its steps).
    std::function<void(TUploadPool* ASender)> OnEventsWaiting;

private:
    struct TSession;
    struct TTaken {
        TPoolItem Item;
        std::int64_t Size = 0;
    };
    std::optional<TTaken> TakeItem();
    void RunSession(TSession& ASession, TSessionFactory AFactory, TFtpConfiguration AConfiguration,
                    TConnectOptions AOptions, TSessionSettings ASettings, int ARetryDelayMs);
    void Post(std::function<void()> AEvent);
    // An item's outcome; ACounted: its bytes counted already (a held file's).
    void Done(int AConnection, TUploadResult AResult, std::int64_t ASize, bool ACounted = false);
    // A file of session AConnection is on the server whole, its rename held: its bytes count.
    void Held(int AConnection, std::int64_t ASize);
    // Whether AUploader's held renames go now, before an item of ANextSize bytes (0: after
    // one; below 0: none follows).
    bool RenamesDue(const TUploader& AUploader, std::int64_t ANextSize) const;
    // Session 1's running count of the bytes of its current file.
    void MainWork(std::int64_t AWorkCount);
    void Progress();
    void EndStalledSessions();
    bool JobEnded() const;
    // Asks for the final steps once every item is done (drops them when the job ended).
    // Calling thread only.
    void ReleaseFinal();
    // A further session without an item: waits while the final steps may still come and no
    // item is queued; whether an item is queued now.
    bool WaitForFinal();
    std::optional<TFinalStep> TakeFinalStep();
    void PutBackFinalStep(TFinalStep AStep);
    bool FinalStepsLeft() const;
    static TUploadResult SendItem(TUploader& AUploader, const TPoolItem& AItem);

    TUploader& FMain;
    int FConnections = 2;
    int FRenameHoldMs = DefaultRenameHoldMs;
    TSessionSettings FSessionSettings;
    bool FRunning = false;
    std::thread::id FCaller;
    int FSessionsOpen = 0;

    // Shared with the further sessions, under FLock.
    mutable std::mutex FLock;
    std::condition_variable FPosted;
    std::condition_variable FFinalReleased;
    std::deque<TPoolItem> FItems;
    std::deque<TFinalStep> FFinalSteps;
    bool FFinalWaiting = false;  // the final steps are still to be asked for
    std::deque<std::function<void()>> FEvents;
    int FTaken = 0;
    std::atomic<bool> FEnded{false};   // no session takes another item
    std::atomic<bool> FAborting{false};
    std::atomic<bool> FStopped{false};

    // Calling thread only.
    std::vector<std::unique_ptr<TSession>> FSessions;
    std::vector<std::int64_t> FCurrent;  // each session's work count of its current file
    std::int64_t FDoneBytes = 0;
    std::int64_t FTotalBytes = 0;
    int FSent = 0;
    int FCompleted = 0;  // items done, whatever their outcome
    std::function<std::vector<TFinalStep>(int)> FFinal;
    std::optional<TUploadResult> FLast;
    std::vector<TUploadResult> FFailed;
    std::shared_ptr<TUploadPool*> FSelf;
};

}  // namespace morva
