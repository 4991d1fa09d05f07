// Uploads over one remote session, which it owns: opening it from the configuration, one file with its size check, a queue of files sent
// one after another, aborting (also a transfer that no work event comes to end), the check
// before an upload that reopens a session the server ended while it was idle, and the check
// after a failure that notices a lost connection. It reports where it is as a phase
// and each file's outcome as a value.
//
// An upload that fails or is aborted after some of its data went out is recorded in the
// state folder (when one is set and the configuration resumes); the next upload of the same
// file to the same place, while the local file keeps its size and modification time, sends
// only the rest: after REST, or with APPE where the server does not restart STOR. The part
// on the server is first compared with the local file's start: whole, by a digest of it
// where the server offers one of a range (HASH with RANG, or XSHA256, XSHA1, XMD5), and
// otherwise by reading it back, whole when it is small, else in MaxSamples samples of
// SampleSize bytes spread over it. A part that differs, or that cannot be read, is not
// trusted and the file is sent whole.
//
// The uploader takes its session's work events itself (an abort request is taken at the
// next one) and raises the running counts as OnWork.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "platform/stream.h"
#include "transfer/ftp_configuration.h"
#include "transfer/remote_session.h"
#include "transfer/resume_records.h"

namespace morva {

enum TUploadOutcome {
    uoSent,
    uoAborted,  // by an abort request, or by the server (426, 450)
    uoFailed,   // Error says why
    uoStopped,  // Stop ended it from outside
};

// Whether the server's size of a sent file was compared with the bytes sent.
enum TUploadVerification {
    uvNotAsked,   // verification off, or the file was not sent
    uvVerified,   // the server holds as many bytes as were sent
    uvUnknown,    // the server does not tell the size
};

struct TUploadResult {
    std::string LocalPath;
    std::string RemoteName;
    TUploadOutcome Outcome = uoSent;
    TUploadVerification Verification = uvNotAsked;
    std::exception_ptr Error;  // uoFailed: the error, to be raised again where wanted
    std::string ErrorText;     // uoFailed: its message (empty for an error that is no std::exception)
    std::int64_t ResumedFrom = 0;  // the bytes already on the server that a resumed upload kept; 0: sent whole
    bool SessionLost = false;  // uoFailed: its session failed and could not be opened again
    // Verified by the server's digest of the whole file: the algorithm ("SHA-512"); empty
    // when it was not.
    std::string HashName;
    // A digest was asked for, but the server gave none: the size was checked instead.
    bool HashUnavailable = false;
    // Its data cut short after the server had begun to store it under RemoteName: the file
    // there is now incomplete (a copy that was whole before included).
    bool RemoteCut = false;
};

// The digest of AFile's first ACount bytes in lower-case hex; empty when this system cannot
// make one of AAlgorithm. ASession is kept responsive meanwhile, as during a transfer.
std::string LocalDigest(TRemoteSession& ASession, TStream& AFile, TRemoteHash AAlgorithm, std::int64_t ACount);

// Why a recorded upload is sent whole after all, for the user to read.
enum TResumeRefusal {
    rrPartDiffers,     // the part on the server is not the local file's start
    rrPartUnreadable,  // the part on the server could not be read back
};

// How the part on the server was found to be the local file's start.
enum TPartCheckKind {
    pkHash,     // by the server's digest of the whole part
    pkWhole,    // read back whole
    pkSamples,  // read back in samples
};
struct TPartCheck {
    TPartCheckKind Kind = pkSamples;
    std::string Algorithm;   // pkHash: "SHA-256", "SHA-1" or "MD5"
    std::int64_t Bytes = 0;  // the part's size
    int Samples = 0;         // pkSamples: how many, of TUploader::SampleSize bytes each
};
// The log line that says the part of ARemoteName on the server was checked, and how.
std::string PartCheckText(const std::string& ARemoteName, const TPartCheck& ACheck);

// How a run of the queue ended: every file sent or failed alone (Failed, in the order they
// failed), or at the file of Last (aborted, stopped), or before a file when no connection
// could be had or the run was stopped.
struct TQueueResult {
    int Sent = 0;
    int Total = 0;  // files of the run: the sent ones, the failed ones, the last one and those left over
    std::vector<TUploadResult> Failed;
    std::optional<TUploadResult> Last;
    // Ended by the user's abort: at Last, or between two files (no Last then).
    bool Aborted = false;
    bool Complete() const { return Sent == Total && Failed.empty() && (!Last || Last->Outcome == uoSent); }
};

class TUploader {
public:
    // A request that no work event has taken this long after it was made: the transfer is
    // stalled and is ended from outside.
    static constexpr int StalledAbortMs = 500;
    // Where the server gives no digest, a part on the server of up to MaxSamples *
    // SampleSize bytes is read back whole, a larger one in MaxSamples samples of SampleSize
    // bytes: its first bytes, its last and the rest evenly between (the middle among them).
    static constexpr std::int64_t SampleSize = 64 * 1024;
    static constexpr int MaxSamples = 9;
    // The wait before the first retry of a file; each further one waits twice as long.
    static constexpr int DefaultRetryDelayMs = 1000;

    explicit TUploader(std::unique_ptr<TRemoteSession> ASession);
    ~TUploader();
    TUploader(const TUploader&) = delete;
    TUploader& operator=(const TUploader&) = delete;

    TTransferPhase Phase() const { return FPhase; }
    // An abort request is taken: from the start of an upload to the end of its data, and
    // again from each work begin to its work end.
    bool AbortOffered() const { return FAbortOffered; }
    bool HasQueuedFiles() const { return !FQueue.empty(); }
    // The folder of the records of interrupted uploads; none (empty, the default): nothing
    // is recorded or resumed.
    const std::string& StateFolder() const { return FStateFolder; }
    void SetStateFolder(const std::string& AValue) { FStateFolder = AValue; }

    // Opens the session in the configured remote directory (see TRemoteSession::Open).
    void Connect(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions);
    // What the last Connect was given.
    const TFtpConfiguration& Configuration() const { return FConfiguration; }
    const TConnectOptions& ConnectOptions() const { return FConnectOptions; }
    // The session the uploads go over, for what a job does besides them.
    TRemoteSession& Session() { return *FSessionOwned; }
    const TRemoteSession& Session() const { return *FSessionOwned; }

    // Uploads one file in binary under its own name on the open session and, with size
    // verification on, checks that the server holds what was sent and that the local file
    // kept its size (one deleted meanwhile was sent whole). With hash verification the
    // server's digest of the whole file is compared with the local file's, by the best way
    // the server offers that gives one; where none does, the size is (HashUnavailable). After a failure a connection
    // lost unnoticed is noticed, so that the next upload reconnects.
    TUploadResult SendFile(const std::string& APath);
    // The same under ARemoteName, a name or a path relative to the current directory.
    TUploadResult SendFileAs(const std::string& APath, const std::string& ARemoteName);
    // Records the upload of APath as ARemoteName, whole on the server, as one to resume: the
    // next upload of the same file there checks the server's file as any part and, when it
    // is the local file, sends nothing more. Whether it was recorded (uploads are resumed and
    // the records can be kept).
    bool KeepUpload(const std::string& APath, const std::string& ARemoteName);
    // A queued file (dropped, named on the command line): as SendFile, but sent under its
    // temporary name in the same folder (PublishTempName) and renamed onto its name once the
    // server holds it whole, as a folder job's files go, so that an abort, an error or a lost
    // connection never leaves a cut file under its name and a good copy there stays until the
    // new one is whole. The temporary file goes after an abort or a failure while the session
    // is open; a lost session leaves it, recorded for the next upload to go on from. With the
    // configuration's temporary names off it is SendFile. The result names the file.
    TUploadResult SendQueuedFile(const std::string& APath);
    // The same with the rename held back: once the server holds the file whole under its
    // temporary name it waits among the held files (HeldCount grows; the result returned is
    // not final), and RenameHeld renames them onto their names together, in as few round
    // trips as the server allows. Any other outcome is final, raised and returned at once.
    TUploadResult SendQueuedFileHeld(const std::string& APath);
    // The held files' renames, each result final, raised as OnFileDone and returned in order.
    // Where the session was lost, the files are recorded as whole under their temporary names
    // and sent again on a new session, which finds them there and only renames them (a file
    // lost again at its rename fails alone); where none can be had they fail with SessionLost,
    // and after Stop they end as uoStopped.
    std::vector<TUploadResult> RenameHeld();
    std::size_t HeldCount() const { return FHeld.size(); }
    // When the oldest held file was held (MonotonicMs); none held: 0.
    std::int64_t HeldSince() const { return FHeld.empty() ? 0 : FHeld.front().Since; }
    // Whether interrupted uploads are recorded and resumed (the configuration resumes and a
    // state folder is set).
    bool Resumes() const { return FResume && !FStateFolder.empty(); }

    // How often a file whose session failed is sent again (the configuration's, from the
    // last Connect), and the wait before the first of those retries.
    int Retries() const { return FConfiguration.Retries; }
    int RetryDelayMs() const { return FRetryDelayMs; }
    void SetRetryDelayMs(int AValue) { FRetryDelayMs = AValue; }
    // One file through ASend (an attempt on this session, such as SendFile) and, when the
    // attempt failed with its session (a time-out, a connection dropped or reset, a 421 or
    // another 4xx reply, a transfer the server aborted), again on a new session: the session
    // is closed, OnRetry raised, and after RetryDelayMs, then twice that and so on, a session
    // is opened through EnsureSession; at most Retries times. The waits pump on the main
    // thread; the user's abort, Stop and OnRetryWait end them, and the file ends as it did.
    // A file whose session cannot be opened again ends failed with SessionLost.
    TUploadResult SendRetrying(const std::string& AName, const std::function<TUploadResult()>& ASend);

    // Makes sure a session is open for the next upload, before its first command. A session
    // the server ended while it was idle (closed, reset, or a reply such as "421 Timeout."
    // left unasked) is noticed without a byte sent: what the server sent is read, the session
    // is closed and OnSessionEnded raised. A closed session is then opened through
    // OnConnectNeeded. Whether a session is open.
    bool EnsureSession();

    // Queues files; folders are not queued but returned.
    std::vector<std::string> Add(const std::vector<std::string>& APaths);
    // Sends the queued files in turn, files added meanwhile too, through EnsureSession and
    // SendRetrying. A file that fails is told and the run goes on; an abort, a failed
    // connection or Stop ends the run and empties the queue.
    TQueueResult RunQueue();

    // The user's abort. While the active-mode listener waits for the server the transfer is
    // aborted at once; otherwise the next work event takes the request, and when none has
    // within StalledAbortMs the transfer is ended from outside: aborted while its data
    // flows, or its connection dropped while a reply stays away.
    void RequestAbort();
    // Ends the running work at once from outside (the program is ending): the sockets are
    // dropped, the running upload ends as uoStopped and nothing further is started.
    void Stop();
    bool Stopped() const { return FStopped; }

    // --- events ---
    std::function<void(TUploader* ASender, TTransferPhase APhase)> OnPhase;
    // The running work count of the session's current transfer (ASending: bytes sent).
    std::function<void(TUploader* ASender, bool ASending, std::int64_t AWorkCount)> OnWork;
    // Each file's outcome as soon as it is known, before SendFile returns.
    std::function<void(TUploader* ASender, const TUploadResult& AResult)> OnFileDone;
    // The queue needs a session: the handler connects (or fails to).
    std::function<void(TUploader* ASender)> OnConnectNeeded;
    // The server ended the session while it was idle; it has been closed and is about to be
    // opened again.
    std::function<void(TUploader* ASender)> OnSessionEnded;
    // An upload goes on from AOffset bytes already on the server; raised again with 0 when
    // the server refuses to restart and the file is sent whole after all.
    std::function<void(TUploader* ASender, const std::string& ARemoteName, std::int64_t AOffset)> OnResume;
    // A recorded upload is sent whole, for AReason.
    std::function<void(TUploader* ASender, const std::string& ARemoteName, TResumeRefusal AReason)> OnResumeRefused;
    // The part on the server was found to be the local file's start, by ACheck; the upload
    // is resumed (OnResume follows).
    std::function<void(TUploader* ASender, const std::string& ARemoteName, const TPartCheck& ACheck)> OnPartChecked;
    // AName failed for AReason and goes again, the AAttempt-th time of ARetries, after ADelayMs.
    std::function<void(TUploader* ASender, int AAttempt, int ARetries, const std::string& AName, int ADelayMs,
                       const std::string& AReason)>
        OnRetry;
    // Asked during the wait before a retry, from the uploader's thread: false ends it.
    std::function<bool(TUploader* ASender)> OnRetryWait;

private:
    void SetPhase(TTransferPhase AValue);
    // From the session's work events.
    void WorkBegin();
    // Aborts the transfer when a request is pending; clears the request.
    void TakeAbortRequest();
    void WorkEnd();
    // Whether AResult failed with its session, so that a new session may carry the file; the
    // reason to log when so.
    std::optional<std::string> SessionFailure(const TUploadResult& AResult) const;
    bool WaitBeforeRetry(int AMs);
    void SendPhaseChanged(TTransferPhase APhase);
    void VerifyUpload(TUploadResult& AResult, std::int64_t ASentSize, TStream& AFile);
    // Whether the server's digest of the whole file was compared (a mismatch raises).
    bool VerifyHash(TUploadResult& AResult, std::int64_t ASentSize, TStream& AFile);
    bool AwaitingDataConnection() const;
    void EndStalledTransfer();
    bool RunEnded() const;
    TUploadResult Done(TUploadResult AResult);
    // SendFileAs without telling its outcome.
    TUploadResult Upload(const std::string& APath, const std::string& ARemoteName);
    // Completes the rename of the whole temporary file APart onto AName, whose outcome ADone
    // is: where the server would not rename over a file there, the file goes first. Raises
    // what failed; AKeepPart when the part must stay (the old file is gone).
    void CompletePartRename(const std::string& APart, const std::string& AName, const TRenameDone& ADone,
                            bool& AKeepPart);
    // Deletes the temporary file APart where the session is open and the server lets it.
    void RemovePart(const std::string& APart);
    // The offset to resume at: 0 to send the file whole, none when the check was aborted.
    std::optional<std::int64_t> ResumeOffset(TStream& AFile, const std::string& ARemoteName,
                                             const TResumeRecord& AUpload);
    // Whether the server's digest of its AOffset bytes is the local file's; none when the
    // server offers no digest of a range or gives none.
    std::optional<bool> HashMatches(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset,
                                    TPartCheck& ACheck);
    // Whether the bytes read back are the local file's (false also when the read was aborted).
    bool SamplesMatch(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset, TPartCheck& ACheck);
    void Store(TStream& AFile, TUploadResult& AResult, std::int64_t AOffset);
    // The record of this upload: the place and the local file as it is now.
    TResumeRecord UploadRecord(const std::string& ALocalPath, const std::string& ARemoteName) const;

    std::unique_ptr<TRemoteSession> FSessionOwned;
    TRemoteSession& FSession;
    TFtpConfiguration FConfiguration;
    TConnectOptions FConnectOptions;
    TTransferPhase FPhase = tpIdle;
    bool FVerifySize = true;
    bool FVerifyHash = false;
    bool FResume = true;
    std::string FStateFolder;
    std::string FServer;     // of the open session, for the records: "host:port"
    std::string FAccount;
    std::string FRemoteDir;
    bool FStopRequested = false;
    bool FAbortOffered = false;
    bool FWorking = false;         // between work begin and work end
    bool FStoreBegan = false;      // the running upload's data began: the server stores the file
    bool FAbortedWaiting = false;  // the connection was dropped while a reply was awaited
    bool FStopped = false;
    bool FSending = false;         // SendFile runs
    bool FRangeHashFailed = false; // a digest of a range failed the session: no more are asked for
    bool FRetryCancelled = false;  // the user's abort came during the file's attempts
    int FRetryDelayMs = DefaultRetryDelayMs;
    std::deque<std::string> FQueue;
    // Queued files on the server under their temporary names, their renames held back.
    struct THeldFile {
        std::string Part;
        TUploadResult Result;
        std::int64_t Since = 0;
    };
    std::vector<THeldFile> FHeld;
    bool FRenamingAgain = false;  // a held file is sent again on a new session, its first lost
    // Timers check it: a call that comes after the object went does nothing.
    std::shared_ptr<TUploader*> FSelf;
};

}  // namespace morva
