/*
 * Publishes a local folder to a server: it compares both sides into a plan and then carries the
 * plan out. BeginPlan resets the state of the job, MakePlan or MakeChangesPlan fills in the
 * entries, and one of the Run methods passes them through RunJob: folders, files, renames, then
 * deletions. Server folders are remembered by their unique ids while planning, so that one reached
 * under two names is not both kept and removed. FWaiting holds files uploaded under a temporary
 * name until their rename is settled. Plans must be made before they are run, since the exclusions
 * and records found while planning are used again later.
 */
#include "transfer/publisher.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "platform/application.h"

namespace morva {

namespace fs = std::filesystem;

namespace {

// A line break inside a name is shown as the characters \r or \n, so a message about such a name
// stays on one line and shows what is wrong with it.
std::string Quoted(const std::string& APath) {
    std::string shown;
    for (const char c : APath) {
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return "\"" + shown + "\"";
}

// No slash is put before a name in the empty folder: remote paths stay relative to the session's
// directory instead of starting at the server's root.
std::string Join(const std::string& AFolder, const std::string& AName) {
    return AFolder.empty() ? AName : AFolder + "/" + AName;
}

// "css/img/a.png" gives "css/img"; a path without a slash gives "", which stands for the top
// folder. Loops that climb by this function end at that empty text.
std::string ParentOf(const std::string& APath) {
    const std::size_t slash = APath.rfind('/');
    return slash == std::string::npos ? std::string() : APath.substr(0, slash);
}

std::string NameOf(const std::string& APath) {
    const std::size_t slash = APath.rfind('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

// Gives 0 when the time cannot be read; LocalTimeOf takes that as a sign to use the plan's time.
// The file clock may count from another epoch than the system clock, hence the conversion before
// the milliseconds are taken.
std::int64_t ModifiedMs(const fs::path& APath) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(APath, error);
    if (error) return 0;
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// The pointer must not be null, since rethrowing a null pointer is undefined; Fail tests for it
// before it calls this. Something thrown that is no std::exception gives an empty text.
std::string ErrorText(const std::exception_ptr& AError) {
    try {
        std::rethrow_exception(AError);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string();
    }
}

// An entry's result as its session's uploader tells it.
TUploadResult UploadResultOf(const TPublishEntry& AEntry, const TPublishEntryResult& ADone) {
    TUploadResult upload;
    upload.LocalPath = AEntry.LocalPath;
    // The plan's path, not the temporary name the bytes went to: what retries and the pool report
    // then names the file as the user knows it.
    upload.RemoteName = AEntry.Path;
    upload.Outcome = ADone.Outcome;
    upload.Error = ADone.Error;
    upload.ErrorText = ADone.ErrorText;
    upload.Verification = ADone.Verification;
    upload.HashName = ADone.HashName;
    upload.HashUnavailable = ADone.HashUnavailable;
    upload.SessionLost = ADone.SessionLost;
    return upload;
}

// Where an entry's file waits on the server under its temporary name.
std::string PartPath(const TPublishPlan& APlan, const TPublishEntry& AEntry) {
    const std::string remote = APlan.RemotePath(AEntry);
    // The part lies in the folder of its final name, so the rename at the end does not move it
    // between folders.
    return Join(ParentOf(remote), PublishTempName(NameOf(remote)));
}

// Levels of folders from the published one: 0 for it, 1 for "css", 2 for "css/img".
int Depth(const std::string& ARelative) {
    return ARelative.empty() ? 0 : static_cast<int>(std::count(ARelative.begin(), ARelative.end(), '/')) + 1;
}

// The parent of a folder as the session names it: "" is its current directory, ".." the one
// above it.
std::string ServerParent(const std::string& APath) {
    // "" gives "..", ".." gives "../..", "css/img" gives "css" and "css" gives "". Cutting the
    // last name off ".." would give "", the current directory, which is why paths that climb get
    // another "/.." instead.
    if (APath.empty()) return "..";
    if (APath == ".." || APath.ends_with("/..")) return APath + "/..";
    return ParentOf(APath);
}

// APath is AFolder or lies below it.
bool Within(const std::string& APath, const std::string& AFolder) {
    // The slash is tested so that "css2/a.css" does not count as lying below "css", though it
    // starts with the same letters.
    return APath == AFolder || (APath.size() > AFolder.size() && APath.starts_with(AFolder) && APath[AFolder.size()] == '/');
}

// "100.000": thousands set apart as Portuguese writes them.
std::string Thousands(std::int64_t AValue) {
    std::string digits = std::to_string(AValue);
    // Goes from the right, so a point put in does not move the places still to come: "1234567"
    // becomes "1234.567" at 4 and "1.234.567" at 1. Stopping above 0 keeps "100000" from starting
    // with a point.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ".");
    return digits;
}

}  // namespace

// Joins the patterns of the options, the text of the ignore file in the folder and the ignore
// file's own name. A list that exists but cannot be read ends the job, since going on without it
// could send or delete what it was meant to spare.
TPathPatterns LoadPublishExclusions(const std::string& ALocalRoot, const std::vector<std::string>& APatterns) {
    TPathPatterns patterns(APatterns);
    const fs::path file = fs::path(ALocalRoot) / PublishIgnoreFile;
    std::error_code error;
    // Follows links, so a link to an ordinary file is read as the list, while one to a pipe is
    // refused below.
    const fs::file_status status = fs::status(file, error);
    if (fs::exists(status)) {
        // a pipe or a device there would hold the job at its open
        std::ifstream in;
        if (fs::is_regular_file(status)) in.open(file, std::ios::binary);
        std::ostringstream text;
        if (in.is_open()) text << in.rdbuf();
        // Looks at the input stream and not at the text: copying an empty file sets the fail bit
        // of the output stream, and an empty list is a valid one.
        if (!in.is_open() || in.bad())
            throw EPublishError("Não foi possível ler a lista de exclusões " + Quoted(file.string()) +
                                    "; nada foi enviado nem apagado.",
                                file.string());
        patterns.AddText(text.str(), PublishIgnoreFile);
    } else if (error && error != std::errc::no_such_file_or_directory) {
        // The list's state could not be told, for example for want of permission on the folder.
        // Just a missing file counts as having no list.
        throw EPublishError("Não foi possível ler a lista de exclusões " + Quoted(file.string()) + ": " +
                                error.message() + "; nada foi enviado nem apagado.",
                            file.string());
    }
    // Added whether or not the file exists, and after the patterns of its text.
    patterns.Add(std::string("/") + PublishIgnoreFile);
    return patterns;
}

// FSession is the uploader's own session, so what this object sends goes over that one connection.
// A run over several connections makes one further publisher for each further uploader.
TPublisher::TPublisher(TUploader& AUploader) : FUploader(AUploader), FSession(AUploader.Session()) {}

// Refused modes are told once in a job, as the same answer may come for each file; RunJob clears
// the flag. Publishers of further sessions pass their notices through this method of the first
// one, so the limit holds over all connections.
void TPublisher::Notice(TPublishNotice ANotice) {
    if (ANotice.Kind == pnModeRefused || ANotice.Kind == pnModeNotOffered) {
        if (FModeRefusalTold) return;
        FModeRefusalTold = true;
    }
    if (OnNotice) OnNotice(this, ANotice);
}

// --- the plan ---

TPublishPlan TPublisher::BeginPlan(const std::string& ALocalDir, const TPublishOptions& AOptions) {
    TPublishPlan plan;
    plan.Options = AOptions;
    fs::path root = fs::path(ALocalDir).lexically_normal();
    // "site/" ends in a slash and has an empty file name, so its parent "site" is taken. For "/"
    // the parent is "/" again and nothing changes.
    if (root.has_filename() == false && root.has_parent_path()) root = root.parent_path();
    plan.LocalRoot = root.string();
    std::error_code error;
    if (!fs::is_directory(root, error))
        throw EPublishError("A pasta local " + Quoted(plan.LocalRoot) + " não existe ou não é uma pasta.",
                            plan.LocalRoot);
    // Read before the connection is looked at: a list that cannot be read ends the plan without a
    // question to the server.
    FExclusions = LoadPublishExclusions(plan.LocalRoot, AOptions.Exclude);
    FProtections = TPathPatterns(AOptions.Protect);

    // A session the server ended meanwhile (or one lost by an earlier run) is opened again.
    if (!FUploader.EnsureSession()) throw EPublishError("Não há conexão com o servidor.", std::string());
    FSession.BeginJob();
    // One publisher may make several plans. What the previous one learned (entries counted, hashes
    // offered, folder ids, answers asked ahead) must not leak into this one: an old folder id
    // could make a folder look like an alias.
    FListedEntries = 0;
    FFileHashes.reset();
    FKeptFolders.clear();
    FRemovedFolders.clear();
    FFoundSame.clear();
    FListedAhead.clear();
    FTimesAhead.clear();
    // Without a scope the map stays empty, and the walk asks for each file time it needs.
    const std::optional<TPublishRecord> scope = RecordsScope();
    FRecords = scope ? TPublishRecords(FUploader.StateFolder()).Load(*scope) : std::map<std::string, TPublishRecord>();
    // A new job: an abort asked for before it is forgotten; one asked for while the plan is
    // made ends the job before it starts.
    FAbortRequested = false;
    return plan;
}

// Two shapes of plan: in pmFolder the local folder itself goes to the server under its own name;
// otherwise its contents go straight into the session's directory. The walk adds folders and files
// as it meets them, while removals are gathered apart and put last.
TPublishPlan TPublisher::MakePlan(const std::string& ALocalDir, const TPublishOptions& AOptions) {
    TPublishPlan plan = BeginPlan(ALocalDir, AOptions);
    std::error_code error;
    const fs::path root = plan.LocalRoot;
    std::vector<TPublishEntry> removals;
    if (AOptions.Mode == pmFolder) {
        fs::path absolute = fs::absolute(root, error);
        const std::string name = (error ? root : absolute.lexically_normal()).filename().string();
        // The name becomes a folder on the server, so a path that ends in none, such as the root
        // of the file system, cannot be published this way.
        if (name.empty() || name == "." || name == "..")
            throw EPublishError("A pasta local " + Quoted(plan.LocalRoot) + " não tem um nome para usar no servidor.",
                                plan.LocalRoot);
        // FTP commands end at a line break, so such a name would cut its command in two.
        if (name.find_first_of("\r\n") != std::string::npos)
            throw EPublishError("O nome " + Quoted(name) + " contém uma quebra de linha e não pode ser enviado.",
                                plan.LocalRoot);
        // Set before AskAhead, whose first question is the listing of this root. The session's own
        // directory, listed next, is not among its questions and is asked for directly.
        plan.RemoteRoot = name;
        AskAhead(plan);
        const std::vector<TRemoteEntry> current = ListKeptFolder("", ".", plan);
        const auto found = std::find_if(current.begin(), current.end(),
                                        [&](const TRemoteEntry& AItem) { return AItem.Name == name; });
        const std::optional<TRemoteEntry> remote =
            found == current.end() ? std::nullopt : std::optional<TRemoteEntry>(*found);
        // Only being a folder counts for this item, so size and time are left at 0.
        const TPublishDecision decision = PublishDecision(TPublishLocalItem{true, 0, 0}, remote);
        if (decision.Action == paConflict)
            throw EPublishError(
                "No servidor, " + Quoted(name) + " não é uma pasta; a pasta local não pode ir para lá.", name);
        TPublishEntry entry;
        entry.LocalPath = plan.LocalRoot;
        entry.Folder = true;
        entry.Action = decision.Action;
        entry.Reason = decision.Reason;
        // The entry has an empty path and stands for the published folder itself. It is the first
        // of the plan because MakeFolders goes through the entries in order and the folder must
        // exist before its subfolders.
        plan.Entries.push_back(entry);
        if (decision.Action == paKeepFolder) {
            KeepFolder(remote->Unique, name);
            WalkFolder(plan, plan.LocalRoot, "", ListKeptFolder(name, name, plan), removals);
        } else {
            // No listing at all, as opposed to an empty one: the folder is not on the server yet,
            // so nothing below it is asked about, compared or removed.
            WalkFolder(plan, plan.LocalRoot, "", std::nullopt, removals);
        }
    } else {
        AskAhead(plan);
        WalkFolder(plan, plan.LocalRoot, "", ListKeptFolder("", ".", plan), removals);
    }
    // Answers the walk did not take, for example for folders it left out, are dropped so that they
    // cannot answer a later question with old facts.
    FListedAhead.clear();
    FTimesAhead.clear();
    // A folder listed for removal that is, under another name, one the job keeps (met later
    // in the walk): nothing goes through it, nor do the folders that hold it.
    for (const auto& [unique, path] : FRemovedFolders) {
        const auto kept = FKeptFolders.find(unique);
        if (kept == FKeptFolders.end()) continue;
        plan.Notices.push_back({pnFolderAlias, path, 0, kept->second});
        std::erase_if(removals, [&](const TPublishEntry& AEntry) {
            const std::string removed = plan.RemotePath(AEntry);
            // With an alias at "old/img", the removals of "old/img/a.png" and of the folder "old"
            // are dropped, while "old/b.txt" is still deleted. Leftover parts are not touched by
            // this.
            return AEntry.Action == paDelete && (Within(removed, path) || (AEntry.Folder && Within(path, removed)));
        });
    }
    AppendRemovals(plan, removals);
    return plan;
}

// Orders the removals by stable partitions. AddRemoteOnly adds a folder after its contents, and
// that order must survive: [a/x, a/, part] becomes [part, a/x, a/]. A folder removed before its
// files would still be full, and the server would refuse.
void TPublisher::AppendRemovals(TPublishPlan& APlan, std::vector<TPublishEntry>& ARemovals) {
    // Leftovers first, then files, then folders, each folder after what it held.
    std::stable_partition(ARemovals.begin(), ARemovals.end(),
                          [](const TPublishEntry& AEntry) { return AEntry.Action == paRemoveLeftover; });
    // The second partition starts at the first deletion, so the leftovers already in front stay
    // there.
    const auto deletions = std::find_if(ARemovals.begin(), ARemovals.end(),
                                        [](const TPublishEntry& AEntry) { return AEntry.Action == paDelete; });
    std::stable_partition(deletions, ARemovals.end(), [](const TPublishEntry& AEntry) { return !AEntry.Folder; });
    APlan.Entries.insert(APlan.Entries.end(), ARemovals.begin(), ARemovals.end());
}

// Plans just the paths that are said to have changed or gone, instead of walking the whole tree.
// Server folders are listed on demand and at most once each, so a small burst costs few questions.
TPublishPlan TPublisher::MakeChangesPlan(const std::string& ALocalDir, const TPublishOptions& AOptions,
                                         const std::vector<std::string>& AChanged,
                                         const std::vector<std::string>& ARemoved) {
    TPublishOptions options = AOptions;
    // The paths are relative to the published folder and go straight below the session's
    // directory, which is the shape of pmMirror, whatever mode the caller's options name.
    options.Mode = pmMirror;
    TPublishPlan plan = BeginPlan(ALocalDir, options);
    std::vector<TPublishEntry> removals;
    // The server folders listed so far; none for a folder the server does not have (or that
    // this plan makes).
    std::map<std::string, std::optional<std::vector<TRemoteEntry>>> listed;
    // A std::function, because it calls itself for the parent folder. It returns references into
    // the map; inserting further folders into a std::map leaves them valid.
    std::function<const std::optional<std::vector<TRemoteEntry>>&(const std::string&)> items =
        [&](const std::string& AFolder) -> const std::optional<std::vector<TRemoteEntry>>& {
        const auto known = listed.find(AFolder);
        if (known != listed.end()) return known->second;
        std::optional<std::vector<TRemoteEntry>> found;
        if (AFolder.empty()) {
            found = ListKeptFolder("", ".", plan);
        } else {
            // Climbs first: a folder is listed just after its parent's listing has shown it. When
            // "a" is missing, "a/b" is known to be missing without a question.
            const std::optional<std::vector<TRemoteEntry>>& parent = items(ParentOf(AFolder));
            const std::string name = NameOf(AFolder);
            const TRemoteEntry* item = nullptr;
            if (parent)
                for (const TRemoteEntry& entry : *parent)
                    if (entry.Name == name) item = &entry;
            if (item && item->Kind != rkFolder)
                throw EPublishError("No servidor, " + Quoted(AFolder) + " não é uma pasta, mas localmente é uma pasta.",
                                    AFolder);
            if (item) {
                KeepFolder(item->Unique, AFolder);
                found = ListKeptFolder(AFolder, AFolder, plan);
            }
        }
        // A missing folder is stored as well, so it is looked up once and not again for each file
        // in it.
        return listed.emplace(AFolder, std::move(found)).first->second;
    };
    auto remoteItem = [&](const std::string& APath) -> std::optional<TRemoteEntry> {
        const std::optional<std::vector<TRemoteEntry>>& folder = items(ParentOf(APath));
        if (folder)
            for (const TRemoteEntry& entry : *folder)
                if (entry.Name == NameOf(APath)) return entry;
        return std::nullopt;
    };
    // The folders a path is in, made where the server lacks them, parents first.
    auto makeFolders = [&](const std::string& APath) {
        std::vector<std::string> folders;
        // Climbs from the nearest folder and is then read backwards: "a/b/c.txt" collects "a/b"
        // and "a", and the plan gets "a" before "a/b".
        for (std::string folder = ParentOf(APath); !folder.empty(); folder = ParentOf(folder)) folders.push_back(folder);
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
            if (items(*folder)) continue;
            TPublishEntry entry;
            entry.Path = *folder;
            entry.LocalPath = (fs::path(plan.LocalRoot) / *folder).string();
            entry.Folder = true;
            entry.Action = paMakeFolder;
            entry.Reason = prNew;
            plan.Entries.push_back(entry);
            // An empty listing marks the folder as one this plan makes. The next file in it finds
            // it present and adds no second entry, and its contents count as new.
            listed[*folder] = std::vector<TRemoteEntry>();
        }
    };

    std::vector<std::string> changed = AChanged;
    // Sorting puts a folder before the paths below it, so a walk of "css" is noted before
    // "css/a.css" comes up and that path is skipped. Without it the file could be entered twice.
    std::sort(changed.begin(), changed.end());
    std::vector<std::string> walked;  // folders sent with all they hold
    for (const std::string& path : changed) {
        if (std::any_of(walked.begin(), walked.end(), [&](const std::string& AFolder) { return Within(path, AFolder); }))
            continue;
        if (path.empty() || path.find_first_of("\r\n") != std::string::npos)
            throw EPublishError("O nome " + Quoted(path) + " contém uma quebra de linha e não pode ser enviado.", path);
        const fs::path local = fs::path(plan.LocalRoot) / path;
        std::error_code error;
        // Looks at the link itself and not at its target, so that links are reported below and not
        // followed.
        const fs::file_status status = fs::symlink_status(local, error);
        // Gone again: its removal says what to do.
        if (error || !fs::exists(status)) continue;
        const bool folder = fs::is_directory(status);
        if (FExclusions.Matches(path, folder)) continue;
        if (fs::is_symlink(status)) {
            plan.Notices.push_back({pnLinkNotFollowed, path, 0});
            continue;
        }
        if (!folder && !fs::is_regular_file(status)) {
            plan.Notices.push_back({pnSpecialSkipped, path, 0});
            continue;
        }
        // Comes before the entry of the path itself, since the plan must name the parent folders
        // ahead of what goes into them.
        makeFolders(path);
        const std::optional<TRemoteEntry> there = remoteItem(path);
        TPublishLocalItem item{folder, 0, folder ? 0 : ModifiedMs(local)};
        if (!folder) item.Size = static_cast<std::int64_t>(fs::file_size(local, error));
        const TPublishDecision decision = PublishDecision(item, there);
        if (decision.Action == paConflict)
            throw EPublishError(folder ? "No servidor, " + Quoted(path) + " não é uma pasta, mas localmente é uma pasta."
                                       : "No servidor, " + Quoted(path) + " não é um arquivo, mas localmente é um arquivo.",
                                path);
        TPublishEntry entry;
        entry.Path = path;
        entry.LocalPath = local.string();
        entry.Folder = folder;
        entry.Size = item.Size;
        entry.ModifiedMs = item.ModifiedMs;
        entry.RemoteExists = there.has_value();
        if (!folder) {
            // It changed: sent whatever the times say (a save within the same second).
            entry.Action = paSend;
            // The decision's own reason is used if it would send too; where it would have skipped
            // the file, the entry says it is newer locally.
            entry.Reason = decision.Action == paSend ? decision.Reason : prNewerLocally;
            plan.Entries.push_back(entry);
            continue;
        }
        // A new folder: what it holds is compared with what the server has of it.
        walked.push_back(path);
        entry.Action = decision.Action;
        entry.Reason = decision.Reason;
        plan.Entries.push_back(entry);
        if (decision.Action == paKeepFolder) {
            KeepFolder(there->Unique, path);
            WalkFolder(plan, local.string(), path, ListKeptFolder(path, path, plan), removals);
        } else {
            // Marks the folder as made by this plan, so that later paths in it do not ask the
            // server or add the folder again.
            listed[path] = std::vector<TRemoteEntry>();
            WalkFolder(plan, local.string(), path, std::nullopt, removals);
        }
    }
    // Without the option to delete, paths that are gone locally leave the server as it is.
    if (options.Delete) {
        std::vector<std::string> removed = ARemoved;
        std::sort(removed.begin(), removed.end());
        for (const std::string& path : removed) {
            std::error_code error;
            // Back again meanwhile, or below a folder that is removed whole.
            if (fs::exists(fs::symlink_status(fs::path(plan.LocalRoot) / path, error))) continue;
            // AddRemoteOnly goes into a folder by itself, so a path below another removed one
            // would be entered twice: with "old" and "old/a.txt" both given, just "old" is taken
            // up.
            if (std::any_of(removed.begin(), removed.end(),
                            [&](const std::string& AOther) { return AOther != path && Within(path, AOther); }))
                continue;
            const std::optional<TRemoteEntry> there = remoteItem(path);
            // Already gone from the server, or spared by a pattern: nothing to remove.
            if (!there || LeftAlone(plan, path, there->Kind == rkFolder)) continue;
            AddRemoteOnly(plan, path, *there, removals);
        }
    }
    AppendRemovals(plan, removals);
    return plan;
}

// --- the plan's questions over several sessions ---

std::optional<TRemoteListing> TPublisher::TakeListed(const std::string& ARemotePath) {
    // Gives a listing asked ahead once and takes it out of the map. A second request for the same
    // folder goes to the server, which may have changed by then.
    const auto found = FListedAhead.find(ARemotePath);
    if (found == FListedAhead.end()) return std::nullopt;
    TRemoteListing listing = std::move(found->second);
    FListedAhead.erase(found);
    return listing;
}

std::optional<std::int64_t> TPublisher::FileTimeOf(const std::string& ARemotePath) {
    const auto found = FTimesAhead.find(ARemotePath);
    // Not found means the question was not answered ahead, so it is asked now. An entry that holds
    // no time is an answer too, and is not asked a second time.
    if (found == FTimesAhead.end()) return FSession.FileTime(ARemotePath);
    const std::optional<std::int64_t> time = found->second;
    FTimesAhead.erase(found);
    return time;
}

// The walk's questions, asked ahead over the planning sessions: each folder the walk will list
// (from the published one down: the local folders the server holds as folders, and with
// deletions the server's folders that are not local), and the time of each file whose size
// agrees where the listing shows minutes only and no record bears it out. What is listed
// decides what is asked next; nothing is decided here: the walk takes the answers as if it
// had asked them itself, and asks anything missing (a question that failed here included).
void TPublisher::AskAhead(const TPublishPlan& APlan) {
    // With a single planning connection, or a session that cannot open others, the walk asks its
    // questions itself, one after the other.
    if (FPlanConnections <= 1) return;
    const TSessionFactory factory = FSession.FurtherSessions();
    if (!factory) return;
    const TPublishOptions& options = APlan.Options;
    // Asked of session 1 once, before the threads start; they use the copied answer.
    const bool askTimes = FSession.AsksFileTime();
    struct TQuestion {
        std::string RemotePath;
        std::string LocalDir;  // a folder's local one
        std::string Relative;  // from the published folder
        bool Time = false;     // a file's time, else a folder's listing
    };
    struct TShared {
        std::mutex Lock;
        std::condition_variable Changed;
        std::deque<TQuestion> Questions;
        // Questions taken from the queue and not yet answered. An empty queue ends the work only
        // when this is 0, because an answer still to come may bring further questions.
        int Busy = 0;
        std::int64_t Listed = 0;
        bool Stop = false;
        std::map<std::string, TRemoteListing> Listings;
        std::map<std::string, std::optional<std::int64_t>> Times;
        // Kept apart from the answering sessions because they end differently: one that is still
        // logging in is interrupted as soon as session 1 is done, one that answers just when the
        // work is stopped or has failed.
        std::vector<TRemoteSession*> Opening;   // logging in
        std::vector<TRemoteSession*> Sessions;  // answering
    } shared;
    shared.Questions.push_back({APlan.RemoteRoot, APlan.LocalRoot, "", false});
    // The further sessions' dialogue, told on this thread as session 1 goes on.
    struct TLogLine {
        int Connection;
        TSessionLogKind Kind;
        std::string Text;
    };
    // A lock of its own for the log lines, so that a session writing its dialogue does not hold up
    // the exchange of questions.
    std::mutex logLock;
    std::vector<TLogLine> logLines;
    auto deliverLog = [&] {
        std::vector<TLogLine> lines;
        {
            const std::lock_guard<std::mutex> guard(logLock);
            // The lines are taken out under the lock and told after it is released: the event's
            // handler may take its time without blocking the sessions that add lines.
            lines.swap(logLines);
        }
        if (OnSessionLog)
            for (const TLogLine& line : lines) OnSessionLog(this, line.Connection, line.Kind, line.Text);
    };

    // What a folder's listing leads to.
    auto follow = [&](const TQuestion& AFolder, const TRemoteListing& AListing, std::vector<TQuestion>& ANext) {
        // Runs on several threads without the lock. It reads the plan's options, FRecords and the
        // disk, none of which AskAhead changes, and puts its findings into the caller's own
        // vector.
        for (const TRemoteEntry& item : AListing.Entries) {
            if (!PublishListedNameUsable(item.Name)) continue;
            const std::string relative = Join(AFolder.Relative, item.Name);
            const std::string remote = Join(AFolder.RemotePath, item.Name);
            std::error_code error;
            const fs::path local = fs::path(AFolder.LocalDir) / item.Name;
            const fs::file_status status = fs::symlink_status(local, error);
            const bool localFolder = !error && fs::is_directory(status);
            if (item.Kind == rkFolder) {
                // A folder below the allowed depth is not asked about; the walk meets it again and
                // raises the error with its path.
                if (Depth(relative) > options.MaxDepth || PublishExcluded(options.Exclude, relative, true)) continue;
                // A folder only the server has is left to the walk, which tells an alias of a
                // folder it keeps (a link) before it goes into it.
                if (localFolder) ANext.push_back({remote, local.string(), relative, false});
            } else if (askTimes && !error && fs::is_regular_file(status) &&
                       !PublishExcluded(options.Exclude, relative, false)) {
                const std::uintmax_t size = fs::file_size(local, error);
                if (error) continue;
                const TPublishLocalItem file{false, static_cast<std::int64_t>(size), ModifiedMs(local)};
                // The same two tests as in WalkFolder: the time must be needed, and no record may
                // settle it. If the two places differed, times would be asked for nothing or one
                // by one later.
                if (!PublishNeedsModTime(file, item)) continue;
                const auto known = FRecords.find(remote);
                if (known == FRecords.end() || !PublishRecordAgrees(known->second, file, item))
                    ANext.push_back({remote, std::string(), relative, true});
            }
        }
    };
    // One session's part: questions until there are none and none is being answered.
    auto answer = [&](TRemoteSession& ASession) {
        std::unique_lock<std::mutex> lock(shared.Lock);
        for (;;) {
            // Only session 1's thread looks at the uploader; the others go by shared.Stop.
            const bool main = &ASession == &FSession;
            if (shared.Stop || (main && FUploader.Stopped())) break;
            if (shared.Questions.empty()) {
                if (shared.Busy == 0) break;
                // The wait is bounded so that session 1's thread wakes to pass on log lines,
                // handle messages and look at Stopped even when no answer arrives. Other threads
                // simply test again.
                shared.Changed.wait_for(lock, std::chrono::milliseconds(20));
                if (TApplication* application = main ? Application() : nullptr) {
                    // Released while handlers run: they may take long or throw, and the other
                    // sessions need the lock to hand in their answers.
                    lock.unlock();
                    deliverLog();
                    application->ProcessMessages();
                    lock.lock();
                }
                continue;
            }
            // Taking the question and raising Busy happen under one hold of the lock, so no other
            // thread sees an empty queue with nothing being answered in between.
            TQuestion question = std::move(shared.Questions.front());
            shared.Questions.pop_front();
            ++shared.Busy;
            lock.unlock();
            if (main) deliverLog();
            std::vector<TQuestion> next;
            std::optional<TRemoteListing> listing;
            // Two levels: the outer one tells whether the question was answered at all, the inner
            // one whether the server gave a time. A failed question leaves the outer one empty and
            // is not stored.
            std::optional<std::optional<std::int64_t>> time;
            try {
                if (question.Time) {
                    time = ASession.FileTime(question.RemotePath);
                } else {
                    listing = ASession.List(question.RemotePath);
                    // Done without the lock, as it asks the disk about each listed item.
                    if (!listing->Aborted) follow(question, *listing, next);
                }
            } catch (const std::exception&) {
                // the walk asks it again on session 1, and fails there as it would have
            }
            lock.lock();
            // Busy goes down and the new questions go in under the same hold of the lock.
            // Otherwise a waiting thread could see an empty queue and Busy at 0, and leave while
            // work is still coming.
            --shared.Busy;
            if (listing && !listing->Aborted) {
                shared.Listed += static_cast<std::int64_t>(listing->Entries.size());
                // Past the job's bound the walk fails anyway: nothing more is asked.
                if (shared.Listed > options.MaxJobEntries) next.clear();
                shared.Listings.emplace(question.RemotePath, std::move(*listing));
            }
            if (time) shared.Times.emplace(question.RemotePath, *time);
            for (TQuestion& asked : next) shared.Questions.push_back(std::move(asked));
            shared.Changed.notify_all();
            // A session that lost its connection takes no further question; those left in the
            // queue go to the other sessions, or to the walk.
            if (!ASession.IsOpen()) break;
        }
    };
    std::vector<std::thread> workers;
    // Session 1 is the publisher's own, so 4 planning connections start three threads, numbered 2
    // to 4. The upload pool's limit on connections holds here too.
    for (int number = 2; number <= std::min(FPlanConnections, TUploadPool::MaxConnections); ++number) {
        TSessionLogEvent log;
        if (OnSessionLog)
            log = [&logLock, &logLines, number](TSessionLogKind AKind, const std::string& AText) {
                const std::lock_guard<std::mutex> guard(logLock);
                logLines.push_back({number, AKind, AText});
            };
        // The factory and the log event are copied into the thread; everything else is used by
        // reference, so the threads must be joined before this method ends.
        workers.emplace_back([&, factory, log] {
            std::unique_ptr<TRemoteSession> session;
            try {
                session = factory(FPlanSettings, log);
                {
                    const std::lock_guard<std::mutex> guard(shared.Lock);
                    // Stop is set under this same lock, so a session either sees it here and gives
                    // up, or is already in Opening and can be interrupted there.
                    if (shared.Stop) return;
                    shared.Opening.push_back(session.get());
                }
                session->Open(FUploader.Configuration(), FUploader.ConnectOptions());
                {
                    const std::lock_guard<std::mutex> guard(shared.Lock);
                    // Moved from one list to the other in one hold of the lock, so that the
                    // session can be reached for an interrupt at any moment.
                    std::erase(shared.Opening, session.get());
                    shared.Sessions.push_back(session.get());
                }
                answer(*session);
                session->Quit();
            } catch (...) {
                // a session that cannot be had leaves its share to the others
            }
            // Takes the session out of both lists before the object is destroyed at the end of
            // this function; session 1's thread could otherwise interrupt one that no longer
            // exists.
            const std::lock_guard<std::mutex> guard(shared.Lock);
            std::erase(shared.Opening, session.get());
            std::erase(shared.Sessions, session.get());
        });
    }
    std::exception_ptr carried;
    try {
        // The calling thread answers too, on its own session. An exception is kept and not let
        // through at once, because leaving with threads still joinable would end the program.
        answer(FSession);
    } catch (...) {
        // raised out of session 1's pump: the others end before it goes on up
        carried = std::current_exception();
        const std::lock_guard<std::mutex> guard(shared.Lock);
        shared.Stop = true;
    }
    {
        // Session 1 is done, and so are the questions: a session still logging in is not
        // waited for; one still answering is, unless the work is stopped, when its waits end.
        std::unique_lock<std::mutex> lock(shared.Lock);
        // If session 1 lost its connection with questions still queued, this also ends the others
        // after their present one; the walk asks the rest.
        shared.Stop = true;
        for (TRemoteSession* session : shared.Opening) session->Interrupt();
        if (carried || FUploader.Stopped())
            for (TRemoteSession* session : shared.Sessions) session->Interrupt();
    }
    // From here on no other thread uses the shared data, so the answers are moved out without the
    // lock.
    for (std::thread& worker : workers) worker.join();
    if (!carried) deliverLog();
    if (carried) std::rethrow_exception(carried);
    FListedAhead = std::move(shared.Listings);
    FTimesAhead = std::move(shared.Times);
    // A question that failed here with session 1's connection (a time-out, say) is asked
    // again by the walk: on session 1 opened again, as before any question.
    if (!FSession.IsOpen() && !FUploader.Stopped() && !FUploader.EnsureSession())
        throw EPublishError("Não há conexão com o servidor.", std::string());
}

// After a rename on the server from AFrom to ATo, sets the modes that the new paths call for. A
// mode goes by path pattern, so a file moved into another folder may need another one although its
// content is unchanged.
void TPublisher::SetRenamedModes(const TPublishPlan& APlan, const std::string& AFrom, const std::string& ATo) {
    if (APlan.Options.Modes.empty()) return;
    auto setMode = [&](const std::string& APath) {
        const std::optional<int> mode = PublishModeOf(APlan.Options.Modes, APath);
        // Rebuilds the old path: with AFrom "old", ATo "new" and APath "new/run.sh" it is
        // "old/run.sh". If both paths call for the same mode, the file has it already and no
        // command is sent.
        if (!mode || mode == PublishModeOf(APlan.Options.Modes, AFrom + APath.substr(ATo.size())) ||
            FExclusions.Matches(APath, false))
            return;
        TPublishEntry entry;
        entry.Path = APath;
        SetRemoteMode(APlan.RemotePath(entry), entry, APlan);
    };
    const fs::path local = fs::path(APlan.LocalRoot) / ATo;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(local, error);
    if (fs::is_regular_file(status)) setMode(ATo);
    // A single file is dealt with above; just a folder goes on to the walk of its contents.
    if (error || !fs::is_directory(status) || FExclusions.Matches(ATo, true)) return;
    // Links are not followed, as in the plan's walk.
    for (auto at = fs::recursive_directory_iterator(local, error); !error && at != fs::recursive_directory_iterator();
         at.increment(error)) {
        const std::string relative = ATo + "/" + at->path().lexically_relative(local).generic_string();
        const fs::file_status item = at->symlink_status(error);
        if (error) break;
        // An excluded folder is not entered, so the files below it get no mode either.
        if (fs::is_directory(item) && FExclusions.Matches(relative, true)) at.disable_recursion_pending();
        if (fs::is_regular_file(item)) setMode(relative);
    }
}

TRemoteListing TPublisher::ListFolder(const std::string& ARemotePath, const std::string& AShownPath,
                                      TPublishPlan& APlan) {
    TRemoteListing listing;
    try {
        // A listing asked ahead is used if there is one; the checks below apply to it in the same
        // way as to a fresh one.
        std::optional<TRemoteListing> ahead = TakeListed(ARemotePath);
        listing = ahead ? std::move(*ahead) : FSession.List(ARemotePath);
    } catch (const std::exception& error) {
        throw EPublishError("Não foi possível listar a pasta " + Quoted(AShownPath) + " do servidor: " + error.what(),
                            AShownPath);
    }
    // Entries missing from an interrupted listing would look like files the server lacks, so no
    // plan is built on one.
    if (listing.Aborted)
        throw EPublishError("A listagem da pasta " + Quoted(AShownPath) + " do servidor foi interrompida.", AShownPath);
    if (listing.UnreadLines > 0) APlan.Notices.push_back({pnUnreadListingLines, AShownPath, listing.UnreadLines});
    // The files a listing cut short did not show are taken as missing and sent again.
    if (listing.Truncated)
        APlan.Notices.push_back({pnListingTruncated, AShownPath, static_cast<int>(listing.Entries.size())});
    return listing;
}

TPublisher::TFolderListing TPublisher::ListPlanFolder(const std::string& ARemotePath, const std::string& AShownPath,
                                                      TPublishPlan& APlan) {
    TRemoteListing listed = ListFolder(ARemotePath, AShownPath, APlan);
    std::vector<TRemoteEntry>& items = listed.Entries;
    const TPublishOptions& options = APlan.Options;
    // Bounds the work of a plan: one limit for a single folder and another, below, for the sum
    // over the folders listed in this job. Both end the plan before anything is changed.
    if (items.size() > static_cast<std::size_t>(options.MaxFolderEntries))
        throw EPublishError("A pasta " + Quoted(AShownPath) + " do servidor tem mais de " +
                                Thousands(options.MaxFolderEntries) + " itens; nada foi enviado nem apagado.",
                            AShownPath);
    FListedEntries += static_cast<std::int64_t>(items.size());
    if (FListedEntries > options.MaxJobEntries)
        throw EPublishError("As pastas do servidor têm mais de " + Thousands(options.MaxJobEntries) +
                                " itens ao todo; nada foi enviado nem apagado.",
                            AShownPath);
    TFolderListing listing;
    listing.Unique = listed.FolderUnique;
    listing.ParentUnique = listed.ParentUnique;
    for (TRemoteEntry& item : items) {
        if (PublishListedNameUsable(item.Name)) {
            listing.Items.push_back(std::move(item));
        } else {
            APlan.Notices.push_back({pnListedNameRefused, AShownPath, 0, item.Name});
            // The folder holds an item the plan cannot name. AddRemoteOnly then keeps the folder,
            // since it would not be empty when its removal came.
            listing.Withheld = true;
        }
    }
    return listing;
}

// Lists a folder the job keeps and notes its id, and that of its parent, as kept. A folder deeper
// down that turns out to be one of them under another name is then recognized.
std::vector<TRemoteEntry> TPublisher::ListKeptFolder(const std::string& ARemotePath, const std::string& AShownPath,
                                                     TPublishPlan& APlan) {
    TFolderListing listing = ListPlanFolder(ARemotePath, AShownPath, APlan);
    KeepFolder(listing.Unique, ARemotePath);
    // At the server's root its parent is itself.
    if (listing.ParentUnique != listing.Unique) KeepFolder(listing.ParentUnique, ServerParent(ARemotePath));
    return std::move(listing.Items);
}

// Notes that the job sends into this server folder. The same id under another path means that two
// local folders would end up in one, mixing their files, so the plan ends. Noting the same path
// again is harmless, as happens when the parent's listing and the folder's own give one id.
// Without an id the check is left out.
void TPublisher::KeepFolder(const std::string& AUnique, const std::string& ARemotePath) {
    if (AUnique.empty()) return;
    const auto [known, added] = FKeptFolders.emplace(AUnique, ARemotePath);
    if (!added && known->second != ARemotePath)
        throw EPublishError("No servidor, " + Quoted(ARemotePath) + " é a mesma pasta que " +
                                Quoted(known->second.empty() ? "." : known->second) +
                                "; a pasta local não pode ir para lá.",
                            ARemotePath);
}

std::optional<std::string> TPublisher::KnownFolder(const std::string& AUnique, const std::string& ARemotePath) const {
    if (AUnique.empty()) return std::nullopt;
    // Looks through the kept and the removed folders alike. A hit under the same path is the
    // folder itself and no alias.
    for (const std::map<std::string, std::string>* folders : {&FKeptFolders, &FRemovedFolders}) {
        const auto found = folders->find(AUnique);
        if (found != folders->end() && found->second != ARemotePath) return found->second;
    }
    return std::nullopt;
}

// Compares one local folder with its listing and goes down into the subfolders. No ARemote means
// the folder is new on the server, so nothing is asked or removed; an empty list means it exists
// without contents.
void TPublisher::WalkFolder(TPublishPlan& APlan, const std::string& ALocalDir, const std::string& ARelative,
                            const std::optional<std::vector<TRemoteEntry>>& ARemote,
                            std::vector<TPublishEntry>& ARemovals) {
    std::vector<fs::path> children;
    std::error_code error;
    fs::directory_iterator walk(ALocalDir, error);
    for (; !error && walk != fs::directory_iterator(); walk.increment(error)) children.push_back(walk->path());
    // One test after the loop covers both a folder that could not be opened and an error halfway.
    // A partial list must not be used: files it lacks would be deleted as no longer local.
    if (error)
        throw EPublishError("Não foi possível ler a pasta local " + Quoted(ALocalDir) + ": " + error.message() + ".",
                            ALocalDir);
    // A directory is read in no fixed order; sorting makes the plan the same from one run to the
    // next.
    std::sort(children.begin(), children.end());

    // Points into the caller's list, which lives until this call returns.
    std::map<std::string, const TRemoteEntry*> remote;
    if (ARemote)
        for (const TRemoteEntry& item : *ARemote) remote[item.Name] = &item;
    auto remoteItem = [&](const std::string& AName) -> std::optional<TRemoteEntry> {
        const auto found = remote.find(AName);
        return found == remote.end() ? std::nullopt : std::optional<TRemoteEntry>(*found->second);
    };
    std::map<std::string, bool> seen;  // local names, and whether a file of that name is sent
    TPublishEntry folderEntry;
    folderEntry.Path = ARelative;
    const std::string remoteFolder = APlan.RemotePath(folderEntry);
    const bool checkTimes = ARemote && FSession.AsksFileTime();

    for (const fs::path& child : children) {
        const std::string name = child.filename().string();
        const std::string relative = Join(ARelative, name);
        if (name.find_first_of("\r\n") != std::string::npos)
            throw EPublishError(
                "O nome " + Quoted(child.string()) + " contém uma quebra de linha e não pode ser enviado.",
                child.string());
        // Noted before any of the checks below skips the name. An excluded file, a link or a
        // special file still exists locally, so what the server has under that name is not taken
        // as remote only.
        seen[name] = false;
        const fs::file_status status = fs::symlink_status(child, error);
        if (error)
            throw EPublishError("Não foi possível ler " + Quoted(child.string()) + ": " + error.message() + ".",
                                child.string());
        const bool folder = fs::is_directory(status);
        if (const TPathPattern* excluded = FExclusions.Which(relative, folder)) {
            APlan.LeftOut.push_back({relative, folder, false, false, *excluded});
            continue;
        }
        if (fs::is_symlink(status)) {
            APlan.Notices.push_back({pnLinkNotFollowed, relative, 0});
            continue;
        }
        if (!folder && !fs::is_regular_file(status)) {
            APlan.Notices.push_back({pnSpecialSkipped, relative, 0});
            continue;
        }
        if (folder && Depth(relative) > APlan.Options.MaxDepth)
            throw EPublishError("A pasta local " + Quoted(child.string()) + " fica mais de " +
                                    std::to_string(APlan.Options.MaxDepth) +
                                    " níveis abaixo da pasta publicada; nada foi enviado nem apagado.",
                                child.string());
        TPublishLocalItem local{folder, 0, 0};
        if (!folder) {
            // The forms with an error code are used so that a file that vanishes or is closed to
            // reading ends the plan with its path in the message.
            const std::uintmax_t size = fs::file_size(child, error);
            if (error)
                throw EPublishError("Não foi possível ler " + Quoted(child.string()) + ": " + error.message() + ".",
                                    child.string());
            local.Size = static_cast<std::int64_t>(size);
            local.ModifiedMs = ModifiedMs(child);
        }
        const std::optional<TRemoteEntry> there = remoteItem(name);
        std::optional<std::int64_t> modTime;
        // A listing that shows minutes only: the record of an earlier job, where the listing
        // still bears it out, spares the question.
        bool recorded = false;
        const bool timeNeeded = there && checkTimes && PublishNeedsModTime(local, *there);
        if (timeNeeded) {
            const auto known = FRecords.find(Join(remoteFolder, name));
            // The record spares the question just while listing and local file both still match
            // it; one of the two having changed is enough to ask the server.
            recorded = known != FRecords.end() && PublishRecordAgrees(known->second, local, *there);
            if (!recorded) modTime = FileTimeOf(Join(remoteFolder, name));
        }
        TPublishDecision decision =
            recorded ? TPublishDecision{paSkip, prSame} : PublishDecision(local, there, modTime);
        // The content is compared only for a file that would be skipped, since one that is sent
        // anyway needs no digest. Without an answer from SameContent the decision by size and time
        // stands.
        if (APlan.Options.Checksum && decision.Action == paSkip) {
            if (const std::optional<bool> same =
                    SameContent(APlan, Join(remoteFolder, name), relative, child.string(), local.Size))
                decision = *same ? TPublishDecision{paSkip, prSameContent} : TPublishDecision{paSend, prContentDiffers};
        }
        // Comes after the comparison of contents, so a file that differs there is not recorded as
        // up to date. Files whose time was not in question need no record.
        if (timeNeeded && decision.Action == paSkip) {
            TPublishRecord found = PublishRecordOf(local, *there);
            found.Path = Join(remoteFolder, name);
            FFoundSame.push_back(std::move(found));
        }
        if (decision.Action == paConflict)
            throw EPublishError(folder ? "No servidor, " + Quoted(Join(remoteFolder, name)) +
                                             " não é uma pasta, mas localmente é uma pasta."
                                       : "No servidor, " + Quoted(Join(remoteFolder, name)) +
                                             " não é um arquivo, mas localmente é um arquivo.",
                                relative);
        if (decision.Reason == prSameSizeOnly) APlan.Notices.push_back({pnSizeOnly, relative, 0});
        TPublishEntry entry;
        entry.Path = relative;
        entry.LocalPath = child.string();
        entry.Folder = folder;
        entry.Action = decision.Action;
        entry.Reason = decision.Reason;
        entry.Size = local.Size;
        entry.ModifiedMs = local.ModifiedMs;
        entry.RemoteExists = there.has_value();
        // A folder's entry goes in before the walk of its contents, which gives MakeFolders
        // parents before children.
        APlan.Entries.push_back(entry);
        // Tells the loop over the server's items that an upload will use this file's temporary
        // name.
        seen[name] = decision.Action == paSend;
        if (!folder) continue;
        if (decision.Action == paKeepFolder) {
            const std::string remotePath = Join(remoteFolder, name);
            KeepFolder(there->Unique, remotePath);
            WalkFolder(APlan, child.string(), relative, ListKeptFolder(remotePath, relative, APlan), ARemovals);
        } else {
            WalkFolder(APlan, child.string(), relative, std::nullopt, ARemovals);
        }
    }

    if (!ARemote) return;
    for (const TRemoteEntry& item : *ARemote) {
        if (seen.count(item.Name)) continue;
        const std::string relative = Join(ARelative, item.Name);
        // An ordinary name gives an empty target; a temporary one gives the name of the file it
        // belongs to.
        const std::string target = PublishTempTarget(item.Name);
        if (!target.empty() && item.Kind == rkFile) {
            // A send of its file under the temporary name replaces it (or goes on from it); a
            // part of the older form is no name a send uses, and goes.
            const auto sent = seen.find(target);
            // The part stays when its file is sent in this job under that very name. In the other
            // cases nobody will take it up.
            if (APlan.Options.TempNames && sent != seen.end() && sent->second && PublishTempName(target) == item.Name)
                continue;
            TPublishEntry leftover;
            leftover.Path = relative;
            // Added whether or not deletions are asked for: it is a remainder of an upload, not a
            // file of the user's.
            leftover.Action = paRemoveLeftover;
            leftover.Reason = prLeftover;
            leftover.Size = item.Size.value_or(0);
            ARemovals.push_back(leftover);
            continue;
        }
        if (APlan.Options.Delete) AddRemoteOnly(APlan, relative, item, ARemovals);
    }
}

// Tells whether a pattern spares an item of the server, and notes which one. The exclusions are
// asked before the protections, so an item that both match is reported as excluded.
bool TPublisher::LeftAlone(TPublishPlan& APlan, const std::string& ARelative, bool AFolder) {
    for (const bool protection : {false, true}) {
        const TPathPatterns& patterns = protection ? FProtections : FExclusions;
        if (const TPathPattern* pattern = patterns.Which(ARelative, AFolder)) {
            APlan.LeftOut.push_back({ARelative, AFolder, true, protection, *pattern});
            return true;
        }
    }
    return false;
}

std::optional<bool> TPublisher::SameContent(TPublishPlan& APlan, const std::string& ARemotePath,
                                           const std::string& ARelative, const std::string& ALocalPath,
                                           std::int64_t ASize) {
    // The ways to hash are asked for once in a job and kept, so a server that offers none leads to
    // one notice and not to one for each file.
    if (!FFileHashes) {
        FFileHashes = FSession.FileHashes();
        if (FFileHashes->empty()) APlan.Notices.push_back({pnChecksumNotOffered, std::string(), 0});
    }
    // The ways the server offers are tried from the best until one gives a digest.
    for (std::size_t way = 0; way < FFileHashes->size(); ++way) {
        const std::optional<std::string> remote = FSession.FileHash(ARemotePath, way);
        // This way gave no digest for the file; the next one may. The same holds below when no
        // local digest can be made for it.
        if (!remote) continue;
        std::string local;
        try {
            TFileStream file(ALocalPath, fmOpenRead);
            local = LocalDigest(FSession, file, (*FFileHashes)[way], ASize);
        } catch (const std::exception& error) {
            // A local file that cannot be read ends the plan, unlike a server without an answer,
            // which just leaves the question open.
            throw EPublishError("Não foi possível ler " + Quoted(ALocalPath) + ": " + error.what(), ALocalPath);
        }
        if (local.empty()) continue;
        return *remote == local;
    }
    if (!FFileHashes->empty()) APlan.Notices.push_back({pnChecksumNotGiven, ARelative, 0});
    return std::nullopt;
}

// Enters an item that only the server has for removal, a folder with all it holds. It returns
// false when something stays, and each folder above then stays as well, because it would not be
// empty.
bool TPublisher::AddRemoteOnly(TPublishPlan& APlan, const std::string& ARelative, const TRemoteEntry& AItem,
                               std::vector<TPublishEntry>& ARemovals) {
    // Neither removed nor listed into: a protected folder is kept with all it holds.
    if (LeftAlone(APlan, ARelative, AItem.Kind == rkFolder)) return false;
    TPublishEntry entry;
    entry.Path = ARelative;
    const std::string path = APlan.RemotePath(entry);
    if (AItem.Kind != rkFile && AItem.Kind != rkFolder) {
        // A server may follow a link for DELE or RMD: the link stays, and what it leads to.
        APlan.Notices.push_back({pnRemoteOtherKept, ARelative, 0});
        return false;
    }
    if (AItem.Kind == rkFolder) {
        // Asked once by the id in the parent's listing, before the folder is gone into, and again
        // below by the id its own listing gives, as a server may tell just one of them.
        std::optional<std::string> other = KnownFolder(AItem.Unique, path);
        if (!other) {
            if (Depth(ARelative) > APlan.Options.MaxDepth)
                throw EPublishError("No servidor, a pasta " + Quoted(path) + " fica mais de " +
                                        std::to_string(APlan.Options.MaxDepth) +
                                        " níveis abaixo da pasta publicada; nada foi enviado nem apagado.",
                                    ARelative);
            TFolderListing listing = ListPlanFolder(path, ARelative, APlan);
            other = KnownFolder(listing.Unique, path);
            if (!other) {
                // Noted before the contents are visited: a link inside that leads back to this
                // folder is then recognized as an alias, which keeps the recursion from going
                // round for ever.
                for (const std::string& unique : {AItem.Unique, listing.Unique})
                    if (!unique.empty()) FRemovedFolders.emplace(unique, path);
                bool whole = !listing.Withheld;
                // The call stands left of the && so that it runs for each item. The other way
                // round, the first item that stays would end the visit and the rest would be
                // missing from the plan.
                for (const TRemoteEntry& item : listing.Items)
                    whole = AddRemoteOnly(APlan, Join(ARelative, item.Name), item, ARemovals) && whole;
                // The folder stays, but the removals already entered for items inside it remain in
                // the plan.
                if (!whole) return false;
            }
        }
        if (other) {
            APlan.Notices.push_back({pnFolderAlias, path, 0, *other});
            return false;
        }
    }
    entry.Folder = AItem.Kind == rkFolder;
    entry.Action = paDelete;
    entry.Reason = prNotLocal;
    entry.Size = AItem.Size.value_or(0);
    entry.RemoteExists = true;
    // Comes after the calls for the contents, which puts a folder behind what it holds.
    // AppendRemovals relies on this order.
    ARemovals.push_back(entry);
    return true;
}

// --- carrying it out ---

void TPublisher::MakeFolders(const TPublishPlan& APlan) {
    // Goes in the order of the plan, where parents stand before their children. A folder that
    // cannot be made ends the job, as its files would have nowhere to go; a leftover that cannot
    // be removed just gives a notice.
    for (const TPublishEntry& entry : APlan.Entries) {
        if (entry.Action == paRemoveLeftover) RemoveQuietly(APlan.RemotePath(entry));
        if (entry.Action != paMakeFolder) continue;
        const std::string path = APlan.RemotePath(entry);
        try {
            FSession.MakeFolder(path);
        } catch (const std::exception& error) {
            throw EPublishError("Não foi possível criar a pasta " + Quoted(path) + " no servidor: " + error.what(),
                                path);
        }
    }
}

// Makes one attempt at a file: upload, check, mode, then the rename or, with renames at the end, a
// note of where the part waits. Errors after the upload are turned into a failed result and not
// thrown, so the caller can go on with other files.
TPublishEntryResult TPublisher::SendEntry(const TPublishPlan& APlan, std::size_t AIndex) {
    const TPublishEntry& entry = APlan.Entries.at(AIndex);
    TPublishEntryResult result;
    result.Index = AIndex;
    result.Path = entry.Path;
    const std::string remote = APlan.RemotePath(entry);
    const std::string target = APlan.Options.TempNames ? PartPath(APlan, entry) : remote;
    const bool atEnd = APlan.Options.TempNames && APlan.Options.RenameAtEnd;
    // Cleared for each file; CompleteRename sets it when the part has become the only whole copy
    // on the server.
    FKeepPart = false;
    const TUploadResult upload = FUploader.SendFileAs(entry.LocalPath, target);
    result.Outcome = upload.Outcome;
    result.Error = upload.Error;
    result.ErrorText = upload.ErrorText;
    result.Verification = upload.Verification;
    result.HashName = upload.HashName;
    result.HashUnavailable = upload.HashUnavailable;
    try {
        if (upload.Outcome == uoSent) {
            // The server gives no size: its folder's listing does. Verification off checks
            // nothing.
            if (upload.Verification == uvUnknown) {
                CheckWhole(target, entry);
                result.Verification = uvVerified;
            }
            // Set while the file still has its temporary name, if one is used, so that it already
            // has its mode when it appears under the final one.
            SetRemoteMode(target, entry, APlan);
            if (atEnd) {
                // Its time goes with its rename, in the burst at the end.
                result.Part = target;
                // A part named in a sent result is what makes the caller put the file on the
                // waiting list for the renames.
                return result;
            }
            if (APlan.Options.TempNames)
                RenameWithTime(target, remote, entry);
            else
                SetRemoteTime(remote, entry);
            return result;
        }
    } catch (...) {
        // The bytes arrived, but the check, the mode or the rename did not succeed: the file
        // counts as failed and its part is dealt with below.
        result.Outcome = uoFailed;
        result.Error = std::current_exception();
        result.ErrorText = ErrorText(result.Error);
    }
    if (APlan.Options.TempNames) LeavePart(result, target);
    return result;
}

void TPublisher::LeavePart(TPublishEntryResult& AResult, const std::string& APart) {
    // The temporary file goes, where the server allows. A connection that was lost leaves
    // it for the next run, which sends over it or goes on from it.
    if (AResult.Outcome != uoStopped && !FKeepPart && FSession.IsOpen())
        RemoveQuietly(APart);
    else if (!FKeepPart)
        AResult.PartLeft = APart;
}

// Renames a group of parts and gives one result for each index, in the same order. A failure
// belongs to its own file and does not keep the others from being completed.
std::vector<TPublishEntryResult> TPublisher::RenameParts(const TPublishPlan& APlan,
                                                         const std::vector<std::size_t>& AIndexes) {
    std::vector<TRenameStep> steps;
    for (const std::size_t index : AIndexes) {
        const TPublishEntry& entry = APlan.Entries.at(index);
        std::optional<std::int64_t> time;
        // The time is read only where the session can set it; a step without one is a plain
        // rename.
        if (FSession.SetsFileTime()) time = LocalTimeOf(entry);
        steps.push_back({PartPath(APlan, entry), APlan.RemotePath(entry), entry.RemoteExists, time});
    }
    // Each part's time is given to it just before its rename, in the same burst.
    std::vector<TRenameDone> outcomes;
    try {
        outcomes = FSession.RenameMany(steps);
    } catch (const std::exception&) {
        // The session cannot go on: every rename fails with its reason.
        outcomes.assign(steps.size(), TRenameDone{roFailed, std::current_exception(), false});
    }
    std::vector<TPublishEntryResult> results;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        TPublishEntryResult result;
        result.Index = AIndexes[i];
        result.Path = APlan.Entries[AIndexes[i]].Path;
        FKeepPart = false;
        try {
            // Fewer answers than steps mean that the session ended midway. The files without an
            // answer fail here, each on its own.
            if (i >= outcomes.size()) throw Exception("The server did not answer the rename.");
            // its upload time, later than the local one, keeps it from being sent again
            if (outcomes[i].TimeRefused) Notice({pnModTimeNotSet, result.Path, 0});
            CompleteRename(steps[i].From, steps[i].To, outcomes[i]);
        } catch (...) {
            result.Outcome = uoFailed;
            result.Error = std::current_exception();
            result.ErrorText = ErrorText(result.Error);
            LeavePart(result, steps[i].From);
        }
        results.push_back(std::move(result));
    }
    return results;
}

// The files were counted as sent when their upload ended, so a failed rename takes one back: with
// 5 sent and 2 failures, 3 remain. Each file leaves the waiting list whatever its outcome, or
// RunJob would report it a second time.
void TPublisher::ApplyRenames(const std::vector<TPublishEntryResult>& ARenamed, TPublishResult& AResult) {
    for (const TPublishEntryResult& renamed : ARenamed) {
        std::erase(FWaiting, renamed.Index);
        if (renamed.Outcome == uoSent) continue;
        --AResult.Sent;
        AResult.Failed.push_back(renamed);
        if (!renamed.PartLeft.empty()) AResult.PartsLeft.push_back(renamed.PartLeft);
    }
}

// Deals with the parts of a job that came to no renames. Those the uploader can keep for the next
// run are counted; the others are removed if the session still allows it, and otherwise named in
// the result.
void TPublisher::SettleParts(const TPublishPlan& APlan, TPublishResult& AResult) {
    for (const std::size_t index : FWaiting) {
        const TPublishEntry& entry = APlan.Entries[index];
        const std::string part = PartPath(APlan, entry);
        if (FUploader.KeepUpload(entry.LocalPath, part)) {
            ++AResult.PartsKept;
        } else if (AResult.Outcome != uoStopped && FSession.IsOpen()) {
            RemoveQuietly(part);
        } else {
            AResult.PartsLeft.push_back(part);
        }
    }
    FWaiting.clear();
}

// Repeats SendEntry by way of the uploader's rules for retries. The lambda writes each attempt
// into done, so the details of the last one are at hand afterwards.
TPublishEntryResult TPublisher::SendEntryRetrying(const TPublishPlan& APlan, std::size_t AIndex) {
    const TPublishEntry& entry = APlan.Entries.at(AIndex);
    TPublishEntryResult done;
    const TUploadResult last = FUploader.SendRetrying(NameOf(entry.Path), [&] {
        done = SendEntry(APlan, AIndex);
        return UploadResultOf(entry, done);
    });
    // A wait before a retry ended by an abort, or a session that could not come back.
    done.Outcome = last.Outcome;
    done.Error = last.Error;
    done.ErrorText = last.ErrorText;
    done.SessionLost = last.SessionLost;
    // A file that arrived has nothing left behind to report.
    if (done.Outcome == uoSent) done.PartLeft.clear();
    return done;
}

void TPublisher::CheckWhole(const std::string& ARemotePath, const TPublishEntry& AEntry) {
    // The server does not tell the size by SIZE (or it was not asked): its listing does.
    std::error_code error;
    const std::uintmax_t local = fs::file_size(AEntry.LocalPath, error);
    const std::string name = NameOf(ARemotePath);
    const std::string folder = ParentOf(ARemotePath);
    // Takes up the notices of this listing, which belong to the check and not to the plan being
    // run.
    TPublishPlan scratch;
    for (const TRemoteEntry& item : ListFolder(folder, folder.empty() ? "." : folder, scratch).Entries) {
        if (item.Name != name) continue;
        // Only an exact listed size equal to the local one confirms the file. A name that is
        // missing, a rounded size or a local file that cannot be read leads to the error below.
        if (!error && item.Size && item.SizeExact && *item.Size == static_cast<std::int64_t>(local)) return;
        break;
    }
    throw EPublishError("O servidor não confirma que " + Quoted(AEntry.Path) + " chegou inteiro.", AEntry.Path);
}

void TPublisher::RenameWithTime(const std::string& AFrom, const std::string& ATo, const TPublishEntry& AEntry) {
    TRenameStep step{AFrom, ATo, AEntry.RemoteExists, std::nullopt};
    if (FSession.SetsFileTime()) step.ModifiedMs = LocalTimeOf(AEntry);
    TRenameDone done;
    try {
        // With no outcome in the answer, at() throws, and the rename is treated as failed instead
        // of being read past the end.
        done = FSession.RenameMany({step}).at(0);
    } catch (const std::exception&) {
        done.Outcome = roFailed;
        done.Error = std::current_exception();
    }
    // its upload time, later than the local one, keeps it from being sent again
    if (done.TimeRefused) Notice({pnModTimeNotSet, AEntry.Path, 0});
    CompleteRename(AFrom, ATo, done);
}

// Finishes a rename by its first outcome: done, failed, or refused because the target exists. In
// the last case the old file is deleted and the rename tried again, so for a moment the server has
// no file of that name.
void TPublisher::CompleteRename(const std::string& AFrom, const std::string& ATo, const TRenameDone& ADone) {
    try {
        // Thrown again inside the try, so that the error gets the same message with both names as
        // a failed deletion.
        if (ADone.Outcome == roFailed) std::rethrow_exception(ADone.Error);
        if (ADone.Outcome == roRenamed) return;
        // Some servers do not rename over an existing file: it goes first.
        FSession.Delete(ATo);
    } catch (const std::exception& error) {
        throw EPublishError(
            "Não foi possível renomear " + Quoted(AFrom) + " para " + Quoted(ATo) + " no servidor: " + error.what(),
            ATo);
    }
    try {
        FSession.Rename(AFrom, ATo);
    } catch (const std::exception& error) {
        // The old file is gone: the new one, whole, stays under its temporary name.
        FKeepPart = true;
        throw EPublishError("O servidor apagou " + Quoted(ATo) + ", mas não renomeou " + Quoted(AFrom) +
                                " para esse nome: " + error.what() + "\nO arquivo enviado ficou no servidor como " +
                                Quoted(AFrom) + ".",
                            ATo);
    }
}

std::int64_t TPublisher::LocalTimeOf(const TPublishEntry& AEntry) {
    // Read anew and not taken from the plan, since the file may have been saved in between. The
    // plan's time serves when the file can no longer be read.
    const std::int64_t modified = ModifiedMs(AEntry.LocalPath);
    return modified > 0 ? modified : AEntry.ModifiedMs;
}

// A server that answers with a refusal costs just a notice. Other errors, such as a lost
// connection, pass through to SendEntry and make the file fail.
void TPublisher::SetRemoteTime(const std::string& ARemotePath, const TPublishEntry& AEntry) {
    if (!FSession.SetsFileTime()) return;
    try {
        FSession.SetFileTime(ARemotePath, LocalTimeOf(AEntry));
    } catch (const EIdProtocolReplyError&) {
        // its upload time, later than the local one, keeps it from being sent again
        Notice({pnModTimeNotSet, AEntry.Path, 0});
    }
}

void TPublisher::SetRemoteMode(const std::string& ARemotePath, const TPublishEntry& AEntry,
                               const TPublishPlan& APlan) {
    const std::optional<int> mode = PublishModeOf(APlan.Options.Modes, AEntry.Path);
    // Once the server is known not to offer modes, no further file asks.
    if (!mode || FModesRefused) return;
    if (!FSession.SetsMode()) {
        FModesRefused = true;
        Notice({pnModeNotOffered, AEntry.Path, *mode});
        return;
    }
    try {
        FSession.SetMode(ARemotePath, *mode);
    } catch (const EIdProtocolReplyError& error) {
        // 500, 502, 504: the server does not know the command, for any file.
        const int code = error.ReplyCode();
        // Other codes, such as 550 for one file, leave the flag unset: the next file is tried
        // again, though Notice tells just the first refusal.
        FModesRefused = code == 500 || code == 502 || code == 504;
        Notice({FModesRefused ? pnModeNotOffered : pnModeRefused, AEntry.Path, *mode,
                OneLine(std::to_string(code) + " " + error.what())});
    }
}

// For temporary files alone: one that stays does no harm to the published files, so a failed
// removal gives a notice and the job goes on.
void TPublisher::RemoveQuietly(const std::string& ARemotePath) {
    try {
        FSession.Delete(ARemotePath);
    } catch (const std::exception&) {
        Notice({pnTempPartKept, ARemotePath, 0});
    }
}

// Carries out the deletions in the plan's order, files before folders, and returns how many were
// done. An abort is heeded between two items; the first error ends the job, as a folder that is
// not empty would fail anyway.
int TPublisher::Finish(const TPublishPlan& APlan) {
    int removed = 0;
    for (const TPublishEntry& entry : APlan.Entries) {
        if (entry.Action != paDelete) continue;
        if (FAbortRequested) break;
        const std::string path = APlan.RemotePath(entry);
        try {
            if (entry.Folder)
                FSession.RemoveFolder(path);
            else
                FSession.Delete(path);
        } catch (const std::exception& error) {
            throw EPublishError("Não foi possível apagar " + Quoted(path) + " do servidor: " + error.what(),
                                entry.Path);
        }
        ++removed;
    }
    return removed;
}

namespace {

// Puts an ending into the result in one place, so that outcome, path, error and text agree. An
// abort or a stop has no error, and its text stays empty.
void Fail(TPublishResult& AResult, TUploadOutcome AOutcome, std::optional<std::string> APath,
          std::exception_ptr AError) {
    AResult.Outcome = AOutcome;
    AResult.FailedPath = std::move(APath);
    AResult.Error = AError;
    AResult.ErrorText = AError ? ErrorText(AError) : std::string();
}

}  // namespace

// What both ways of running a plan share: the job's events, the folders first, the files
// through ASendFiles, the removals after them, and every failure turned into the result.
TPublishResult TPublisher::RunJob(const TPublishPlan& APlan, const std::function<void(TPublishResult&)>& ASendFiles) {
    TPublishResult result;
    // Cleared for each run, because a server may have been refused modes in an earlier job and
    // offer them now.
    FModesRefused = false;
    FModeRefusalTold = false;
    result.FilesToSend = APlan.FilesToSend();
    result.UpToDate = APlan.UpToDate();
    FWaiting.clear();
    FRenamed = false;
    bool deleting = false;
    for (const TPublishNotice& notice : APlan.Notices) Notice(notice);
    if (OnJobStarted) OnJobStarted(this, result.FilesToSend, APlan.BytesToSend());
    try {
        // BeginPlan clears this flag and RunJob does not, so an abort asked for between plan and
        // run still counts, and no folder is made.
        if (FAbortRequested) {
            Fail(result, uoAborted, std::nullopt, nullptr);
        } else {
            MakeFolders(APlan);
            FSentEntries.clear();
            // The job's files follow one another; a single upload afterwards goes as ever.
            const std::unique_ptr<TRemoteSession, void (*)(TRemoteSession*)> following(
                &FSession, [](TRemoteSession* ASession) { ASession->SetTransfersFollow(false); });
            // The guard above takes this back on each way out of the block, exceptions included.
            // Its deleter does not delete the session, it just resets the setting.
            FSession.SetTransfersFollow(true);
            try {
                ASendFiles(result);
            } catch (...) {
                // Without new listings, but still needed: records of files that may have been sent
                // already must be forgotten, or a later run could trust them.
                KeepRecords(APlan, false);
                throw;
            }
            KeepRecords(APlan, !FAbortRequested && !FUploader.Stopped());
            // Turned into a failure before the deletions are reached: a job in which a file failed
            // deletes nothing from the server.
            if (result.Complete() && !result.Failed.empty()) result.Outcome = uoFailed;
            if (result.Complete()) {
                // Set before the first deletion, because from then on the result can no longer say
                // that the server's files are unchanged, even if Finish throws.
                deleting = true;
                result.Removed = Finish(APlan);
            }
            // Finish stops quietly at an abort, which is made known here.
            if (result.Complete() && FAbortRequested) Fail(result, uoAborted, std::nullopt, nullptr);
        }
    } catch (const EPublishError& error) {
        Fail(result, uoFailed, error.Path(), std::current_exception());
    } catch (...) {
        Fail(result, uoFailed, std::nullopt, std::current_exception());
    }
    if (APlan.Options.TempNames && APlan.Options.RenameAtEnd) {
        result.Unchanged = !FRenamed && !deleting;
        // Empties the waiting list, so the loop below finds something only where renames had begun
        // and some were not reported back.
        if (!FRenamed) SettleParts(APlan, result);
        // Renames that no session was left to make: their files stay under their temporary names.
        for (const std::size_t index : FWaiting) {
            TPublishEntryResult failed;
            failed.Index = index;
            failed.Path = APlan.Entries[index].Path;
            failed.Outcome = uoFailed;
            failed.PartLeft = PartPath(APlan, APlan.Entries[index]);
            failed.ErrorText = "A conexão com o servidor caiu antes que " + Quoted(failed.PartLeft) +
                               " fosse renomeado para o nome do arquivo.";
            failed.Error = std::make_exception_ptr(EPublishError(failed.ErrorText, failed.Path));
            // These files were counted as sent after their upload; without their final name they
            // move over to the failed ones.
            --result.Sent;
            result.Failed.push_back(failed);
            result.PartsLeft.push_back(failed.PartLeft);
            if (result.Complete()) result.Outcome = uoFailed;
        }
        FWaiting.clear();
    }
    if (OnJobDone) OnJobDone(this, result);
    return result;
}

// Sends the files one after another over the publisher's own session. A failed file does not end
// the loop; an abort or a stop does, by way of the result's outcome.
TPublishResult TPublisher::Run(const TPublishPlan& APlan) {
    return RunJob(APlan, [&](TPublishResult& AResult) {
        int index = 0;
        for (std::size_t i = 0; i < APlan.Entries.size() && AResult.Complete(); ++i) {
            const TPublishEntry& entry = APlan.Entries[i];
            if (entry.Action != paSend) continue;
            if (FAbortRequested || FUploader.Stopped()) {
                // between two files: none of them failed
                Fail(AResult, FUploader.Stopped() ? uoStopped : uoAborted, std::nullopt, nullptr);
                break;
            }
            // A session lost with an earlier file (or ended by the server meanwhile) is opened again.
            if (!FUploader.EnsureSession()) {
                Fail(AResult, uoFailed, std::nullopt,
                     std::make_exception_ptr(EPublishError("Não há conexão com o servidor.", std::string())));
                break;
            }
            if (OnEntryStarted) OnEntryStarted(this, ++index, AResult.FilesToSend, entry.Path);
            const TPublishEntryResult done = SendEntryRetrying(APlan, i);
            // KeepRecords lists these files again after the job, to record the times the server
            // now shows.
            if (done.Outcome == uoSent) FSentEntries.push_back(i);
            if (OnEntryDone) OnEntryDone(this, done);
            if (!done.PartLeft.empty()) AResult.PartsLeft.push_back(done.PartLeft);
            if (done.Outcome == uoSent) {
                ++AResult.Sent;
                if (!done.Part.empty()) FWaiting.push_back(done.Index);
            } else if (done.Outcome == uoFailed) {
                // Noted with the failed files while the outcome stays complete, so the loop goes
                // on. RunJob turns it into a failed job at the end.
                AResult.Failed.push_back(done);
            } else {
                Fail(AResult, done.Outcome, done.Path, done.Error);
            }
        }
        // Every file is on the server: the renames at the end.
        if (FWaiting.empty() || !AResult.Complete() || !AResult.Failed.empty() || FAbortRequested ||
            FUploader.Stopped())
            return;
        if (!FUploader.EnsureSession()) {
            Fail(AResult, uoFailed, std::nullopt,
                 std::make_exception_ptr(EPublishError("Não há conexão com o servidor.", std::string())));
            return;
        }
        // Set before the first rename: from here on RunJob may not treat the parts as untouched
        // uploads that can be settled as a whole.
        FRenamed = true;
        if (OnRenaming) OnRenaming(this, static_cast<int>(FWaiting.size()));
        ApplyRenames(RenameParts(APlan, FWaiting), AResult);
    });
}

// Sends the files over the sessions of a pool. Worker code runs on the pool's threads; the
// counters, FWaiting and the events are handled by way of RunOnCaller, which is why they have no
// lock of their own here.
TPublishResult TPublisher::Run(const TPublishPlan& APlan, TUploadPool& APool) {
    // The further sessions' publishers, each made by its session's thread at its first file.
    struct TSessionPublishers {
        std::mutex Lock;
        std::map<const TUploader*, std::unique_ptr<TPublisher>> Publishers;
    } sessions;
    auto publisherOf = [&](TUploader& AUploader) -> TPublisher& {
        // The first session uses this object, which needs no entry in the map and so no lock.
        if (&AUploader == &FUploader) return *this;
        const std::lock_guard<std::mutex> guard(sessions.Lock);
        // The lock guards the map alone. The publisher it leads to is then used by the thread of
        // its own session, and another thread's new entry does not move it.
        std::unique_ptr<TPublisher>& publisher = sessions.Publishers[&AUploader];
        if (!publisher) {
            publisher = std::make_unique<TPublisher>(AUploader);
            publisher->OnNotice = [this, &APool](TPublisher*, const TPublishNotice& ANotice) {
                APool.RunOnCaller([this, ANotice] { Notice(ANotice); });
            };
        }
        return *publisher;
    };
    int started = 0;
    return RunJob(APlan, [&](TPublishResult& AResult) {
        for (std::size_t i = 0; i < APlan.Entries.size(); ++i) {
            const TPublishEntry& entry = APlan.Entries[i];
            if (entry.Action != paSend) continue;
            APool.Add(TPoolItem{entry.LocalPath, [&, i](TUploader& AUploader, const TPoolItem&) {
                                    const TPublishEntry& sent = APlan.Entries[i];
                                    APool.RunOnCaller([&, i] {
                                        if (OnEntryStarted)
                                            OnEntryStarted(this, ++started, AResult.FilesToSend, APlan.Entries[i].Path);
                                    });
                                    const TPublishEntryResult done = publisherOf(AUploader).SendEntryRetrying(APlan, i);
                                    // A further session that is lost hands the file to another one.
                                    const bool handedOn = done.SessionLost && &AUploader != &FUploader;
                                    if (!handedOn)
                                        APool.RunOnCaller([&, finished = done]() mutable {
                                            // A session ended from outside by the abort fails on
                                            // its closed sockets: the file was aborted, not refused.
                                            if (finished.Outcome == uoFailed && FAbortRequested) {
                                                // Done before the counting below, so that the file
                                                // is not entered among the failed ones.
                                                finished.Outcome = uoAborted;
                                                finished.Error = nullptr;
                                                finished.ErrorText.clear();
                                            }
                                            if (finished.Outcome == uoSent) {
                                                ++AResult.Sent;
                                                FSentEntries.push_back(finished.Index);
                                            }
                                            if (finished.Outcome == uoSent && !finished.Part.empty())
                                                FWaiting.push_back(finished.Index);
                                            if (finished.Outcome == uoFailed) AResult.Failed.push_back(finished);
                                            if (!finished.PartLeft.empty()) AResult.PartsLeft.push_back(finished.PartLeft);
                                            if (OnEntryDone) OnEntryDone(this, finished);
                                        });
                                    // A session that did not come back hands the file on.
                                    return UploadResultOf(sent, done);
                                }});
        }
        // Once every file is on the server, the renames at the end go over all the sessions.
        if (APlan.Options.TempNames && APlan.Options.RenameAtEnd)
            APool.SetFinal([&](int ASessions) {
                // An empty list of steps means no renames. The parts then stay on the waiting
                // list, and RunJob settles them.
                std::vector<TUploadPool::TFinalStep> steps;
                if (FWaiting.empty() || !AResult.Failed.empty() || FAbortRequested) return steps;
                FRenamed = true;
                if (OnRenaming) OnRenaming(this, static_cast<int>(FWaiting.size()));
                // At least one group and no more groups than files. The list is not empty here, so
                // the upper bound is not below the lower one.
                const std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(ASessions), 1, FWaiting.size());
                // Rounded up so that no file is left over: 10 files on 4 sessions give (10 + 3) /
                // 4 = 3, hence groups of 3, 3, 3 and 1. 5 files on 4 sessions give groups of 2, 2
                // and 1, one fewer than there are sessions.
                const std::size_t each = (FWaiting.size() + count - 1) / count;
                for (std::size_t first = 0; first < FWaiting.size(); first += each) {
                    // Each step gets its own copy of the indexes, because ApplyRenames removes
                    // entries from FWaiting while other groups are still at work.
                    const std::vector<std::size_t> indexes(
                        FWaiting.begin() + static_cast<std::ptrdiff_t>(first),
                        FWaiting.begin() + static_cast<std::ptrdiff_t>(std::min(first + each, FWaiting.size())));
                    steps.push_back([&, indexes](TUploader& AUploader) {
                        std::vector<TPublishEntryResult> renamed = publisherOf(AUploader).RenameParts(APlan, indexes);
                        APool.RunOnCaller(
                            [&, renamed = std::move(renamed)] { ApplyRenames(renamed, AResult); });
                    });
                }
                return steps;
            });
        // Lets RequestAbort reach the pool while it runs. It is cleared on both ways out, so that
        // a later abort does not use a pool that is gone.
        FPool = &APool;
        TQueueResult run;
        try {
            run = APool.Run();
        } catch (...) {
            FPool = nullptr;
            throw;
        }
        FPool = nullptr;
        // Items that were neither sent nor failed: with 10 in all, 6 sent and 1 failed, 3 were not
        // reached, and the job did not end of its own accord.
        const bool leftOver = run.Sent + static_cast<int>(run.Failed.size()) < run.Total;
        if (run.Last)
            Fail(AResult, run.Last->Outcome, run.Last->RemoteName, run.Last->Error);
        else if (leftOver || FAbortRequested || FUploader.Stopped())
            Fail(AResult, FUploader.Stopped() ? uoStopped : uoAborted, std::nullopt, nullptr);
    });
}

std::optional<TPublishRecord> TPublisher::RecordsScope() {
    // Records need a folder to be kept in, and they spare questions about file times; where the
    // session does not ask those, there is nothing to spare. BeginPlan and KeepRecords both go by
    // this answer.
    if (FUploader.StateFolder().empty() || !FSession.AsksFileTime()) return std::nullopt;
    const TFtpConfiguration& configuration = FUploader.Configuration();
    TPublishRecord scope;
    scope.Server = configuration.FtpServerHost + ":" + std::to_string(configuration.Port);
    scope.Account = configuration.FtpUserName;
    scope.RemoteDir = configuration.RemoteDir;
    return scope;
}

// Brings the records in line with what the job did. Without AListAgain it asks the server nothing:
// it forgets the files the job touched and stores those the plan found unchanged.
void TPublisher::KeepRecords(const TPublishPlan& APlan, bool AListAgain) {
    const std::optional<TPublishRecord> scope = RecordsScope();
    if (!scope) return;
    std::vector<TPublishRecord> records = std::move(FFoundSame);
    // A vector that was moved from may still hold something by the standard, so it is emptied for
    // the next job.
    FFoundSame.clear();
    // Whatever the job sent, failed or removed is not as recorded any more.
    std::vector<std::string> forget;
    for (const TPublishEntry& entry : APlan.Entries)
        if (!entry.Folder && (entry.Action == paSend || entry.Action == paDelete)) forget.push_back(APlan.RemotePath(entry));
    // The sent files as their folders list them now, each folder once.
    std::map<std::string, std::vector<std::size_t>> folders;
    if (AListAgain)
        for (const std::size_t index : FSentEntries) folders[ParentOf(APlan.RemotePath(APlan.Entries[index]))].push_back(index);
    for (const auto& [folder, sent] : folders) {
        TRemoteListing listing;
        try {
            listing = FSession.List(folder);
        } catch (const std::exception&) {
            // without the listing nothing is recorded; the next run asks as ever
            if (!FSession.IsOpen()) break;
            continue;
        }
        // An incomplete listing is no ground for a record, so the files of this folder are asked
        // about next time.
        if (listing.Aborted || listing.Truncated) continue;
        std::map<std::string, const TRemoteEntry*> listed;
        for (const TRemoteEntry& item : listing.Entries) listed[item.Name] = &item;
        for (const std::size_t index : sent) {
            const TPublishEntry& entry = APlan.Entries[index];
            const auto found = listed.find(NameOf(APlan.RemotePath(entry)));
            if (found == listed.end()) continue;
            // Uses the size the plan saw. If the file changed before it was sent, the server lists
            // another size, the test below fails and no record is made.
            const TPublishLocalItem local{false, entry.Size, entry.ModifiedMs};
            TPublishRecord record = PublishRecordOf(local, *found->second);
            record.Path = APlan.RemotePath(entry);
            // Only what a later listing can bear out is worth keeping.
            if (PublishRecordAgrees(record, local, *found->second)) records.push_back(std::move(record));
        }
    }
    // A sent file may be in both lists: Update drops the old records of the forgotten paths first
    // and then adds the new ones, so its fresh record stays.
    TPublishRecords(FUploader.StateFolder()).Update(*scope, records, forget);
}

// The flag comes first: Finish, the loop over the files and the start of the renames look at it,
// even when no transfer is running that could be interrupted. The transfer itself is then ended
// through the pool if one is running, else through the uploader.
void TPublisher::RequestAbort() {
    FAbortRequested = true;
    if (FPool && FPool->Running())
        FPool->RequestAbort();
    else
        FUploader.RequestAbort();
}

}  // namespace morva
