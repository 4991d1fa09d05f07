// Watching a local tree for what changes in it, on inotify: every folder of the tree is
// watched, a new folder as soon as it appears. A file counts as changed when it was closed
// after writing or moved in; a change is handed over once the tree has been quiet for the
// settle time and no file of the burst is still being written (a file that keeps growing
// waits, up to MaxWaitMs; a file held open elsewhere in the tree, a log say, holds nothing). A rename within the tree stays a rename; the scratch files of editors and
// tools are never changes. When the kernel's queue overflows or a folder cannot be watched,
// the changes say that the whole tree is to be compared again.
//
// The watcher's thread blocks on the inotify descriptor and a wake-up descriptor: nothing
// runs while nothing changes, and Stop is immediate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transfer/path_patterns.h"

namespace morva {

struct TWatchRename {
    std::string From;
    std::string To;
    bool Folder = false;
    bool operator==(const TWatchRename&) const = default;
};

// Why the whole tree is compared again.
enum TWatchRescan {
    wrNone,
    wrOverflow,    // the kernel's event queue overflowed: events were lost
    wrWatchLimit,  // a folder could not be watched (the limit of watches was reached)
};

// What changed in a settled burst; paths are relative to the watched folder, '/'-separated.
struct TWatchChanges {
    // Files written or moved in, and new folders (with all they hold), sorted.
    std::vector<std::string> Changed;
    // Files and folders deleted or moved out of the tree, sorted.
    std::vector<std::string> Removed;
    // Renames within the tree, in the order they were made; carried out before the rest.
    std::vector<TWatchRename> Renamed;
    TWatchRescan Rescan = wrNone;
    bool Empty() const { return Changed.empty() && Removed.empty() && Renamed.empty() && Rescan == wrNone; }
    bool operator==(const TWatchChanges&) const = default;
};

// Whether a name is an editor's or a tool's scratch file, never sent by a watch: swap files
// (".*.swp", ".*.swx"), backups ("*~"), vim's write test "4913", lock files (".#*"), "*.tmp"
// files (written, then renamed onto their name) and the program's own temporary parts.
bool WatchScratchName(const std::string& AName);
// Whether the watch leaves a path out: a scratch name, or the folder job's exclusions.
bool WatchIgnored(const TPathPatterns& AExclusions, const std::string& ARelative, bool AFolder);
// The exclusions of a folder job of AROOT (the configuration's APatterns and its
// .morvaignore), as the watch reads them once as it starts; the configuration's alone when
// the file cannot be read (the first publish then says why).
TPathPatterns WatchExclusions(const std::string& ARoot, const std::vector<std::string>& APatterns);

// The changes of a burst as its events come, coalesced: what a path last became wins, a file
// made and removed within the burst is none, a file renamed before it ever reached the
// server is a change of its new name. Used by the watcher; pure.
class TWatchChangeSet {
public:
    // AIgnored: whether a relative path (a folder or not) is left out.
    explicit TWatchChangeSet(std::function<bool(const std::string&, bool)> AIgnored);

    void Created(const std::string& APath);  // a file appeared (it is changed once closed)
    void Changed(const std::string& APath, bool AFolder);
    void Removed(const std::string& APath, bool AFolder);
    void Renamed(const std::string& AFrom, const std::string& ATo, bool AFolder);
    void SetRescan(TWatchRescan AReason);
    bool Empty() const { return FStates.empty() && FRenames.empty() && FRescan == wrNone; }
    // Whether APath is a change of the burst, or was made within it.
    bool Pending(const std::string& APath) const { return FStates.count(APath) > 0 || FNew.count(APath) > 0; }
    // The burst, and a new one begins.
    TWatchChanges Take();

private:
    enum TState { wsChanged, wsRemoved };
    struct TEntry {
        TState State = wsChanged;
        bool Folder = false;
    };
    bool Ignored(const std::string& APath, bool AFolder) const { return FIgnored && FIgnored(APath, AFolder); }
    // A folder of APath is changed: it is sent with all it holds.
    bool Covered(const std::string& APath) const;
    // The states of APath and below it move to ATo.
    void Move(const std::string& AFrom, const std::string& ATo);
    void EraseBelow(const std::string& APath);

    std::function<bool(const std::string&, bool)> FIgnored;
    std::map<std::string, TEntry> FStates;
    std::set<std::string> FNew;  // made within the burst: the server does not have them
    std::vector<TWatchRename> FRenames;
    TWatchRescan FRescan = wrNone;
};

class TFolderWatcher {
public:
    // ARoot: the folder to watch; AIgnored as for TWatchChangeSet.
    TFolderWatcher(std::string ARoot, std::function<bool(const std::string&, bool)> AIgnored);
    // Stops the thread.
    ~TFolderWatcher();
    TFolderWatcher(const TFolderWatcher&) = delete;
    TFolderWatcher& operator=(const TFolderWatcher&) = delete;

    // Quiet time (ms) after the last event before a burst is handed over; default 500.
    int SettleMs() const;
    void SetSettleMs(int AValue);
    // How long a burst waits at most for a file still being written, or for the tree to be
    // quiet; default 10000.
    int MaxWaitMs() const;
    void SetMaxWaitMs(int AValue);
    // The folders watched now.
    std::size_t Watches() const;

    // Watches the tree and starts the thread. Raises EOSError when inotify cannot be had or
    // the folder itself cannot be watched; a folder below it that cannot is a rescan.
    void Start();
    // Ends the thread at once; no event is raised after it.
    void Stop();
    // The burst settled so far; empty while none is, or the last one is still settling.
    TWatchChanges Take();
    // Decodes a buffer of inotify events as read from the descriptor (also for tests: an
    // overflow record cannot be had from the kernel at will).
    void Feed(const char* ABuffer, std::size_t ASize);

    // Raised on the watcher's thread when a burst has settled: the front end calls Take on
    // its own thread.
    std::function<void(TFolderWatcher* ASender)> OnChangesWaiting;

private:
    void Run();
    // Watches AFolder (relative) and every folder below it.
    void WatchTree(const std::string& ARelative);
    void ForgetTree(const std::string& ARelative);
    std::string Absolute(const std::string& ARelative) const;
    // Holds under FLock.
    bool Settled(std::int64_t ANow) const;
    // A file of the burst is still being written.
    bool Growing() const;
    // The moves out that found no move in within MovePairMs: they left the tree.
    void FlushMoves();

    std::string FRoot;
    std::function<bool(const std::string&, bool)> FIgnored;
    int FInotify = -1;
    int FWake = -1;
    std::thread FThread;
    mutable std::mutex FLock;
    // Below, under FLock.
    int FSettleMs = 500;
    int FMaxWaitMs = 10000;
    std::unordered_map<int, std::string> FFolders;  // watch descriptor -> relative path
    TWatchChangeSet FChanges;
    std::set<std::string> FWriting;  // written and not closed yet
    std::int64_t FLastEvent = 0;
    std::int64_t FFirstEvent = 0;
    bool FNotified = false;
    // The moves out waiting for the move in that pairs with them.
    struct TMove {
        std::uint32_t Cookie = 0;
        std::string Path;
        bool Folder = false;
    };
    std::vector<TMove> FMoves;
};

}  // namespace morva
