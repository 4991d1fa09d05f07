// Publishing a folder on an open session: making the plan (the local tree walked, each
// server folder listed once), then carrying it out: folders made before their files, each
// file sent under a temporary name in its folder, checked, and renamed onto its name (so a
// half-sent file never appears under its real name), its server time set to the local one,
// and, when asked, what is on the server only removed.
//
// The steps can be taken one by one (MakePlan, MakeFolders, SendEntry for each file,
// Finish), so that files may be spread over several sessions, or all at once with Run. The
// uploads go through the caller's TUploader, so its abort policy, resume records and the
// component's work events (byte progress) apply as to single files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "transfer/publish_plan.h"
#include "transfer/publish_records.h"
#include "transfer/upload_pool.h"
#include "transfer/uploader.h"

namespace morva {

// A publish that cannot go on: the message names the local or server path.
class EPublishError : public Exception {
public:
    EPublishError(std::string AMessage, std::string APath) : Exception(std::move(AMessage)), FPath(std::move(APath)) {}
    // The path the message names: local, or on the server relative to the session's
    // current directory or the published folder.
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

struct TPublishEntryResult {
    std::size_t Index = 0;  // in the plan's entries
    std::string Path;
    TUploadOutcome Outcome = uoSent;
    // Checked by the server's size or its folder's listing; uvNotAsked with verification off.
    TUploadVerification Verification = uvNotAsked;
    std::string HashName;          // see TUploadResult
    bool HashUnavailable = false;  // see TUploadResult
    std::exception_ptr Error;  // uoFailed
    std::string ErrorText;
    bool SessionLost = false;  // uoFailed: its session failed and could not be opened again
    // Not sent: its temporary file, left on the server because its session was lost (the
    // next run goes on from it); empty when none was left.
    std::string PartLeft;
    // Sent and checked with the renames at the end: the temporary file that waits for them.
    std::string Part;
};

struct TPublishResult {
    int Sent = 0;
    int UpToDate = 0;
    int Removed = 0;
    int FilesToSend = 0;
    // How the job ended: uoSent when every entry was carried out; uoFailed also when files
    // failed alone (Failed) and the others were sent.
    TUploadOutcome Outcome = uoSent;
    // The files that failed while the job went on, in the order they failed; their failure
    // leaves the deletions undone.
    std::vector<TPublishEntryResult> Failed;
    // The temporary files that lost sessions left on the server (see PartLeft).
    std::vector<std::string> PartsLeft;
    // With the renames at the end, a job that ended before them: every file on the server is
    // as it was; of the files already sent, PartsKept wait under their temporary names for
    // the next run to go on from them (the uploads are recorded as resumable), the others
    // were removed.
    bool Unchanged = false;
    int PartsKept = 0;
    // The entry the job ended at (failed, aborted, stopped), and why; no path when it ended
    // between two files or outside any entry.
    std::optional<std::string> FailedPath;
    std::exception_ptr Error;
    std::string ErrorText;
    bool Complete() const { return Outcome == uoSent; }
};

// The exclusions of a job that publishes ALocalRoot: APatterns (the configuration's), then the
// lines of its .morvaignore when it has one, then that file itself. Raises EPublishError when
// the file is there but cannot be read: publishing without its exclusions could send what
// it keeps back.
TPathPatterns LoadPublishExclusions(const std::string& ALocalRoot, const std::vector<std::string>& APatterns);

class TPublisher {
public:
    // AUploader's session is open in the remote directory.
    explicit TPublisher(TUploader& AUploader);
    TPublisher(const TPublisher&) = delete;
    TPublisher& operator=(const TPublisher&) = delete;

    // Walks ALocalDir and lists the server's folders; changes nothing. A session the server
    // ended is first opened again (TUploader::EnsureSession). Raises EPublishError
    // naming the path for a local folder that is missing or cannot be read, a .morvaignore
    // that cannot be read, a name with CR or
    // LF, a server file where a local folder must go (or the reverse, a link included), two
    // local folders that are one folder on the server, a server folder that cannot be listed
    // (refused, cut off, over the size bound), or a tree past the options' bounds. A listing
    // the server says it cut short is a notice: the files it does not show are sent again.
    //
    // What the server lists is used in commands only after it is checked: a name that could
    // stand for another folder is left out (a notice); a link or special file is never
    // listed into or removed; what the exclusions or the protections name is neither
    // removed nor listed into (it goes to the plan's LeftOut); a folder whose MLSD unique
    // fact is that of another known folder (a kept one, the published folder, its parent) is
    // not listed into, nor removed through. A folder to remove that keeps any of these is not
    // removed itself.
    TPublishPlan MakePlan(const std::string& ALocalDir, const TPublishOptions& AOptions);
    // The plan of what changed in a watched folder published in mirror mode: AChanged
    // (files, and folders with all they hold) are sent whatever their times say, the server
    // folders they need made; with AOptions.Delete, what ARemoved names goes from the server
    // (a folder with what it holds). Only the server folders these paths are in are listed,
    // with the checks and errors of MakePlan; a path that is gone locally, excluded, or a
    // link is left out.
    TPublishPlan MakeChangesPlan(const std::string& ALocalDir, const TPublishOptions& AOptions,
                                 const std::vector<std::string>& AChanged, const std::vector<std::string>& ARemoved);
    // The sessions MakePlan may spread the server's listings and its time questions over: up
    // to AConnections in all, session 1 among them, the further ones made by its factory
    // with ASettings and closed when the plan is made. Whatever they could not ask, session 1
    // asks as it walks: the plan is the same as with session 1 alone. 1 (the default): session
    // 1 alone.
    void SetPlanningSessions(int AConnections, const TSessionSettings& ASettings) {
        FPlanConnections = AConnections;
        FPlanSettings = ASettings;
    }
    // A line of the dialogue or status of planning session AConnection (2 and up), raised on
    // the calling thread while the plan is made.
    std::function<void(TPublisher* ASender, int AConnection, TSessionLogKind AKind, const std::string& AText)>
        OnSessionLog;
    // After the server renamed AFrom to ATo within the folder of APlan (made by
    // MakeChangesPlan): the file now at ATo, or each file below it that is not left out,
    // takes the mode the rules give its new path where that differs from its old path's, as
    // if it had been sent there; a rename keeps the mode the old name had.
    void SetRenamedModes(const TPublishPlan& APlan, const std::string& AFrom, const std::string& ATo);

    // MKD for the plan's new folders, parents first; leftovers of earlier runs that no
    // upload of this plan replaces are removed. Raises EPublishError naming the folder.
    void MakeFolders(const TPublishPlan& APlan);
    // Sends one file entry: under its temporary name (with TempNames), checked, given the
    // mode of the options' rules that cover it (before it shows under its name), renamed onto
    // its name, and its server time set. A mode the server refuses is a notice, told once per
    // job; after a server that does not know how, no mode is asked in the job. On failure or
    // abort the temporary file is removed where the server allows. With RenameAtEnd the
    // temporary file waits (Part) for RenameParts, which gives it its time too.
    TPublishEntryResult SendEntry(const TPublishPlan& APlan, std::size_t AIndex);
    // The burst of the renames at the end for the entries AIndexes, sent by SendEntry: each
    // temporary file given its time and renamed onto its name, as few round trips as the
    // server allows (TRemoteSession::RenameMany). One result per entry; a failed one (uoFailed)
    // left its temporary file as SendEntry leaves one.
    std::vector<TPublishEntryResult> RenameParts(const TPublishPlan& APlan, const std::vector<std::size_t>& AIndexes);
    // The deletions of the plan (only entries a plan made with Delete holds): files, then
    // folders. Returns how many were removed; raises EPublishError naming the path.
    int Finish(const TPublishPlan& APlan);

    // The whole job with the events below: the plan's notices, folders, each file in turn
    // (again on a new session after its session failed, see TUploader::SendRetrying; one that
    // fails all the same is told and the job goes on; an abort ends it), then, when every
    // file arrived, the deletions. MakePlan raises no
    // events: its notices are in the plan, and Run passes them to OnNotice.
    TPublishResult Run(const TPublishPlan& APlan);
    // The same job with the files spread over APool's sessions (this publisher's uploader is
    // its session 1): the folders are made and, after every file, the deletions carried out
    // here; each further session sends through a publisher of its own, made on its thread.
    // The events are raised on the calling thread, OnEntryStarted as each file is taken.
    // Whether a job is worth several sessions is the caller's decision (see TJobRunner).
    TPublishResult Run(const TPublishPlan& APlan, TUploadPool& APool);

    // The user's abort: the running file is aborted (its temporary file removed) and the
    // job ends. Asked for while the plan is made, it ends the job before anything is sent.
    // With the files spread over a pool, every session stops.
    void RequestAbort();

    // --- events ---
    std::function<void(TPublisher* ASender, int AFiles, std::int64_t ABytes)> OnJobStarted;
    // AIndex counts the files to send from 1 to ATotal.
    std::function<void(TPublisher* ASender, int AIndex, int ATotal, const std::string& APath)> OnEntryStarted;
    std::function<void(TPublisher* ASender, const TPublishEntryResult& AResult)> OnEntryDone;
    std::function<void(TPublisher* ASender, const TPublishNotice& ANotice)> OnNotice;
    // With the renames at the end: every file is on the server, and the AFiles of them are
    // renamed onto their names now.
    std::function<void(TPublisher* ASender, int AFiles)> OnRenaming;
    std::function<void(TPublisher* ASender, const TPublishResult& AResult)> OnJobDone;

private:
    TPublishResult RunJob(const TPublishPlan& APlan, const std::function<void(TPublishResult&)>& ASendFiles);
    void Notice(TPublishNotice ANotice);
    // What MakePlan and MakeChangesPlan set up first: the plan's root, checked, and the
    // session opened.
    TPublishPlan BeginPlan(const std::string& ALocalDir, const TPublishOptions& AOptions);
    // The removals after the plan's other entries: leftovers, then files, then folders.
    static void AppendRemovals(TPublishPlan& APlan, std::vector<TPublishEntry>& ARemovals);
    TRemoteListing ListFolder(const std::string& ARemotePath, const std::string& AShownPath, TPublishPlan& APlan);
    // A server folder listed for the plan: the entries whose names may be used, whether it
    // held others, and the unique facts of the folder itself and of its parent (MLSD).
    struct TFolderListing {
        std::vector<TRemoteEntry> Items;
        bool Withheld = false;
        std::string Unique;
        std::string ParentUnique;
    };
    TFolderListing ListPlanFolder(const std::string& ARemotePath, const std::string& AShownPath, TPublishPlan& APlan);
    // The listing of a folder the job keeps, its unique facts noted.
    std::vector<TRemoteEntry> ListKeptFolder(const std::string& ARemotePath, const std::string& AShownPath,
                                             TPublishPlan& APlan);
    void KeepFolder(const std::string& AUnique, const std::string& ARemotePath);
    // The other path of a folder already known by AUnique; none when there is none.
    std::optional<std::string> KnownFolder(const std::string& AUnique, const std::string& ARemotePath) const;
    void WalkFolder(TPublishPlan& APlan, const std::string& ALocalDir, const std::string& ARelative,
                    const std::optional<std::vector<TRemoteEntry>>& ARemote, std::vector<TPublishEntry>& ARemovals);
    // Whether a server-only entry stays because the patterns say so (noted in LeftOut).
    bool LeftAlone(TPublishPlan& APlan, const std::string& ARelative, bool AFolder);
    // Whether the server's digest of ARemotePath is the local file's (ASize bytes); none when
    // the server gives none (a notice says so, for the plan once where it offers none).
    std::optional<bool> SameContent(TPublishPlan& APlan, const std::string& ARemotePath, const std::string& ARelative,
                                    const std::string& ALocalPath, std::int64_t ASize);
    // Whether the item is removed whole (a folder with all it holds).
    bool AddRemoteOnly(TPublishPlan& APlan, const std::string& ARelative, const TRemoteEntry& AItem,
                       std::vector<TPublishEntry>& ADeletions);
    void CheckWhole(const std::string& ARemotePath, const TPublishEntry& AEntry);
    void SetRemoteTime(const std::string& ARemotePath, const TPublishEntry& AEntry);
    void SetRemoteMode(const std::string& ARemotePath, const TPublishEntry& AEntry, const TPublishPlan& APlan);
    // The sent file's time given and the file renamed onto its name (TRemoteSession::RenameMany);
    // onto a file the server would not rename over, that file is deleted first.
    void RenameWithTime(const std::string& AFrom, const std::string& ATo, const TPublishEntry& AEntry);
    // The rest of a rename after the session's RenameMany told ADone: the refusal raised, or
    // a file in the way deleted and the rename made again.
    void CompleteRename(const std::string& AFrom, const std::string& ATo, const TRenameDone& ADone);
    // The local file's time now, else as planned.
    static std::int64_t LocalTimeOf(const TPublishEntry& AEntry);
    // A failed entry's temporary file: removed where the server allows, else told as left.
    void LeavePart(TPublishEntryResult& AResult, const std::string& APart);
    // The renames at the end on session 1 alone, and what they did to the job's result.
    void ApplyRenames(const std::vector<TPublishEntryResult>& ARenamed, TPublishResult& AResult);
    // A job that ended before its renames: the temporary files already sent are kept for
    // the next run (recorded) where uploads are resumed, else removed.
    void SettleParts(const TPublishPlan& APlan, TPublishResult& AResult);
    void RemoveQuietly(const std::string& ARemotePath);
    // SendEntry, with the retries of the uploader.
    TPublishEntryResult SendEntryRetrying(const TPublishPlan& APlan, std::size_t AIndex);
    // The records of what this job found up to date and sent (the sent files' folders listed
    // once more for the times they show now); those of the files it changed otherwise go.
    void KeepRecords(const TPublishPlan& APlan, bool AListAgain);
    // The scope of the records: this server, account and remote directory; none without a
    // state folder, or on a server whose listing times the plan need not complete.
    std::optional<TPublishRecord> RecordsScope();

    // The listings and times the planning sessions asked ahead of the walk, by the path the walk
    // names them with; each taken once.
    void AskAhead(const TPublishPlan& APlan);
    std::optional<TRemoteListing> TakeListed(const std::string& ARemotePath);
    std::optional<std::int64_t> FileTimeOf(const std::string& ARemotePath);

    TUploader& FUploader;
    TRemoteSession& FSession;
    int FPlanConnections = 1;
    TSessionSettings FPlanSettings;
    std::map<std::string, TRemoteListing> FListedAhead;
    std::map<std::string, std::optional<std::int64_t>> FTimesAhead;
    bool FAbortRequested = false;
    TUploadPool* FPool = nullptr;  // while the files go over it
    bool FKeepPart = false;  // the running entry's temporary file is all the server has of it
    bool FModesRefused = false;    // the server does not set modes: none is asked in the job
    bool FModeRefusalTold = false;  // in the job
    // With the renames at the end: the entries sent and checked whose temporary files wait
    // for them, and whether they have been asked for. Calling thread only.
    std::vector<std::size_t> FWaiting;
    bool FRenamed = false;
    // While a plan is made: the entries the server listed so far, and the server folders
    // known by their unique facts (the folders the job keeps, and those it would remove),
    // each with its path as the session names it ("" its current directory, ".." above).
    std::int64_t FListedEntries = 0;
    TPathPatterns FExclusions;
    TPathPatterns FProtections;
    std::optional<std::vector<TRemoteHash>> FFileHashes;  // the server's, once asked in the plan
    std::map<std::string, std::string> FKeptFolders;
    std::map<std::string, std::string> FRemovedFolders;
    // The records of the server folder while a plan is made, what the plan found up to date
    // by the server's time, and the entries sent by the job (plan indices).
    std::map<std::string, TPublishRecord> FRecords;
    std::vector<TPublishRecord> FFoundSame;
    std::vector<std::size_t> FSentEntries;
};

}  // namespace morva
