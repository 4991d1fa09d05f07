// What a job needs of a server, whatever the protocol: a folder's entries in neutral terms,
// the time of one file, folders made and removed, renames, times set, deletions. A session
// is used by the one thread that opened it; only Interrupt may come from another. Failures are raised as errors of the error tree
// (a refusal as EIdProtocolReplyError with the server's code and text).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morva {

enum TRemoteKind { rkFile, rkFolder, rkLink, rkOther };

// How exact an entry's time is: none given, the day only, hours and minutes, seconds, or a
// fraction of a second.
enum TRemoteTimePrecision { rtNone, rtDay, rtMinute, rtSecond, rtMillisecond };

// An entry of a server folder as its listing gives it.
struct TRemoteEntry {
    std::string Name;
    TRemoteKind Kind = rkFile;
    std::string LinkTarget;
    std::optional<std::int64_t> Size;
    // False when the size is only rough (a count of blocks).
    bool SizeExact = true;
    // Milliseconds since 1970 as the listing's clock reads them: UTC when TimeUtc, otherwise
    // the server's local time taken as UTC. Its fields below the precision are 0.
    std::optional<std::int64_t> ModifiedMs;
    TRemoteTimePrecision Precision = rtNone;
    bool TimeUtc = false;
    // The server's own id of the entry, where it gives one; empty otherwise.
    std::string Unique;
};

// A folder as listed: its entries, the ids of the folder itself and of its parent (empty
// where the server gives none), and what the listing left out.
struct TRemoteListing {
    std::vector<TRemoteEntry> Entries;
    std::string FolderUnique;
    std::string ParentUnique;
    int UnreadLines = 0;     // lines of the listing that no format reads
    bool Truncated = false;  // the server says it left entries out
    bool Aborted = false;    // the listing was aborted before its end
};

// A server's certificate that no authority vouches for, as the session met it while opening:
// only a person can say whether it is trusted.
struct TTrustQuestion {
    std::string Host;  // the name or address connected to
    std::string Subject;
    std::string Issuer;
    std::string ValidFrom;
    std::string ValidUntil;
    std::string Fingerprint;  // "sha256:" and the upper-case hex bytes with colons
    std::string Reason;       // why it is not trusted
    bool Expired = false;     // or not valid yet
    bool OtherHost = false;   // it does not name Host
    // Set when a pinned fingerprint is configured and this is another: it is refused
    // whatever the answer, which is asked only so that the person is warned.
    std::string PinnedFingerprint;
};

class TRemoteSession {
public:
    virtual ~TRemoteSession() = default;

    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Whether the server ended the session while it was idle: closed, reset, or a reply it
    // sent unasked (say, that it ends an idle session), read as that reply. Sends nothing.
    virtual bool EndedWhileIdle() = 0;
    // After a failed call: a connection the server closed or reset without the call noticing
    // is found lost now, without waiting.
    virtual void NoticeLoss() = 0;
    // A new job starts: what the session remembers of the server is asked again.
    virtual void BeginJob() {}
    // Every wait for the server from now on ends after AMs (0: no limit).
    virtual void SetReadTimeout(int AMs) = 0;

    // The entries of APath ("" the current folder), relative to the current folder, which
    // the session is in again afterwards; a session that cannot go back to it is closed.
    virtual TRemoteListing List(const std::string& APath) = 0;
    // The size of a file on the server; -1 when the server does not tell it.
    virtual std::int64_t FileSize(const std::string& APath) = 0;
    // ACount bytes of a file from AStart, read back; none when the reading was aborted or the
    // server sent another count.
    virtual std::optional<std::string> ReadBack(const std::string& APath, std::int64_t AStart, std::int64_t ACount) = 0;
    // Whether FileTime is worth asking where the listing gives no time to compare.
    virtual bool AsksFileTime() = 0;
    // The server's time of a file (UTC, milliseconds since 1970); none when it gives none.
    virtual std::optional<std::int64_t> FileTime(const std::string& APath) = 0;
    // Whether SetFileTime can be asked at all.
    virtual bool SetsFileTime() = 0;
    virtual void SetFileTime(const std::string& APath, std::int64_t AModifiedMs) = 0;

    virtual void MakeFolder(const std::string& APath) = 0;
    virtual void RemoveFolder(const std::string& APath) = 0;
    virtual void Delete(const std::string& APath) = 0;
    virtual void Rename(const std::string& AFrom, const std::string& ATo) = 0;
    // Renames AFrom onto ATo: true when done; false when ATo is there (ATargetExists) and the
    // server would not rename over it, so that nothing was renamed. Any other refusal raises.
    virtual bool RenameOnto(const std::string& AFrom, const std::string& ATo, bool ATargetExists) = 0;

    // From any thread: whatever a session on a worker thread waits for (a connect, a reply,
    // a transfer) ends at once with an error, and the session is lost. The caller keeps the
    // session alive meanwhile. (A wait pumped on the main thread is ended by that thread.)
    virtual void Interrupt() = 0;

    // --- questions ---
    // Raised on the session's thread while it opens: true trusts the server for this session;
    // false, or unset, refuses it and the session does not open.
    std::function<bool(TRemoteSession* ASender, const TTrustQuestion& AQuestion)> OnTrustQuestion;
};

}  // namespace morva
