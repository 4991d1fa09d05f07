/*
 * Lists, deletes and downloads over a TRemoteSession, and runs such work on a worker thread.
 * BrowseList filters a listing, BrowseDeletions walks it depth first into a plan that BrowseDelete
 * carries out, and BrowseDownload fills a part file that it renames into place. TRemoteBrowser
 * queues requests; Run takes them in order, connects when the session is not open and hands
 * results back through Post. FEnding, FWorking and FRequests change under FLock, while FAbort is
 * an atomic flag polled during transfers.
 */
#include "transfer/remote_browser.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "platform/clock.h"
#include "platform/stream.h"
#include "transfer/publish_plan.h"

namespace morva {

// An empty folder adds no slash, since "/x" would mean the server's root: "" and "x" give "x", "/"
// and "x" give "/x", "a" and "x" give "a/x".
std::string BrowseJoin(const std::string& AFolder, const std::string& AName) {
    if (AFolder.empty()) return AName;
    return AFolder.back() == '/' ? AFolder + AName : AFolder + "/" + AName;
}

// "a/b" gives "a", "a" gives "" and "/x" gives "/", so going up from a relative path ends at ""
// and from a rooted one at "/".
std::optional<std::string> BrowseParent(const std::string& AFolder) {
    if (AFolder.empty() || AFolder == "/") return std::nullopt;
    const std::size_t slash = AFolder.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : AFolder.substr(0, slash);
}

std::string BrowseName(const std::string& APath) {
    const std::size_t slash = APath.find_last_of('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

TBrowseListing BrowseList(TRemoteSession& ASession, const std::string& AFolder) {
    TBrowseListing result;
    TRemoteListing listing = ASession.List(AFolder);
    result.Truncated = listing.Truncated;
    for (TRemoteEntry& entry : listing.Entries) {
        if (PublishListedNameUsable(entry.Name))
            result.Entries.push_back(std::move(entry));
        else
            ++result.Unusable;
    }
    return result;
}

// The plan is complete before anything is deleted, so a refusal deep in the tree is raised while
// the server is still untouched.
std::vector<TBrowseDeletion> BrowseDeletions(TRemoteSession& ASession, const std::string& APath, bool AFolder) {
    std::vector<TBrowseDeletion> items;
    if (AFolder) {
        const TBrowseListing listing = BrowseList(ASession, APath);
        // A folder that holds a name no command can carry cannot be emptied: refused whole.
        if (listing.Unusable > 0 || listing.Truncated)
            throw Exception("A pasta " + APath + " não pode ser excluída daqui: o servidor " +
                            (listing.Truncated ? "não lista tudo o que ela contém."
                                               : "lista nela nomes que não podem ser excluídos um a um."));
        for (const TRemoteEntry& entry : listing.Entries) {
            std::vector<TBrowseDeletion> inner =
                BrowseDeletions(ASession, BrowseJoin(APath, entry.Name), entry.Kind == rkFolder);
            items.insert(items.end(), inner.begin(), inner.end());
        }
    }
    // Added after its contents: for "a" holding file "x" and folder "b" with "y", the order can be
    // a/x, a/b/y, a/b, a.
    items.push_back({APath, AFolder});
    return items;
}

// After a refusal the earlier items stay deleted, so a second try needs a fresh plan from
// BrowseDeletions.
void BrowseDelete(TRemoteSession& ASession, const std::vector<TBrowseDeletion>& AItems) {
    for (const TBrowseDeletion& item : AItems) {
        if (item.Folder)
            ASession.RemoveFolder(item.Path);
        else
            ASession.Delete(item.Path);
    }
}

std::string BrowseLocalPart(const std::string& ALocalPath) {
    const std::size_t slash = ALocalPath.find_last_of('/');
    // Keeps the slash, so "/x" yields "/" and a bare name yields "". Staying in the target's
    // folder lets the final rename work within one file system.
    const std::string folder = slash == std::string::npos ? std::string() : ALocalPath.substr(0, slash + 1);
    return folder + PublishTempName(BrowseName(ALocalPath));
}

namespace {

// Gives -1 for a missing path or anything but a regular file, which BrowseDownload turns into a
// start from 0.
std::int64_t LocalSize(const std::string& APath) {
    struct stat info {};
    return ::stat(APath.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : -1;
}

void SetLocalTime(const std::string& APath, std::int64_t AModifiedMs) {
    timeval times[2];
    // Sets access and modification time alike: 1700000000123 ms becomes 1700000000 s and 123000
    // µs.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(AModifiedMs / 1000);
    times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>((AModifiedMs % 1000) * 1000);
    ::utimes(APath.c_str(), times);  // a time that cannot be set leaves the download's own
}

}  // namespace

TDownloadResult BrowseDownload(TRemoteSession& ASession, const std::string& APath, std::int64_t ASize,
                               std::optional<std::int64_t> AModifiedMs, const std::string& ALocalPath) {
    TDownloadResult result;
    const std::string part = BrowseLocalPart(ALocalPath);
    std::int64_t offset = std::max<std::int64_t>(LocalSize(part), 0);
    // A part as large as the file or larger is not the file's start: it is fetched again.
    if (ASize < 0 || offset >= ASize) offset = 0;
    {
        // The stream is confined to this block so that the part is closed before it is renamed and
        // given its time.
        TFileStream file(part, offset > 0 ? fmOpenWrite : fmCreate);
        // Receive writes at the stream's position, so resuming relies on this leaving it at
        // offset.
        if (offset > 0) file.SetSize(offset);
        result.ResumedFrom = offset;
        if (!ASession.Receive(APath, file, offset, ASize)) {
            // The part stays on disk for the next attempt, and ALocalPath is untouched.
            result.End = deAborted;
            result.Size = file.Size();
            return result;
        }
        result.Size = file.Size();
    }
    // A size above the listed one also counts as deShort. With ASize 1000, a part of 700 is
    // continued next time, while one of 1200 is fetched anew.
    if (ASize >= 0 && result.Size != ASize) {
        result.End = deShort;
        return result;
    }
    if (std::rename(part.c_str(), ALocalPath.c_str()) != 0)
        throw Exception("Não foi possível gravar " + ALocalPath + ": " + std::strerror(errno) + ".");
    if (AModifiedMs) SetLocalTime(ALocalPath, *AModifiedMs);
    return result;
}

TRemoteBrowser::TRemoteBrowser(TSessionFactory AFactory, TFtpConfiguration AConfiguration, TConnectOptions AOptions,
                               TSessionSettings ASettings, TPoster APost)
    : FFactory(std::move(AFactory)),
      FConfiguration(std::move(AConfiguration)),
      FOptions(std::move(AOptions)),
      FSettings(std::move(ASettings)),
      FPost(std::move(APost)) {
    // Started once the other members are built, because Run uses the lock, the queue and FSelf
    // from its first steps.
    FThread = std::thread(&TRemoteBrowser::Run, this);
}

TRemoteBrowser::~TRemoteBrowser() {
    {
        // Run checks FEnding and sets FWorking under this same lock, so no request can start after
        // this block. Those still queued are dropped without their Done.
        const std::lock_guard<std::mutex> guard(FLock);
        FEnding = true;
        FRequests.clear();
        // Under the lock: the session cannot go meanwhile. An idle one says goodbye instead.
        if (TRemoteSession* session = FSession.load(); session && FWorking) session->Interrupt();
    }
    FWake.notify_all();
    FThread.join();
}

void TRemoteBrowser::Request(std::function<void(TUploader&)> AWork, std::function<void(const std::string&)> ADone) {
    {
        const std::lock_guard<std::mutex> guard(FLock);
        FRequests.push_back({std::move(AWork), std::move(ADone)});
    }
    FWake.notify_all();
}

// The expiry check holds only if the poster runs calls on the thread that destroys the browser.
// The poster must also return without waiting for that thread, which may be standing in the
// destructor's join.
void TRemoteBrowser::Post(std::function<void()> ACall) {
    std::weak_ptr<TRemoteBrowser*> self = FSelf;
    FPost([self, ACall = std::move(ACall)] {
        if (!self.expired()) ACall();
    });
}

void TRemoteBrowser::Run() {
    auto log = [this](TSessionLogKind AKind, const std::string& AText) {
        // The handler is looked up inside the posted call, so the worker never reads it while the
        // caller sets it.
        Post([this, AKind, AText] {
            if (OnSessionLog) OnSessionLog(this, AKind, AText);
        });
    };
    TUploader uploader(FFactory(FSettings, log));
    TRemoteSession& session = uploader.Session();
    {
        const std::lock_guard<std::mutex> guard(FLock);
        if (!FEnding) FSession = &session;
    }
    std::int64_t reportedAt = 0;
    uploader.OnWork = [&](TUploader*, bool, std::int64_t ACount) {
        const std::int64_t now = MonotonicMs();
        // Limits progress calls to one per 200 ms; counts in between are dropped, possibly the
        // last one too.
        if (now - reportedAt >= 200) {
            reportedAt = now;
            Post([this, ACount] {
                if (OnProgress) OnProgress(this, ACount);
            });
        }
        // Taking the flag and clearing it in one step makes one abort request end one transfer, at
        // its next work event.
        if (FAbort.exchange(false)) session.AbortTransfer();
    };
    for (;;) {
        TRequest request;
        {
            std::unique_lock<std::mutex> guard(FLock);
            FWake.wait(guard, [this] { return FEnding || !FRequests.empty(); });
            if (FEnding) break;
            request = std::move(FRequests.front());
            FRequests.pop_front();
            FWorking = true;
        }
        // An abort that came after the previous transfer ended must not end this one.
        FAbort = false;
        std::string error;
        try {
            // Inside the try, so a failed connect skips Work and reaches Done as an error text.
            if (!session.IsOpen()) uploader.Connect(FConfiguration, FOptions);
            request.Work(uploader);
        } catch (const std::exception& failure) {
            error = failure.what();
            // Done reads an empty text as success, so a failure without a message needs some text.
            if (error.empty()) error = "?";
            // A session that failed with the connection is opened again at the next request.
            session.NoticeLoss();
        }
        Post([done = std::move(request.Done), error] {
            if (done) done(error);
        });
        // This guard ends with the loop's turn, before the next turn locks FLock again.
        const std::lock_guard<std::mutex> guard(FLock);
        FWorking = false;
    }
    {
        const std::lock_guard<std::mutex> guard(FLock);
        FSession = nullptr;
    }
    try {
        // The window that closes waits for this: a silent server is not waited for long.
        session.SetReadTimeout(1000);
        if (session.IsOpen()) session.Quit();
    } catch (const std::exception&) {
        // the server went first
    }
}

}  // namespace morva
