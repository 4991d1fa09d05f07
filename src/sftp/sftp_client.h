// An SFTP client (version 3 of the file-transfer protocol) over one SSH connection. The SSH
// transport (key exchange, ciphers, the server's key, known_hosts, the agent, logins,
// channels) is the SSH library's; the SFTP packets are our own over its channel, so that many
// writes and reads are in flight at once and posix-rename@openssh.com can be asked.
//
// A client is used by the thread that connected it; only Interrupt may come from another.
// Every wait is sliced: between slices OnWait runs (the window's pump), an Interrupt ends the
// wait, and the read time-out (0: none) bounds it. Failures are errors of the error tree: a
// refusal of the server as EIdProtocolReplyError with an FTP-like class of its status (550
// the file's own refusal, 4xx a failure of the session, 502 not offered) and its text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "net/socket/stack.h"

namespace morva {

// The server's key was not accepted: unknown and refused, or another than the one known.
// Nothing was authenticated.
class ESshHostKeyError : public EIdException {
public:
    ESshHostKeyError(std::string AMessage, std::string AFingerprint, bool AChanged)
        : EIdException(std::move(AMessage)), FFingerprint(std::move(AFingerprint)), FChanged(AChanged) {}
    const std::string& Fingerprint() const { return FFingerprint; }
    bool Changed() const { return FChanged; }

private:
    std::string FFingerprint;
    bool FChanged;
};
// The server refused every way of logging in that could be offered.
class ESshLoginError : public EIdException {
public:
    using EIdException::EIdException;
};

// The server's key as the client met it, before any authentication.
enum TSshHostKeyState {
    hkUnknown,  // in no known_hosts, and no pin
    hkChanged,  // another key than the pin, or than known_hosts holds for the server
};
struct TSshHostKey {
    std::string Host;
    int Port = 22;
    std::string KeyType;      // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"...
    std::string Fingerprint;  // "SHA256:" and the unpadded base64 of its SHA-256, as ssh-keygen -l prints it
    TSshHostKeyState State = hkUnknown;
    std::string Pinned;  // hkChanged against a pin: the pinned fingerprint
};
enum THostKeyDecision { hdRefuse, hdTrustOnce, hdTrustAlways };

// How the server's key is checked: a pin wins; else the two known_hosts files (either may
// be missing). A key trusted always is added to OwnKnownHosts.
struct TSshHostCheck {
    std::string Pin;  // "SHA256:..."; empty: none
    std::string UserKnownHosts;
    std::string OwnKnownHosts;
};

// What a login may offer, in this order: the key file, the agent's keys, the password (also
// as the answer of keyboard-interactive).
struct TSshLogin {
    std::string User;
    std::string Password;
    std::string KeyFile;
    std::string KeyPassphrase;
    std::string AgentSocket;  // SSH_AUTH_SOCK; empty: no agent
};

struct TSftpAttributes {
    std::optional<std::int64_t> Size;
    std::optional<std::uint32_t> Permissions;
    std::optional<std::int64_t> ModifiedSeconds;  // UTC
    bool IsFolder() const { return Permissions && (*Permissions & 0170000u) == 0040000u; }
    bool IsLink() const { return Permissions && (*Permissions & 0170000u) == 0120000u; }
    bool IsFile() const { return !Permissions || (*Permissions & 0170000u) == 0100000u; }
};
struct TSftpName {
    std::string Name;
    TSftpAttributes Attributes;
};

// SFTP's status codes.
enum TSftpStatus : std::uint32_t {
    fxOk = 0,
    fxEof = 1,
    fxNoSuchFile = 2,
    fxPermissionDenied = 3,
    fxFailure = 4,
    fxBadMessage = 5,
    fxNoConnection = 6,
    fxConnectionLost = 7,
    fxOpUnsupported = 8,
};
// The FTP-like reply class the layers above read a status by.
std::int32_t ReplyCodeOfStatus(std::uint32_t AStatus);

// The SHA-256 fingerprint form ("SHA256:" and unpadded base64 of 43 characters) when AText is
// one, with or without the "SHA256:" (any case); empty otherwise.
std::string NormalizeSshFingerprint(const std::string& AText);

// Whether the private key file APath cannot be read without a passphrase (a file that is no
// key at all reads as one that needs it; the login then says it cannot be read).
bool SshKeyFileNeedsPassphrase(const std::string& APath);

class TSftpClient {
public:
    // Requests of a transfer in flight at once, and the bytes of each.
    static constexpr int PipelineDepth = 64;
    static constexpr std::int64_t BlockSize = 32768;

    TSftpClient();
    ~TSftpClient();
    TSftpClient(const TSftpClient&) = delete;
    TSftpClient& operator=(const TSftpClient&) = delete;

    // The limit of each wait for the server (ms; 0: none).
    int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int AValue);

    // Connects, has the server's key checked (OnHostKey asked when it is not known, and
    // told when it changed), logs in, and starts SFTP on a channel. Any failure closes the
    // connection before it is raised.
    void Connect(const std::string& AHost, int APort, TIdIPVersion AIPVersion, const TSshHostCheck& ACheck,
                 const TSshLogin& ALogin);
    bool Connected() const { return FChannel != nullptr; }
    // The fingerprint of the server's key that was accepted; empty before.
    const std::string& AcceptedKey() const { return FAcceptedKey; }
    // Ends the connection politely, or without a word.
    void Disconnect();
    void Drop();
    // From any thread: the current and every later wait ends with an error; the connection
    // is lost.
    void Interrupt();
    // Whether the server closed the connection (or sent something unasked) while it was
    // idle; polls only. A connection found closed is dropped.
    bool ClosedWhileIdle();

    bool OffersPosixRename() const { return FPosixRename; }

    // --- requests: absolute paths ---
    std::string RealPath(const std::string& APath);
    // The attributes of APath (links followed, or not with LStat); none when it does not exist.
    std::optional<TSftpAttributes> Stat(const std::string& APath);
    std::vector<TSftpName> ReadFolder(const std::string& APath);
    void MakeFolder(const std::string& APath);
    void RemoveFolder(const std::string& APath);
    void Remove(const std::string& APath);
    // Plain SFTP rename: most servers refuse one onto an existing file.
    void Rename(const std::string& AFrom, const std::string& ATo);
    // Replaces ATo, as rename(2) does (only where OffersPosixRename).
    void PosixRename(const std::string& AFrom, const std::string& ATo);
    void SetTimes(const std::string& APath, std::int64_t AModifiedSeconds);

    // Writes what ARead gives (0 at its end) to APath from AOffset, the file made when missing and
    // cut to AOffset first (to 0 when AOffset is 0). AOnSent gets the running count of bytes
    // sent and returns false to stop sending: what is in flight is then waited for, and the
    // call returns false. True when all was written.
    bool WriteFile(const std::string& APath, std::int64_t AOffset, const std::function<std::int64_t(char*, std::int64_t)>& ARead,
                   const std::function<bool(std::int64_t)>& AOnSent);
    // ACount bytes of APath from AStart, fewer when it ends first. AOnReceived as AOnSent.
    std::optional<std::string> ReadFile(const std::string& APath, std::int64_t AStart, std::int64_t ACount,
                                        const std::function<bool(std::int64_t)>& AOnReceived);

    // --- events ---
    std::function<void(TSftpClient* ASender, const std::string& AText)> OnStatus;
    std::function<THostKeyDecision(TSftpClient* ASender, const TSshHostKey& AKey)> OnHostKey;
    // Between the slices of every wait.
    std::function<void(TSftpClient* ASender)> OnWait;

private:
    struct TReply {
        std::uint8_t Type = 0;
        std::uint32_t Id = 0;
        std::string Body;  // after the id
    };
    void OpenSocket(const std::string& AHost, int APort, TIdIPVersion AIPVersion);
    void CheckHostKey(const std::string& AHost, int APort, const TSshHostCheck& ACheck);
    void LogIn(const TSshLogin& ALogin);
    void StartSftp();
    void Status(const std::string& AText);
    void Release();
    // Throws when the session was interrupted, the channel closed, or the time ran out.
    void WaitSlice(std::int64_t ADeadline);
    std::int64_t Deadline() const;
    void Send(const std::string& APacket);
    bool TakeInput();
    TReply ReadReply();
    std::uint32_t Request(std::uint8_t AType, const std::string& ABody);
    TReply Call(std::uint8_t AType, const std::string& ABody);
    // The reply is a STATUS: OK passes, any other raises (ANames names what was asked).
    void CheckStatus(const TReply& AReply, const std::string& AWhat);
    [[noreturn]] void RaiseStatus(const TReply& AReply, const std::string& AWhat);
    std::string OpenHandle(const std::string& APath, std::uint32_t AFlags, const std::string& AWhat);
    void CloseHandle(const std::string& AHandle);
    // After a listing, write or read that failed: closes the handle while the connection
    // lasts; an error of the close is not told over the failure's.
    void CloseAfterFailure(const std::string& AHandle);
    [[noreturn]] void Lost(const std::string& AText);

    struct TSsh;
    std::unique_ptr<TSsh> FSsh;
    void* FChannel = nullptr;  // the SSH library's channel
    int FReadTimeout = 0;
    std::mutex FSocketLock;
    int FSocket = -1;
    std::atomic<bool> FInterrupted{false};
    std::string FInput;
    std::uint32_t FNextId = 1;
    bool FPosixRename = false;
    std::string FAcceptedKey;
};

}  // namespace morva
