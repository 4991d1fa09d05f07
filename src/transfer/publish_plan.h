// Publishing a folder, the part that changes nothing: what to do with each entry of a local
// tree against what the server holds, as data that a caller can print (a dry run), show
// for confirmation (deletions) and hand to TPublisher to carry out.
//
// PublishDecision is the comparison of one entry, a pure function. A file is sent when it is
// missing on the server, its size differs, or it is newer locally than the server's time by
// a second or more (times are set on the server in whole seconds). A listing time that is
// server-local or coarser than a second is not compared: where sizes agree, the server's
// MDTM time decides (when the server gives one), else the size alone (and the plan says so).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/path_patterns.h"
#include "transfer/remote_session.h"

namespace morva {

enum TPublishAction {
    paSend,            // upload the file
    paSkip,            // the server's copy is up to date
    paMakeFolder,      // MKD: the folder is not on the server
    paKeepFolder,      // the folder is already on the server
    paDelete,          // remove from the server (only when deletion is asked)
    paRemoveLeftover,  // a temporary file an earlier run left behind
    paConflict,        // a file where a folder must go, or the reverse: the job fails there
};

enum TPublishReason {
    prNew,  // not on the server
    prSizeDiffers,
    prNewerLocally,
    prSame,          // same size, and not newer locally
    prSameSizeOnly,  // same size; the server gives no time that can be compared
    prNotLocal,      // on the server only
    prFolderExists,
    prLeftover,        // a temporary name of an earlier, interrupted run
    prRemoteIsFolder,  // a local file, but the server holds a folder of that name
    prRemoteIsFile,    // a local folder, but the server holds a file of that name
    prRemoteIsOther,   // the server holds a link or a special file of that name
    prNotComparable,   // the server tells neither an exact size nor a comparable time
    prContentDiffers,  // size and time agree, but the server's digest of the file does not
    prSameContent,     // size and time agree, and so does the server's digest
};

// A local file or folder as the comparison sees it.
struct TPublishLocalItem {
    bool Folder = false;
    std::int64_t Size = 0;
    std::int64_t ModifiedMs = 0;  // UTC, milliseconds since 1970
};

struct TPublishDecision {
    TPublishAction Action = paSend;
    TPublishReason Reason = prNew;
    bool operator==(const TPublishDecision&) const = default;
};

// Whether the server's time of ARemote must be asked to decide: a file of the same size
// whose listing time is server-local or coarser than a second.
bool PublishNeedsModTime(const TPublishLocalItem& ALocal, const TRemoteEntry& ARemote);

// The decision for a local item against the server's entry of the same name (none: there is
// none), with the server's time of it (UTC, milliseconds since 1970) when one was asked and
// given. ALocal none: the entry is on the server only (a deletion, when asked). ASameContent,
// when the server's digest of a file that would be kept was compared with the local file's,
// says whether they agree: a file whose digest differs is sent.
TPublishDecision PublishDecision(const std::optional<TPublishLocalItem>& ALocal,
                                 const std::optional<TRemoteEntry>& ARemote,
                                 const std::optional<std::int64_t>& AModifiedMs = std::nullopt,
                                 const std::optional<bool>& ASameContent = std::nullopt);

// The reason in a few Portuguese words, for log lines and dry runs ("novo", "igual", ...).
std::string PublishReasonText(TPublishReason AReason);
// The action as a Portuguese word ("enviar", "manter", "apagar", ...).
std::string PublishActionText(TPublishAction AAction);

// --- the plan ---

enum TPublishMode {
    pmFolder,  // LOCAL goes under the remote directory as a folder of the same name
    pmMirror,  // the remote directory holds LOCAL's contents
};

// The exclusions used when none are configured: ".git/", ".svn/", ".DS_Store", "Thumbs.db",
// "*~", "*.swp". Exclusions are patterns in .gitignore syntax (path_patterns.h): "dir/"
// matches folders only, a pattern with a "/" before its end is matched against the path from
// the published folder, others against the name at any depth.
std::vector<std::string> DefaultPublishExclusions();
// Whether APatterns (lines of that syntax) exclude ARelativePath. A job matches many paths:
// it reads its patterns once into a TPathPatterns (see LoadPublishExclusions).
bool PublishExcluded(const std::vector<std::string>& APatterns, const std::string& ARelativePath, bool AFolder);
// The file at a published folder's root that adds its own exclusions in the same syntax,
// after those of the configuration; it is never sent itself.
inline constexpr const char* PublishIgnoreFile = ".morvaignore";

// Whether APattern covers the file at ARelativePath (from the published folder,
// '/'-separated), in the exclusions' syntax (transfer/path_patterns.h): a pattern with a "/"
// inside is matched against the path from the published folder, others against a name at
// any level; a trailing "/" matches folders only. What a folder matches covers every file
// below it ("cgi-bin/*" covers "cgi-bin/sub/run.cgi").
bool PublishPatternCovers(const std::string& APattern, const std::string& ARelativePath);

// An entry of the permissions setting: the files a pattern covers get a mode.
struct TPublishModeRule {
    std::string Pattern;
    int Mode = 0;  // 0 to 0777
    bool operator==(const TPublishModeRule&) const = default;
};
// The rules of "PATTERN=MODE, PATTERN=MODE" ("*.php=640, cgi-bin/*=755"): the mode in octal,
// three digits or four with a leading 0, at most 777 (no set-id or sticky bits); spaces
// around an entry and empty entries are left out. None for a text with a bad entry, which
// ABadEntry then holds.
std::optional<std::vector<TPublishModeRule>> ParsePublishModes(const std::string& AText, std::string& ABadEntry);
// The mode of the file at ARelativePath: the last rule that covers it decides; none when no
// rule does.
std::optional<int> PublishModeOf(const std::vector<TPublishModeRule>& ARules, const std::string& ARelativePath);

// The temporary name under which a file is sent before it is renamed onto its name, in the
// same folder: a dot, the name, ".morva-part" before the name's extension, so that a web
// server takes the part for the same kind of file (".wp-config.morva-part.php" runs as PHP
// rather than being served as text). A name without an extension ends with it:
// ".README.morva-part". A dotfile's part starts with the dotfile's name, so that a web
// server that hides the dotfile (Apache's ".ht*") hides the part too, and has a marker of its
// own: ".htpasswd.morva-dot-part", ".user.morva-dot-part.ini".
// And the name of which AName is the temporary one, in this form or the older
// ".wp-config.php.morva-part"; empty when it is none. A part of the older form is one when
// PublishTempName of its target gives another name.
std::string PublishTempName(const std::string& AName);
std::string PublishTempTarget(const std::string& AName);

// Whether a name from a server's listing may go into a command: it holds no "/", "\", NUL,
// CR or LF, and trimmed it is neither empty nor "." nor "..". Any other name could stand
// for a path outside its folder, or for the folder itself.
bool PublishListedNameUsable(const std::string& AName);

struct TPublishOptions {
    TPublishMode Mode = pmFolder;
    // Remove from the server what is not local (files, then folders from the deepest up).
    bool Delete = false;
    // Send each file under its temporary name and rename it when it is whole.
    bool TempNames = true;
    // Files whose size and time agree are compared by the server's digest too, where it
    // offers one.
    bool Checksum = false;
    // With TempNames: the renames wait until every file of the job is on the server and
    // checked, and then go in one burst, before the deletions; a job that ends before it
    // leaves every file on the server as it was. False renames each file as it arrives.
    bool RenameAtEnd = true;
    std::vector<std::string> Exclude = DefaultPublishExclusions();
    // What deletion never removes from the server, in the same syntax (a folder with all it
    // holds); nothing is listed for deletion there either.
    std::vector<std::string> Protect;
    // The permissions set on each file after its upload.
    std::vector<TPublishModeRule> Modes;
    // Bounds on a job's tree: levels of folders below the published one, entries of one
    // server folder, entries of all the server folders listed. Past any of them the plan
    // fails, before anything is sent or removed.
    int MaxDepth = 100;
    int MaxFolderEntries = 100000;
    int MaxJobEntries = 1000000;
};

// Something the plan or the run reports besides its entries, for the log.
enum TPublishNoticeKind {
    pnLinkNotFollowed,     // a local symbolic link
    pnSpecialSkipped,      // a local device, pipe or socket
    pnSizeOnly,            // the server gives no comparable time: the size decided
    pnUnreadListingLines,  // lines of a server listing no format reads (Count of them)
    pnModTimeNotSet,       // the server refused to set a file's time
    pnTempPartKept,        // a temporary file that could not be removed after a failure
    pnListingTruncated,    // the server cut a folder's listing short (Count: the entries it gave)
    pnListedNameRefused,   // a name in a server folder's listing that no command may use (Name)
    pnRemoteOtherKept,     // a link or special file on the server only, left as it is
    // A server folder (Path, as the session names it) that is the same folder as Name there
    // (MLSD's unique fact): nothing is listed or removed through it.
    pnFolderAlias,
    // A file's mode (Count) that the server refused to set (Name: its reply, if any), told
    // once per job: as pnModeNotOffered when the server does not know how, and no mode is
    // asked after it.
    pnModeRefused,
    pnModeNotOffered,
    // Files were to be compared by digest, but the server offers none (once per plan; Path
    // ""), or gave none for a file (Path): size and time decided.
    pnChecksumNotOffered,
    pnChecksumNotGiven,
};

struct TPublishNotice {
    TPublishNotice() = default;
    TPublishNotice(TPublishNoticeKind AKind, std::string APath, int ACount = 0, std::string AName = std::string())
        : Kind(AKind), Path(std::move(APath)), Count(ACount), Name(std::move(AName)) {}

    TPublishNoticeKind Kind = pnLinkNotFollowed;
    std::string Path;  // relative to the published folder ("" for the folder itself)
    int Count = 0;
    std::string Name;  // the refused name; the other path of the same folder
};

// The notice as a Portuguese log line.
std::string PublishNoticeText(const TPublishNotice& ANotice);

struct TPublishEntry {
    // From the published folder, '/'-separated: "css/site.css". On the server it is
    // RemoteRoot + "/" + Path.
    std::string Path;
    // The local file or folder; empty for entries on the server only.
    std::string LocalPath;
    bool Folder = false;
    TPublishAction Action = paSend;
    TPublishReason Reason = prNew;
    // The local size for local files, the server's for the server's only.
    std::int64_t Size = 0;
    std::int64_t ModifiedMs = 0;  // local files: UTC milliseconds, set on the server after upload
    // Whether the server holds a file under this name (a send replaces it).
    bool RemoteExists = false;
};

// An entry the job leaves alone by its patterns, for a dry run that asks to see them: a local
// one that is excluded (neither it nor what it holds is sent), or, when deletion is asked, one
// on the server only that an exclusion or a protection keeps there.
struct TPublishLeftOut {
    std::string Path;  // as TPublishEntry::Path
    bool Folder = false;
    bool OnServer = false;   // on the server only
    bool Protected = false;  // by the protections, else by the exclusions
    TPathPattern Pattern;    // the pattern that decided it
};

struct TPublishPlan {
    std::string LocalRoot;
    // The published folder on the server, relative to the session's current directory
    // ("site" in folder mode; "" in mirror mode, the current directory itself).
    std::string RemoteRoot;
    TPublishOptions Options;
    // The folder itself in folder mode (Path ""), then folders before their contents, then
    // leftovers and deletions (files before folders, the deepest folders first).
    std::vector<TPublishEntry> Entries;
    std::vector<TPublishNotice> Notices;
    std::vector<TPublishLeftOut> LeftOut;

    int FilesToSend() const;
    std::int64_t BytesToSend() const;
    int UpToDate() const;
    int ToDelete() const;
    // The server's path of an entry (relative to the session's current directory).
    std::string RemotePath(const TPublishEntry& AEntry) const;
    std::string RemotePath(const std::string& APath) const;
};

}  // namespace morva
