// What a job needs of a server, whatever the protocol: opening it in its folder, a folder's
// entries in neutral terms, the time of one file, folders made and removed, renames, times
// set, deletions, files sent from an offset and read back. A session
// is used by the one thread that opened it; only Interrupt may come from another. Failures are raised as errors of the error tree
// (a refusal as EIdProtocolReplyError with the server's code and text).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/exception.h"
#include "platform/stream.h"

namespace morva {

// The server's settings and the connection's options (transfer/ftp_configuration.h).
struct TFtpConfiguration;
struct TConnectOptions;

// Where an upload is.
enum TTransferPhase {
    tpIdle,
    tpConnecting,
    tpAwaitingDataConnection,  // the commands before the data, and the server's data connection
    tpSending,
    tpAwaitingFinalReply,
    tpVerifying,
};

// The digests a server may give of a file, or of its first bytes.
enum TRemoteHash { rhSha256, rhSha1, rhMd5, rhSha512 };
// Its name as the log shows it: "SHA-256", "SHA-1", "MD5", "SHA-512".
inline const char* RemoteHashName(TRemoteHash AHash) {
    return AHash == rhSha512 ? "SHA-512" : AHash == rhSha256 ? "SHA-256" : AHash == rhSha1 ? "SHA-1" : "MD5";
}

// What a session's log line is: a line it sent, one it received, or its status.
enum TSessionLogKind { slSent, slReceived, slStatus };
using TSessionLogEvent = std::function<void(TSessionLogKind AKind, const std::string& AText)>;

// What a further session of a job is set up with besides the connection: the window's buffer
// sizes, the configured limit of every wait (ms; 0: none), the folder of the resume records.
struct TSessionSettings {
    std::int32_t RecvBufferSize = 32768;
    std::int32_t SendBufferSize = 32768;
    std::int32_t ReadTimeout = 0;
    std::string StateFolder;
};

// The session could be opened, but not in the configured remote directory: the message names
// the folder and gives the server's reason. The session has been closed.
class ERemoteDirError : public Exception {
public:
    ERemoteDirError(std::string AMessage, std::string AFolder, std::int32_t AReplyCode)
        : Exception(std::move(AMessage)), FFolder(std::move(AFolder)), FReplyCode(AReplyCode) {}
    const std::string& Folder() const { return FFolder; }
    std::int32_t ReplyCode() const { return FReplyCode; }

private:
    std::string FFolder;
    std::int32_t FReplyCode = 0;
};

class TRemoteSession;
// Makes a further session of the same server and account, owning its connection, set up with
// ASettings and its log lines told to AOnLog; made on the thread that will use it.
using TSessionFactory =
    std::function<std::unique_ptr<TRemoteSession>(const TSessionSettings& ASettings, TSessionLogEvent AOnLog)>;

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
    // The entry's permissions as the listing gives them ("rwxr-xr-x", MLSD's perm fact);
    // empty when it gives none.
    std::string Permissions;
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

// A server's SSH host key that is not known, or that differs from the one known (pinned or in
// known_hosts), as the session met it before any authentication.
struct THostKeyQuestion {
    std::string Host;
    int Port = 22;
    std::string KeyType;      // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"...
    std::string Fingerprint;  // "SHA256:" and the base64 of its SHA-256, as ssh-keygen -l prints it
    // The key is another than the known one: it is refused whatever the answer, which is
    // asked only so that the person is warned.
    bool Changed = false;
    std::string Pinned;  // Changed against a pinned key: that key
};
enum THostKeyAnswer { haRefuse, haTrustOnce, haTrustAlways };

// One rename of RenameMany: AFrom onto ATo (ATargetExists as for RenameOnto), and the time to
// give the file (UTC, milliseconds since 1970), where one is given and the server sets times.
struct TRenameStep {
    std::string From;
    std::string To;
    bool TargetExists = false;
    std::optional<std::int64_t> ModifiedMs;
};
enum TRenameOutcome {
    roRenamed,
    roTargetInTheWay,  // ATo is there and the server would not rename over it: nothing renamed
    roFailed,          // Error says why
};
struct TRenameDone {
    TRenameOutcome Outcome = roRenamed;
    std::exception_ptr Error;
    bool TimeRefused = false;  // the server would not set the time
};

class TRemoteSession {
public:
    virtual ~TRemoteSession() = default;

    // Connects, logs in and enters the configured remote directory. A session is open only
    // there: when any step fails the connection is closed and the error raised,
    // ERemoteDirError for a folder the server would not enter.
    virtual void Open(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Tells the server, where the session is open, that it ends (the connection stays).
    virtual void Quit() = 0;
    // Whether the server ended the session while it was idle: closed, reset, or a reply it
    // sent unasked (say, that it ends an idle session), read as that reply. Sends nothing.
    virtual bool EndedWhileIdle() = 0;
    // After a failed call: a connection the server closed or reset without the call noticing
    // is found lost now, without waiting.
    virtual void NoticeLoss() = 0;
    // A new job starts: what the session remembers of the server is asked again.
    virtual void BeginJob() {}
    // Whether transfers follow one another now (a job runs): the session may prepare the next
    // one while the current one ends. Off, each transfer goes as if alone.
    virtual void SetTransfersFollow(bool) {}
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
    // The file APath from AOffset to its end, written to ADest at its position; false when
    // the transfer was aborted. Work events tell the bytes received. The default reads it
    // back in ranges up to ASize (its size as listed).
    virtual bool Receive(const std::string& APath, TStream& ADest, std::int64_t AOffset, std::int64_t ASize);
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
    // Several renames with their times, in order, each told apart; as few round trips as the
    // server allows (the time is given to the file before it is renamed, so that a rename
    // that does not happen leaves what stands at ATo as it was). Raises only for a session
    // that cannot go on. One at a time here.
    virtual std::vector<TRenameDone> RenameMany(const std::vector<TRenameStep>& ASteps) {
        std::vector<TRenameDone> done(ASteps.size());
        for (std::size_t i = 0; i < ASteps.size(); ++i) {
            const TRenameStep& step = ASteps[i];
            if (step.ModifiedMs && SetsFileTime()) {
                try {
                    SetFileTime(step.From, *step.ModifiedMs);
                } catch (const EIdProtocolReplyError&) {
                    done[i].TimeRefused = true;
                }
            }
            try {
                if (!RenameOnto(step.From, step.To, step.TargetExists)) done[i].Outcome = roTargetInTheWay;
            } catch (const EIdProtocolReplyError&) {
                done[i].Outcome = roFailed;
                done[i].Error = std::current_exception();
            }
        }
        return done;
    }

    // Before a file's first command: what sending its bytes as they are needs.
    virtual void PrepareSend() = 0;
    // Sends AFile from AOffset (where its position is) as ARemoteName, whose first AOffset
    // bytes the server keeps; 0 sends it whole. False when the server would not go on from
    // AOffset: nothing was sent and the session is open, so the file may be sent whole. The
    // send's progress comes as work events, its phases as OnSendPhase.
    virtual bool Send(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset) = 0;
    // Whether a send waits for the server to open its data connection (no work event comes).
    virtual bool AwaitingPeer() const = 0;
    // Whether the last transfer (a send, a read back) ended by an abort, the user's or the
    // server's.
    virtual bool TransferAborted() const = 0;
    // On the session's thread, during a transfer: ends it as aborted.
    virtual void AbortTransfer() = 0;
    // Drops a transfer's connection, or the whole connection, without a word.
    virtual void DropTransfer() = 0;
    virtual void Drop() = 0;
    // The digests of a file's first bytes the server offers, best first, one for each way it
    // offers them (the same digest may come twice).
    virtual std::vector<TRemoteHash> RangeHashes() = 0;
    // The server's digest (lower-case hex) of APath's first ACount bytes, the AWay-th of
    // RangeHashes; none when it gives none that way.
    virtual std::optional<std::string> RangeHash(const std::string& APath, std::size_t AWay, std::int64_t ACount) = 0;
    // The digests of a whole file the server offers, best first, one for each way it offers
    // them; none where it offers none (the default).
    virtual std::vector<TRemoteHash> FileHashes() { return {}; }
    // The server's digest (lower-case hex) of the whole of APath, the AWay-th of FileHashes;
    // none when it gives none that way.
    virtual std::optional<std::string> FileHash(const std::string& /*APath*/, std::size_t /*AWay*/) {
        return std::nullopt;
    }
    // Whether SetMode can be asked at all (the default: no).
    virtual bool SetsMode() { return false; }
    // Sets APath's permission bits to AMode (0 to 0777). A refusal is raised as
    // EIdProtocolReplyError; the default refuses as a server that does not know the command.
    virtual void SetMode(const std::string& /*APath*/, int /*AMode*/) {
        throw EIdProtocolReplyError(502, "Setting a file's mode is not offered");
    }
    // During long local work between calls (a digest of a large file): the program stays as
    // responsive as during a transfer.
    virtual void KeepResponsive() {}
    // The maker of further sessions like this one (asked on this session's thread; the maker
    // may run on any).
    virtual TSessionFactory FurtherSessions() const = 0;

    // From any thread: whatever a session on a worker thread waits for (a connect, a reply,
    // a transfer) ends at once with an error, and the session is lost. The caller keeps the
    // session alive meanwhile. (A wait pumped on the main thread is ended by that thread.)
    virtual void Interrupt() = 0;
    // Keeps an idle session from being ended by the server for its silence (FTP: NOOP).
    // Raises the server's refusal, or the loss of the connection.
    virtual void KeepAlive() = 0;

    // --- questions ---
    // Raised on the session's thread while it opens: true trusts the server for this session;
    // false, or unset, refuses it and the session does not open.
    std::function<bool(TRemoteSession* ASender, const TTrustQuestion& AQuestion)> OnTrustQuestion;
    // The same for an SSH host key: haTrustAlways keeps it in the program's known_hosts;
    // haRefuse, or unset, refuses it.
    std::function<THostKeyAnswer(TRemoteSession* ASender, const THostKeyQuestion& AQuestion)> OnHostKeyQuestion;

    // --- events, raised on the session's thread ---
    // A send's phase changed (tpAwaitingDataConnection, tpSending, tpAwaitingFinalReply, and
    // tpIdle at its end).
    std::function<void(TRemoteSession* ASender, TTransferPhase APhase)> OnSendPhase;
    // A transfer's work: its start, its running count of bytes (ASending: sent, else
    // received), its end.
    std::function<void(TRemoteSession* ASender)> OnWorkBegin;
    std::function<void(TRemoteSession* ASender, bool ASending, std::int64_t AWorkCount)> OnWork;
    std::function<void(TRemoteSession* ASender)> OnWorkEnd;
};

inline bool TRemoteSession::Receive(const std::string& APath, TStream& ADest, std::int64_t AOffset,
                                    std::int64_t ASize) {
    constexpr std::int64_t Chunk = 1024 * 1024;
    if (OnWorkBegin) OnWorkBegin(this);
    for (std::int64_t at = AOffset; at < ASize; at += Chunk) {
        const std::optional<std::string> bytes = ReadBack(APath, at, std::min(Chunk, ASize - at));
        if (!bytes) return false;
        ADest.WriteBuffer(bytes->data(), static_cast<std::int64_t>(bytes->size()));
        if (OnWork) OnWork(this, false, at + static_cast<std::int64_t>(bytes->size()) - AOffset);
    }
    if (OnWorkEnd) OnWorkEnd(this);
    return true;
}

}  // namespace morva
