/*
 * Turns inotify events into coalesced bursts of changes that another thread can collect. Run
 * blocks in poll, hands what it reads to Feed, and works out from the times Feed notes when the
 * burst is ripe; it then raises OnChangesWaiting, and the receiver fetches the burst with Take.
 * Feed translates watch descriptors into relative paths, keeps the watches in step with folders
 * that come, go and move, and records into the change set, which folds each event into the state
 * its path has so far. A move out is parked until its other half arrives or FlushMoves makes it a
 * removal. FLock guards the state that the thread and its callers share.
 */
#include "transfer/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/exception.h"
#include "platform/clock.h"
#include "transfer/publish_plan.h"
#include "transfer/publisher.h"

namespace morva {

namespace fs = std::filesystem;

namespace {

std::string NameOf(const std::string& APath) {
    const std::size_t slash = APath.rfind('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

std::string Join(const std::string& AFolder, const std::string& AName) {
    // The root's relative path is empty, so its entries come out as "a.txt" and not "/a.txt",
    // which the exclusions and the maps would not match.
    return AFolder.empty() ? AName : AFolder + "/" + AName;
}

// APath lies below AFolder.
bool Below(const std::string& APath, const std::string& AFolder) {
    // The slash is checked because a common prefix is not enough: "ab/c" starts with "a" but does
    // not lie below it, while "a/c" does.
    return APath.size() > AFolder.size() && APath.starts_with(AFolder) && APath[AFolder.size()] == '/';
}

bool EndsWith(const std::string& AText, const char* ASuffix) { return AText.ends_with(ASuffix); }

// How long a move out waits for the move into the tree that would pair with it (ms).
constexpr int MovePairMs = 20;

// IN_MODIFY marks a file as being written and IN_CLOSE_WRITE ends that. IN_ONLYDIR and
// IN_DONT_FOLLOW refuse a path that became a file or a link after it was listed, and
// IN_EXCL_UNLINK keeps a deleted file that is still held open from reporting further writes.
constexpr std::uint32_t WatchMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                    IN_MODIFY | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

}  // namespace

bool WatchScratchName(const std::string& AName) {
    // front() and back() below need at least one character.
    if (AName.empty()) return false;
    const bool hidden = AName.front() == '.';
    return (hidden && (EndsWith(AName, ".swp") || EndsWith(AName, ".swx"))) || AName.back() == '~' ||
           AName == "4913" || AName.starts_with(".#") || EndsWith(AName, ".tmp") || !PublishTempTarget(AName).empty();
}

bool WatchIgnored(const TPathPatterns& AExclusions, const std::string& ARelative, bool AFolder) {
    // The scratch names apply to files only: a folder called "old~" is left out only if the
    // exclusions match it.
    return (!AFolder && WatchScratchName(NameOf(ARelative))) || AExclusions.Matches(ARelative, AFolder);
}

TPathPatterns WatchExclusions(const std::string& ARoot, const std::vector<std::string>& APatterns) {
    try {
        return LoadPublishExclusions(ARoot, APatterns);
    } catch (const EPublishError&) {
        return TPathPatterns(APatterns);
    }
}

// --- the change set ---

TWatchChangeSet::TWatchChangeSet(std::function<bool(const std::string&, bool)> AIgnored)
    : FIgnored(std::move(AIgnored)) {}

bool TWatchChangeSet::Covered(const std::string& APath) const {
    // Cuts one part off at a time, so "a/b/c" looks up "a/b" and then "a"; the path itself is not
    // looked up.
    for (std::string folder = APath; folder.find('/') != std::string::npos;) {
        folder.erase(folder.rfind('/'));
        const auto found = FStates.find(folder);
        if (found != FStates.end() && found->second.State == wsChanged && found->second.Folder) return true;
    }
    return false;
}

void TWatchChangeSet::EraseBelow(const std::string& APath) {
    // Siblings can sort between a folder and its contents ('-' comes before '/', so "a-b" precedes
    // "a/x"). The loop therefore steps over entries that only share the prefix instead of stopping
    // at them.
    for (auto at = FStates.upper_bound(APath); at != FStates.end() && at->first.starts_with(APath);) {
        if (Below(at->first, APath))
            at = FStates.erase(at);
        else
            ++at;
    }
    std::erase_if(FNew, [&](const std::string& AItem) { return Below(AItem, APath); });
}

void TWatchChangeSet::Move(const std::string& AFrom, const std::string& ATo) {
    // The entries are collected first and inserted after the walk. For a rename of "a" to "ab" the
    // new keys still start with "a", and inserting them during the walk would put them in its
    // path.
    std::vector<std::pair<std::string, TEntry>> moved;
    for (auto at = FStates.lower_bound(AFrom); at != FStates.end() && at->first.starts_with(AFrom);) {
        if (at->first == AFrom || Below(at->first, AFrom)) {
            moved.emplace_back(ATo + at->first.substr(AFrom.size()), at->second);
            at = FStates.erase(at);
        } else {
            ++at;
        }
    }
    std::set<std::string> made;
    for (auto at = FNew.begin(); at != FNew.end();) {
        if (*at == AFrom || Below(*at, AFrom)) {
            made.insert(ATo + at->substr(AFrom.size()));
            at = FNew.erase(at);
        } else {
            ++at;
        }
    }
    FNew.insert(made.begin(), made.end());
    for (auto& [path, entry] : moved) FStates[path] = entry;
}

void TWatchChangeSet::Created(const std::string& APath) {
    // A name that was removed within the burst is on the server: what comes now replaces it.
    const auto found = FStates.find(APath);
    // Leaving such a name out of FNew matters if it is deleted again: Removed then records a
    // removal instead of forgetting the path, and the server's copy goes.
    if (found == FStates.end() || found->second.State != wsRemoved) FNew.insert(APath);
}

void TWatchChangeSet::Changed(const std::string& APath, bool AFolder) {
    if (Ignored(APath, AFolder) || Covered(APath)) return;
    // The folder is sent with all it holds, so single entries below it would be repeats; later
    // ones are turned away by Covered.
    if (AFolder) EraseBelow(APath);
    FStates[APath] = TEntry{wsChanged, AFolder};
}

void TWatchChangeSet::Removed(const std::string& APath, bool AFolder) {
    if (Ignored(APath, AFolder)) return;
    // One removal stands for the whole folder. This runs before the test below, so that the
    // contents are forgotten even when the folder itself leaves no removal.
    if (AFolder) EraseBelow(APath);
    // Made and removed within the burst: the server never had it.
    if (FNew.erase(APath) > 0 || Covered(APath)) {
        FStates.erase(APath);
        return;
    }
    FStates[APath] = TEntry{wsRemoved, AFolder};
}

void TWatchChangeSet::Renamed(const std::string& AFrom, const std::string& ATo, bool AFolder) {
    const bool fromIgnored = Ignored(AFrom, AFolder);
    const bool toIgnored = Ignored(ATo, AFolder);
    if (fromIgnored && toIgnored) return;
    // A scratch file renamed onto its name (an editor's save, sed -i): a change of the name.
    if (fromIgnored) {
        Changed(ATo, AFolder);
        return;
    }
    // Renamed to a scratch name (an editor's backup): gone, unless the name comes back.
    if (toIgnored) {
        Removed(AFrom, AFolder);
        return;
    }
    // A changed file the server may already have does not take the branch below. It becomes a
    // rename plus a change: for "a" written and then renamed to "b", the burst holds the rename a
    // to b, and "b" as changed.
    const auto from = FStates.find(AFrom);
    const bool changed = from != FStates.end() && from->second.State == wsChanged;
    // Not on the server yet (made within the burst, or inside a folder that is new): it is
    // sent under its new name.
    if (FNew.count(AFrom) > 0 || Covered(AFrom) || (changed && AFolder)) {
        Removed(AFrom, AFolder);
        FNew.erase(AFrom);
        Changed(ATo, AFolder);
        return;
    }
    // Onto a name the server has: the rename replaces it, which is no removal any more.
    if (AFolder) EraseBelow(ATo);
    // Whatever the burst knew of the target is void before Move brings in the source's state; a
    // leftover removal of ATo would otherwise delete the file just renamed onto it.
    FStates.erase(ATo);
    FNew.erase(ATo);
    FRenames.push_back({AFrom, ATo, AFolder});
    // What was written to it goes after the rename, under the new name.
    Move(AFrom, ATo);
    // Inside a changed folder the target is sent with that folder, so the state Move just gave it
    // is not needed.
    if (Covered(ATo)) FStates.erase(ATo);
}

void TWatchChangeSet::SetRescan(TWatchRescan AReason) {
    // The first reason stays until Take; a later one adds nothing, since the whole tree is
    // compared either way.
    if (FRescan == wrNone) FRescan = AReason;
}

TWatchChanges TWatchChangeSet::Take() {
    TWatchChanges changes;
    // The map is ordered by path, which is what makes both lists sorted.
    for (const auto& [path, entry] : FStates)
        (entry.State == wsChanged ? changes.Changed : changes.Removed).push_back(path);
    changes.Renamed = std::move(FRenames);
    changes.Rescan = FRescan;
    FStates.clear();
    FNew.clear();
    FRenames.clear();
    FRescan = wrNone;
    return changes;
}

// --- the watcher ---

TFolderWatcher::TFolderWatcher(std::string ARoot, std::function<bool(const std::string&, bool)> AIgnored)
    : FRoot(std::move(ARoot)), FIgnored(AIgnored), FChanges(std::move(AIgnored)) {
    while (FRoot.size() > 1 && FRoot.back() == '/') FRoot.pop_back();
}

TFolderWatcher::~TFolderWatcher() {
    // The thread polls both descriptors, so it has to be joined before they are closed.
    Stop();
    if (FInotify >= 0) close(FInotify);
    if (FWake >= 0) close(FWake);
}

int TFolderWatcher::SettleMs() const {
    const std::lock_guard<std::mutex> guard(FLock);
    return FSettleMs;
}

// The thread computes its wait before it blocks, so a value set during a wait counts from its next
// pass.
void TFolderWatcher::SetSettleMs(int AValue) {
    const std::lock_guard<std::mutex> guard(FLock);
    FSettleMs = AValue;
}

int TFolderWatcher::MaxWaitMs() const {
    const std::lock_guard<std::mutex> guard(FLock);
    return FMaxWaitMs;
}

void TFolderWatcher::SetMaxWaitMs(int AValue) {
    const std::lock_guard<std::mutex> guard(FLock);
    FMaxWaitMs = AValue;
}

std::size_t TFolderWatcher::Watches() const {
    const std::lock_guard<std::mutex> guard(FLock);
    return FFolders.size();
}

std::string TFolderWatcher::Absolute(const std::string& ARelative) const {
    return ARelative.empty() ? FRoot : FRoot + "/" + ARelative;
}

void TFolderWatcher::Start() {
    // The kernel's limits that a failure may come from are named, with the way to raise them.
    auto failed = [this](int AError, const char* ALimit) {
        std::string text = "Não foi possível observar a pasta \"" + FRoot + "\": " + std::strerror(AError) + ".";
        if (ALimit) text += std::string(" Aumente ") + ALimit + " com sysctl.";
        return Exception(text);
    };
    FInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (FInotify < 0) throw failed(errno, errno == EMFILE ? "fs.inotify.max_user_instances" : nullptr);
    FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0) throw failed(errno, nullptr);
    // The root is tried here on its own because WatchTree does not throw: there a failure ends in
    // a rescan or is passed over, while a root that cannot be watched must fail the start.
    if (inotify_add_watch(FInotify, FRoot.c_str(), WatchMask) < 0)
        throw failed(errno, errno == ENOSPC ? "fs.inotify.max_user_watches" : nullptr);
    {
        const std::lock_guard<std::mutex> guard(FLock);
        // Watched again below, which gives the same descriptor.
        WatchTree("");
    }
    FThread = std::thread([this] { Run(); });
}

void TFolderWatcher::Stop() {
    // Without a running thread there is nothing to end, so a second call does nothing. As join
    // waits for the thread, this must not be called from OnChangesWaiting, which runs on it.
    if (!FThread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(FWake, &one, sizeof one);
    FThread.join();
}

// Called with FLock held. The watch is set before the folder is listed: a subfolder made in
// between shows up in the listing, in an event or in both, and watching it twice yields the same
// descriptor.
void TFolderWatcher::WatchTree(const std::string& ARelative) {
    const int watch = inotify_add_watch(FInotify, Absolute(ARelative).c_str(), WatchMask);
    if (watch < 0) {
        // Gone meanwhile, or not a folder any more: its events tell. The limit: compare all.
        if (errno == ENOSPC || errno == ENOMEM) FChanges.SetRescan(wrWatchLimit);
        return;
    }
    FFolders[watch] = ARelative;
    std::error_code error;
    for (fs::directory_iterator walk(Absolute(ARelative), error); !error && walk != fs::directory_iterator();
         walk.increment(error)) {
        // The link itself is examined, not its target, so a link to a folder is not descended into
        // and cannot lead the walk out of the tree or round in a circle.
        const fs::file_status status = walk->symlink_status(error);
        if (error) break;
        const std::string relative = Join(ARelative, walk->path().filename().string());
        if (fs::is_directory(status) && !FIgnored(relative, true)) WatchTree(relative);
    }
}

void TFolderWatcher::ForgetTree(const std::string& ARelative) {
    for (auto at = FFolders.begin(); at != FFolders.end();) {
        if (at->second == ARelative || Below(at->second, ARelative)) {
            // Events still queued for this descriptor find no folder in Feed and are dropped
            // there.
            inotify_rm_watch(FInotify, at->first);
            at = FFolders.erase(at);
        } else {
            ++at;
        }
    }
}

void TFolderWatcher::FlushMoves() {
    for (const TMove& move : FMoves) {
        FChanges.Removed(move.Path, move.Folder);
        // The file can no longer report its close here, so its mark as being written has to go
        // too.
        FWriting.erase(move.Path);
        if (move.Folder) ForgetTree(move.Path);
    }
    FMoves.clear();
}

void TFolderWatcher::Feed(const char* ABuffer, std::size_t ASize) {
    const std::lock_guard<std::mutex> guard(FLock);
    const std::int64_t now = MonotonicMs();
    bool recorded = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= ASize;) {
        inotify_event event;
        // Copied out because the buffer handed in need not be aligned for the struct.
        std::memcpy(&event, ABuffer + at, sizeof event);
        const char* nameBytes = ABuffer + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;
        if (event.mask & IN_Q_OVERFLOW) {
            FChanges.SetRescan(wrOverflow);
            recorded = true;
            continue;
        }
        if (event.mask & IN_IGNORED) {
            // The kernel has ended this watch, for instance because the folder was deleted.
            FFolders.erase(event.wd);
            continue;
        }
        const auto folder = FFolders.find(event.wd);
        // Events without a name concern the watched folder itself; its parent's watch reports
        // those that matter.
        if (folder == FFolders.end() || event.len == 0) continue;
        // The kernel pads the name with zero bytes up to event.len, so its end has to be searched
        // for.
        const std::string path = Join(folder->second, std::string(nameBytes, strnlen(nameBytes, event.len)));
        const bool isFolder = (event.mask & IN_ISDIR) != 0;
        // An editor's swap file written as one types holds nothing up; a move is looked at
        // whole (a scratch file renamed onto its name is a change).
        if ((event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) == 0 && FIgnored(path, isFolder)) continue;
        if (event.mask & IN_MODIFY) {
            FWriting.insert(path);
            // A file written that is none of the burst's (a log held open) holds nothing up.
            recorded = recorded || FChanges.Pending(path);
            continue;
        }
        recorded = true;
        if (event.mask & IN_CLOSE_WRITE) {
            FWriting.erase(path);
            FChanges.Changed(path, false);
        } else if (event.mask & IN_CREATE) {
            // Noted as new before it is marked changed, so that a folder made and deleted within
            // one burst leaves nothing behind.
            FChanges.Created(path);
            if (isFolder) {
                if (!FIgnored(path, true)) WatchTree(path);
                FChanges.Changed(path, true);
            }
        } else if (event.mask & IN_DELETE) {
            FWriting.erase(path);
            FChanges.Removed(path, isFolder);
        } else if (event.mask & IN_MOVED_FROM) {
            // Only the cookie ties the two halves of a move together, so nothing is recorded until
            // the second half comes or the wait runs out.
            FMoves.push_back({event.cookie, path, isFolder});
        } else if (event.mask & IN_MOVED_TO) {
            const auto pair = std::find_if(FMoves.begin(), FMoves.end(),
                                           [&](const TMove& AMove) { return AMove.Cookie == event.cookie; });
            if (pair != FMoves.end()) {
                // A copy, since the erase on the next line invalidates the iterator.
                const std::string from = pair->Path;
                FMoves.erase(pair);
                // The writer still holds the file open under its new name, and its close will be
                // reported under that name.
                if (FWriting.erase(from) > 0) FWriting.insert(path);
                if (isFolder) {
                    // The folder keeps its watches; their paths follow it.
                    for (auto& [watch, relative] : FFolders)
                        if (relative == from || Below(relative, from))
                            relative = path + relative.substr(from.size());
                    // A folder under an ignored name had no watches, so they are set up when it
                    // gets a name that counts, and dropped in the opposite case.
                    if (FIgnored(from, true) && !FIgnored(path, true)) WatchTree(path);
                    if (!FIgnored(from, true) && FIgnored(path, true)) ForgetTree(path);
                }
                FChanges.Renamed(from, path, isFolder);
            } else {
                // Moved in from outside the tree.
                if (isFolder && !FIgnored(path, true)) WatchTree(path);
                FChanges.Changed(path, isFolder);
            }
        }
    }
    if (!recorded) return;
    // A file merely created leaves the change set empty, so by itself it starts no clock; its
    // close does.
    if (FChanges.Empty() && FMoves.empty()) return;
    if (FFirstEvent == 0) FFirstEvent = now;
    FLastEvent = now;
    // The burst has grown, so it has to settle and be announced anew.
    FNotified = false;
}

bool TFolderWatcher::Settled(std::int64_t ANow) const {
    // An unpaired move holds the burst back even past FMaxWaitMs, as it is not yet known whether
    // it is a rename or a removal.
    if (FChanges.Empty() || !FMoves.empty()) return false;
    // A burst that keeps changing goes all the same after MaxWaitMs.
    return (ANow - FLastEvent >= FSettleMs && !Growing()) || ANow - FFirstEvent >= FMaxWaitMs;
}

bool TFolderWatcher::Growing() const {
    // Both conditions are needed: FWriting also holds files that do not belong to the burst.
    return std::any_of(FWriting.begin(), FWriting.end(),
                       [this](const std::string& APath) { return FChanges.Pending(APath); });
}

TWatchChanges TFolderWatcher::Take() {
    const std::lock_guard<std::mutex> guard(FLock);
    // Events may have come since the notification. The caller then gets an empty result, and the
    // burst stays whole for the next notification.
    if (!Settled(MonotonicMs())) return TWatchChanges{};
    FFirstEvent = 0;
    FNotified = false;
    return FChanges.Take();
}

void TFolderWatcher::Run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        int timeout = -1;
        bool notify = false;
        {
            const std::lock_guard<std::mutex> guard(FLock);
            const std::int64_t now = MonotonicMs();
            // A move's other half comes at once, in the same read or the next: past that, the
            // file or folder left the tree.
            if (!FMoves.empty() && FLastEvent + MovePairMs <= now) {
                FlushMoves();
                // The flush has just added removals that nobody was told of.
                FNotified = false;
            }
            if (!FMoves.empty()) timeout = MovePairMs;
            if (!FChanges.Empty() && !FNotified && FMoves.empty()) {
                if (Settled(now)) {
                    FNotified = true;
                    notify = true;
                } else {
                    // With the defaults, a first event at 1000 and the last at 1200 give 1700; if
                    // a file of the burst is still being written, the wait runs to 11000. The
                    // lower bound of 1 keeps the value from going negative, which poll takes as no
                    // limit.
                    std::int64_t due = FLastEvent + FSettleMs;
                    if (Growing()) due = std::max(due, FFirstEvent + FMaxWaitMs);
                    timeout = static_cast<int>(std::max<std::int64_t>(due - now, 1));
                }
            }
        }
        if (notify) {
            // Raised after FLock is released: the mutex is not recursive, and a handler that calls
            // Take directly would otherwise block on it.
            if (OnChangesWaiting) OnChangesWaiting(this);
            continue;
        }
        pollfd waits[2] = {{FInotify, POLLIN, 0}, {FWake, POLLIN, 0}};
        const int ready = poll(waits, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (waits[1].revents != 0) return;
        // A time-out or an interrupted wait goes back to the top, where the settle time is looked
        // at again.
        if (ready <= 0 || (waits[0].revents & POLLIN) == 0) continue;
        const ssize_t got = read(FInotify, buffer, sizeof buffer);
        if (got > 0) Feed(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace morva
