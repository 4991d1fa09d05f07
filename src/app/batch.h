// A run without a window (--batch, or no display): the jobs of the command line (files,
// then folders and --mirror) on a session opened from the configuration as the window
// opens it, their files spread over [upload] connections sessions, with the protocol log
// (masked as in the window's list) and a one-line progress display on standard error. Exec
// gives the exit status: 0 when everything was sent and verified (or, with --dry-run,
// planned), 1 otherwise. Deletions asked for with --delete are
// carried out without a question: they were asked for on the command line. With --watch
// the run goes on after the mirror: each settled burst of changes is one job, and a signal
// ends it with 0 once the file under way was aborted and its temporary file removed.
// Passwords the configuration does not give (the account's, a SOCKS 5 proxy user's) come
// from the desktop's keyring when the run has one; without one, or without the entry, the
// run ends with a message naming the variable and the key that give it.
#pragma once

#include <QEventLoop>
#include <QObject>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/batch_progress.h"
#include "app/command_line.h"
#include "app/configuration.h"
#include "net/core/component.h"
#include "transfer/job_runner.h"
#include "transfer/uploader.h"

namespace morva {

class TFolderWatcher;
class TIdAntiFreeze;
class TIdFTP;
class TIdLogEvent;

class TBatchRun {
public:
    TBatchRun(TCommandLine ALine, TEnvironment AEnvironment, std::FILE* AErrors, std::FILE* AOutput);
    ~TBatchRun();
    TBatchRun(const TBatchRun&) = delete;
    TBatchRun& operator=(const TBatchRun&) = delete;

    int Exec();
    // Ends the running work (a signal): the run ends with 1. A folder job's files under way
    // are aborted first and their temporary files deleted, within the configured time-out and
    // at most InterruptLimitMs; a second signal, or the limit, ends everything at once.
    void Interrupt();

    static constexpr int InterruptLimitMs = 30000;

private:
    bool LoadConfiguration();
    bool KeyringPassword(const std::string& AKey, const char* AVariable, const char* AFileKey, std::string& APassword);
    bool Connect();
    // Runs what was queued on the runner; whether it was sent whole (and verified).
    bool RunJobs();
    // A job's end, printed; whether it counts as done (a job of files: every file sent and
    // its size checked where verification asks for it).
    bool FileJobEnded(const TJobResult& AResult);
    bool FolderJobEnded(const TJobResult& AResult);
    // A folder under the remote directory, or (pmMirror) its contents in it; with
    // --dry-run the plan goes to standard output and nothing is changed.
    bool PublishFolder(const std::string& AFolder, TPublishMode AMode);
    bool Mirror();
    // --watch: the folder watched, mirrored, then each settled burst of changes sent as a
    // job, until a signal; whether it could start and the mirror was whole.
    bool Watch();
    // Sends the bursts that settled, one job each.
    void SendChanges();
    // The folder --mirror names, or the configured one; empty (having said why) when none.
    std::string MirrorFolder();
    void Log(const std::string& ALine);
    void Error(const std::string& AText);

    TCommandLine FLine;
    TEnvironment FEnvironment;
    std::FILE* FErrors;
    std::FILE* FOutput;
    TBatchProgress FProgress;
    std::unique_ptr<TComponent> FComponents;
    TIdFTP* FFtp = nullptr;
    TIdLogEvent* FLog = nullptr;
    TIdAntiFreeze* FPump = nullptr;
    std::unique_ptr<TUploader> FTransfer;
    std::unique_ptr<TJobRunner> FRunner;
    // What the further sessions post is delivered through it; gone with the run.
    std::unique_ptr<QObject> FEventContext;
    TFtpConfiguration FConfiguration;
    bool FConfigured = false;
    bool FPassive = false;
    bool FInterrupted = false;
    std::int64_t FBytesDone = 0;  // of the job, of the files done
    bool FVerified = true;        // every file of the job sent so far had its size checked
    bool FJobDone = false;        // the last job ended whole
    // While --watch watches: the watcher, its folder, the loop that waits for bursts.
    TFolderWatcher* FWatcher = nullptr;
    std::string FWatchedFolder;
    QEventLoop* FWatchLoop = nullptr;
    bool FSendingChanges = false;
    bool FRescanDue = false;  // a burst failed: the next one compares the whole tree
    // After a failure the whole tree is compared again when FRetryMs have passed, even with
    // no change, the wait doubled at each failure (up to MaxRetryMs).
    bool FRetryScheduled = false;
    bool FRetryDue = false;
    int FRetryMs = 0;
    static constexpr int MaxRetryMs = 600000;
};

}  // namespace morva
