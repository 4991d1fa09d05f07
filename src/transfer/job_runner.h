// Every job of the program, for the window and the batch run alike: files (dropped, named on
// the command line), folder jobs (a folder or its contents, with deletions or not, or only
// its plan), and what is dropped while a folder job runs. Files queue into one job; folders
// among them become folder jobs of their own, run after the files. A job that does not end
// whole ends what was queued after it.
//
// The runner sets up the sessions of each job from the configuration the front end gives
// (OnSettings), decides whether a job goes over several sessions or session 1 alone, takes
// Abortar, and tells what happens as events: the job's start and end with its result, each
// entry, the bytes of the whole job, the log lines of the sessions. What only a person can
// answer (the deletions to confirm, a server certificate to trust) it asks through callbacks. The front end shows the
// events; the texts that are the same everywhere are written here.
//
// Session 1 is the caller's uploader, which takes its session's work itself. The uploader's
// file, resume, retry and work events are the runner's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/folder_watcher.h"
#include "transfer/publisher.h"
#include "transfer/upload_pool.h"
#include "transfer/uploader.h"

namespace morva {

struct TFolderJob {
    std::string Folder;  // empty: the configuration's [publish] local folder
    TPublishMode Mode = pmFolder;
    bool Delete = false;
    bool DryRun = false;  // the plan only: nothing is changed
    bool Checksum = false;  // files whose size and time agree are compared by digest too
};

// What runs now: the front end shows session 1's work after it.
enum TJobPhase {
    jpIdle,          // no job (a single upload of the window shows as it always has)
    jpFiles,         // files on session 1 alone: each shown as a single upload
    jpPooledFiles,   // files over several sessions: the bytes of the whole job
    jpPlanning,      // a folder job lists the server's folders
    jpFolder,        // a folder job's files on session 1: the bytes of the whole job
    jpPooledFolder,  // a folder job's files over several sessions
};

// What a job is set up with, given by the front end as the job starts.
struct TJobSettings {
    std::optional<TFtpConfiguration> Configuration;  // none: it cannot be read
    std::string Problem;                             // why not
    // The further sessions' buffers and state folder; their limit is the configuration's.
    TSessionSettings Sessions;
};

enum TJobEnd {
    jeDone,           // carried out whole (a dry run: planned)
    jeIncomplete,     // run, but not whole: Files or Published say how
    jeStopped,        // ended from outside: nothing to tell
    jeNoSession,      // no session could be had, or the program is ending: nothing to tell
    jeConfiguration,  // a folder job whose configuration cannot be read: Text says why
    jeNoFolder,       // a folder job without a folder, and none configured
    jePlanFailed,     // the plan could not be made: Text says why
    jePlanAborted,    // Abortar while the plan was made: nothing was sent (Published says so)
};

struct TJobResult {
    bool FolderJob = false;
    std::string Folder;  // a folder job's local folder
    TJobEnd End = jeDone;
    std::string Text;
    bool Pooled = false;  // its files went over several sessions
    bool Ran = false;     // a folder job's files were run
    bool Burst = false;   // a watch burst's job
    int Renamed = 0;      // its renames carried out on the server
    TQueueResult Files;   // a job of files
    TPublishPlan Plan;    // a folder job whose plan was made
    TPublishResult Published;
    bool Done() const { return End == jeDone; }
};

class TJobRunner {
public:
    // AMain is session 1.
    explicit TJobRunner(TUploader& AMain);
    // Stops a running job of several sessions and waits for them.
    ~TJobRunner();
    TJobRunner(const TJobRunner&) = delete;
    TJobRunner& operator=(const TJobRunner&) = delete;

    TJobPhase Phase() const { return FPhase; }
    // A folder job's files are being sent.
    bool Publishing() const { return FPhase == jpFolder || FPhase == jpPooledFolder; }
    // The bytes already on the server of session 1's upload being resumed.
    std::int64_t ResumeOffset() const { return FResumeOffset; }
    TUploadPool& Pool() { return *FPool; }

    // Queues files into the next (or the running) job of files, and each folder among them
    // as a folder job; while a folder job's files go over several sessions they are held for
    // a job of their own after it.
    void Add(const std::vector<std::string>& APaths);
    void AddFolderJob(const TFolderJob& AJob);
    // A burst of a watched folder, as a folder job of AJob's folder in mirror mode: only
    // what changed is renamed, sent and (with AJob.Delete) removed, and only the server
    // folders it touches are listed.
    void AddWatchBurst(const TFolderJob& AJob, TWatchChanges AChanges);
    // Runs the queued jobs in turn, and those queued meanwhile; whether every one ended whole.
    // Called while a job runs, it leaves the new ones to that run (true).
    bool Run();

    // The user's abort: while a plan is made, nothing is sent after it; else the running
    // file (and the job) is aborted.
    void RequestAbort();
    // Ends the running work at once from outside (the program is ending).
    void Stop();
    // Ends the running work from outside with nobody to press Abortar (a signal): a folder
    // job's files under way are aborted, every wait of session 1 from now on ends after
    // ALimitMs, and the temporary files that lost sessions left are deleted over session 1
    // (opened once more when it was lost); after ALimitMs, or at a second call, everything
    // stops. Any other work stops at once.
    void Interrupt(int ALimitMs);

    // Raises what the further sessions posted (see OnEventsWaiting). Calling thread only.
    void DeliverEvents() { FPool->DeliverEvents(); }

    // --- events ---
    std::function<void(TJobRunner* ASender, TJobPhase APhase)> OnPhase;
    // A job starts with AFiles files of ABytes (a folder job's: once its plan is made).
    std::function<void(TJobRunner* ASender, int AFiles, std::int64_t ABytes)> OnJobStarted;
    std::function<void(TJobRunner* ASender, const TJobResult& AResult)> OnJobEnded;
    // A folder job's AIndex-th file to send of ATotal is taken.
    std::function<void(TJobRunner* ASender, int AIndex, int ATotal, const std::string& APath)> OnEntryStarted;
    // Each upload's outcome, of session AConnection: a single one of the window's too.
    std::function<void(TJobRunner* ASender, int AConnection, const TUploadResult& AResult)> OnFileDone;
    // A file of the job arrived: ABytesDone of the job's bytes are done.
    std::function<void(TJobRunner* ASender, std::int64_t ABytesDone)> OnJobFileDone;
    // The job's bytes sent so far, of ATotal (over several sessions, the pool's count).
    std::function<void(TJobRunner* ASender, std::int64_t ASent, std::int64_t ATotal)> OnProgress;
    // A line for the log, ready to show.
    std::function<void(TJobRunner* ASender, const std::string& ALine)> OnLog;
    // A line that tells a failure the job's result does not (a temporary file left on the
    // server after Interrupt), ready to show.
    std::function<void(TJobRunner* ASender, const std::string& ALine)> OnError;
    // A line of a further session's dialogue or status, to be masked as the front end's own.
    std::function<void(TJobRunner* ASender, int AConnection, TSessionLogKind AKind, const std::string& AText)>
        OnSessionLog;
    // Raised on a further session's thread: the front end has its own thread call
    // DeliverEvents soon.
    std::function<void(TJobRunner* ASender)> OnEventsWaiting;

    // --- questions ---
    // The settings of the job about to start. Unset: none can be read.
    std::function<TJobSettings(TJobRunner* ASender)> OnSettings;
    // Whether the plan's deletions are carried out; unset, they are (they were asked for).
    std::function<bool(TJobRunner* ASender, const TPublishPlan& APlan)> OnConfirmDeletions;
    // Whether session 1 trusts a server certificate that nobody vouches for, asked while it
    // opens (for a job or not); unset, it is refused. The further sessions trust only what
    // session 1 was answered.
    std::function<bool(TJobRunner* ASender, const TTrustQuestion& AQuestion)> OnTrustQuestion;
    // The same for an SSH host key that is not known, or that changed (refused whatever the
    // answer); unset, it is refused.
    std::function<THostKeyAnswer(TJobRunner* ASender, const THostKeyQuestion& AQuestion)> OnHostKeyQuestion;

private:
    TJobResult RunFiles();
    // AChanges: a watch burst's (none: the whole folder is compared).
    TJobResult RunFolder(const TFolderJob& AJob, const std::shared_ptr<const TWatchChanges>& AChanges = nullptr);
    // A burst's renames on session 1; those the server refuses, and those that could take
    // what AProtected names off the server, become a change of the new name (and a removal
    // of the old one) in AChanges, whose Renamed keeps those carried out. How many they are.
    int RenameOnServer(TWatchChanges& AChanges, const TPathPatterns& AProtected);
    TJobSettings SetUpSessions();
    // Whether a job of AFiles files goes over several sessions (the configuration allows
    // them and there is more than one file to share); decided once per job.
    bool Pooled(int AFiles) const { return FPool->Connections() > 1 && AFiles > 1; }
    void SetPhase(TJobPhase AValue);
    void Log(const std::string& ALine);
    // After Interrupt: the temporary files that lost sessions left.
    void RemoveParts(const std::vector<std::string>& AParts);
    void Ended(const TJobResult& AResult);
    // After each upload: a server that gave no digest where one was asked for is told once
    // per job (at each single upload of the window's).
    void NoteVerification(const TUploadResult& AResult);
    // The program is ending: no job starts or goes on.
    bool Cancelled() const;

    TUploader& FMain;
    std::unique_ptr<TUploadPool> FPool;
    TJobPhase FPhase = jpIdle;
    bool FRunning = false;
    // A folder job as queued: a watch burst's with its changes.
    struct TQueuedFolderJob {
        TFolderJob Job;
        std::shared_ptr<const TWatchChanges> Changes;
    };
    std::deque<TQueuedFolderJob> FFolderJobs;
    std::vector<std::string> FHeldPaths;
    // The files of the next job, for its start.
    int FQueuedFiles = 0;
    std::int64_t FQueuedBytes = 0;
    TPublisher* FPublisher = nullptr;  // while a folder job's files are sent
    bool FPlanAborted = false;
    std::int64_t FJobBytes = 0;
    std::int64_t FBytesBefore = 0;  // of the job, done before the current file
    std::int64_t FResumeOffset = 0;
    bool FInterrupted = false;
    bool FHashUnavailableTold = false;  // in the running job
    // Timers check it: a call that comes after the runner went does nothing.
    std::shared_ptr<TJobRunner*> FSelf = std::make_shared<TJobRunner*>(this);
};

}  // namespace morva
