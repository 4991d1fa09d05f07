// The server's files, seen and tidied from a window of their own: a further session of the
// configured server on a thread of its own, so that the window's uploads go on meanwhile.
// Requests run there one after another; what each found comes back through the poster on the
// caller's thread, as do the session's log lines and the progress of a transfer.
//
// Folders are named from the configured remote directory: "" is that directory, "a/b" a folder
// under it, "/x/y" a path the user typed (from the server's root).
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

#include "transfer/remote_session.h"
#include "transfer/uploader.h"

namespace morva {

// ANAME in AFOLDER.
std::string BrowseJoin(const std::string& AFolder, const std::string& AName);
// The folder above AFOLDER; none at the remote directory ("") and at the server's root ("/").
std::optional<std::string> BrowseParent(const std::string& AFolder);
// The last name of APATH.
std::string BrowseName(const std::string& APath);

// What a folder's listing shows: the entries whose names can be used, and how many were left
// out because their names cannot (a name holding "/" or "..", say, would stand for another path).
struct TBrowseListing {
    std::vector<TRemoteEntry> Entries;
    int Unusable = 0;
    bool Truncated = false;  // the server says it left entries out
};
TBrowseListing BrowseList(TRemoteSession& ASession, const std::string& AFolder);

// What goes when APATH is deleted: a file or link alone; a folder with everything in it, the
// contents before their folder. Links are deleted as links, never followed.
struct TBrowseDeletion {
    std::string Path;
    bool Folder = false;
};
std::vector<TBrowseDeletion> BrowseDeletions(TRemoteSession& ASession, const std::string& APath, bool AFolder);
// Deletes them in order; stops at the first refusal, which is raised.
void BrowseDelete(TRemoteSession& ASession, const std::vector<TBrowseDeletion>& AItems);

// The local file a download ends in is first written as ".name.morva-part" beside it, so that
// a cut transfer never leaves a file that looks whole; a part left by an earlier attempt is
// continued from its size.
std::string BrowseLocalPart(const std::string& ALocalPath);
enum TDownloadEnd { deDone, deAborted, deShort };
struct TDownloadResult {
    TDownloadEnd End = deDone;
    std::int64_t ResumedFrom = 0;  // the bytes the part already held
    std::int64_t Size = 0;         // the local file's size at the end
};
// Downloads APath (ASize bytes as listed, -1 when unknown; AModifiedMs its time, UTC) to
// ALocalPath, which it replaces.
TDownloadResult BrowseDownload(TRemoteSession& ASession, const std::string& APath, std::int64_t ASize,
                               std::optional<std::int64_t> AModifiedMs, const std::string& ALocalPath);

class TRemoteBrowser {
public:
    using TPoster = std::function<void(std::function<void()>)>;
    // The session is made by AFactory (the window's session's further sessions) and opened with
    // AConfiguration and AOptions at the first request, and again after it was lost.
    TRemoteBrowser(TSessionFactory AFactory, TFtpConfiguration AConfiguration, TConnectOptions AOptions,
                   TSessionSettings ASettings, TPoster APost);
    // Ends what runs (the session is interrupted) and waits for the thread.
    ~TRemoteBrowser();
    TRemoteBrowser(const TRemoteBrowser&) = delete;
    TRemoteBrowser& operator=(const TRemoteBrowser&) = delete;

    // AWork runs on the session's thread, on the open session; ADone follows on the caller's
    // thread with the failure's text (empty when none).
    void Request(std::function<void(TUploader& AUploader)> AWork, std::function<void(const std::string& AError)> ADone);
    // Ends the transfer under way as aborted (from the caller's thread).
    void AbortTransfer() { FAbort = true; }

    // --- events, raised on the caller's thread ---
    std::function<void(TRemoteBrowser* ASender, TSessionLogKind AKind, const std::string& AText)> OnSessionLog;
    // The bytes of the transfer under way so far (a few times a second).
    std::function<void(TRemoteBrowser* ASender, std::int64_t AWorkCount)> OnProgress;

private:
    struct TRequest {
        std::function<void(TUploader&)> Work;
        std::function<void(const std::string&)> Done;
    };
    void Run();
    void Post(std::function<void()> ACall);

    TSessionFactory FFactory;
    TFtpConfiguration FConfiguration;
    TConnectOptions FOptions;
    TSessionSettings FSettings;
    TPoster FPost;
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<TRequest> FRequests;
    bool FEnding = false;
    bool FWorking = false;  // a request runs
    std::atomic<bool> FAbort{false};
    std::atomic<TRemoteSession*> FSession{nullptr};
    // Posted calls check it: one that comes after the browser went does nothing.
    std::shared_ptr<TRemoteBrowser*> FSelf = std::make_shared<TRemoteBrowser*>(this);
    std::thread FThread;
};

}  // namespace morva
