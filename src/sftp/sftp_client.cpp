/*
 * Speaks SFTP version 3 through a libssh channel. Connect goes through socket, key exchange, host
 * key, login and SFTP start in that order, and the file and folder operations need the channel it
 * leaves. An operation builds a big-endian body, which Request numbers and Send writes; received
 * bytes gather in FInput until ReadReply can cut off a whole packet. Waiting for the server is
 * done in short slices that run OnWait and notice an interrupt. A broken or timed-out connection
 * is dropped before its exception leaves, while a refusal from the server raises an error and
 * keeps the session.
 */
#include "sftp/sftp_client.h"

#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/clock.h"

namespace morva {

namespace {

// SFTP packet types.
enum : std::uint8_t {
    // Init and version are the two packets without a request id; in the others the id follows the
    // type byte. ReadReply therefore treats fxpVersion apart, and StartSftp builds the init packet
    // without Request.
    fxpInit = 1,
    fxpVersion = 2,
    fxpOpen = 3,
    fxpClose = 4,
    fxpRead = 5,
    fxpWrite = 6,
    fxpLstat = 7,
    // Acts on an open handle, where fxpSetstat takes a path; WriteFile uses it to cut the file it
    // has just opened.
    fxpFsetstat = 10,
    fxpSetstat = 9,
    fxpOpendir = 11,
    fxpReaddir = 12,
    fxpRemove = 13,
    fxpMkdir = 14,
    fxpRmdir = 15,
    fxpRealpath = 16,
    fxpStat = 17,
    fxpRename = 18,
    fxpStatus = 101,
    fxpHandle = 102,
    fxpData = 103,
    fxpName = 104,
    fxpAttrs = 105,
    fxpExtended = 200,
};
// Flags of fxpOpen, joined by or. WriteFile adds fxfTrunc at offset 0 alone, because a continued
// upload must keep what the server already has.
enum : std::uint32_t {
    fxfRead = 0x01,
    fxfWrite = 0x02,
    fxfCreat = 0x08,
    fxfTrunc = 0x10,
};
// These bits tell which attribute fields follow. The fields stand in this order without marks of
// their own, so a reader has to consume a flagged field even when it has no use for it, or
// everything behind it is misread.
enum : std::uint32_t {
    attrSize = 0x01,
    attrUidGid = 0x02,
    attrPermissions = 0x04,
    attrAcModTime = 0x08,
    attrExtended = 0x80000000u,
};

// The largest packet taken from a server (OpenSSH sends at most 256 KiB of data in one).
constexpr std::uint32_t MaxPacket = 256 * 1024 + 1024;
// The most entries of one folder taken from a server.
constexpr std::size_t MaxFolderEntries = 1000000;
// How long one wait slice lasts (ms): how soon the window's pump and an interrupt are taken.
constexpr int SliceMs = 20;
// The limit of a connect and a key exchange where the read time-out sets none.
constexpr int DefaultConnectMs = 120000;

// Writes the most significant byte first, the order SFTP uses whatever the machine's own is:
// 0x00010203 becomes the bytes 00 01 02 03.
void Put32(std::string& AOut, std::uint32_t AValue) {
    const char bytes[4] = {static_cast<char>(AValue >> 24), static_cast<char>(AValue >> 16),
                           static_cast<char>(AValue >> 8), static_cast<char>(AValue)};
    AOut.append(bytes, 4);
}
void Put64(std::string& AOut, std::uint64_t AValue) {
    Put32(AOut, static_cast<std::uint32_t>(AValue >> 32));
    Put32(AOut, static_cast<std::uint32_t>(AValue));
}
// Strings carry a 32-bit length and no terminator, so they may hold any bytes: "abc" takes 7
// bytes, 00 00 00 03 and then the three letters. The size must fit 32 bits.
void PutString(std::string& AOut, const std::string& AValue) {
    Put32(AOut, static_cast<std::uint32_t>(AValue.size()));
    AOut += AValue;
}
// Checks no bounds: the caller must know that four bytes exist from APos on. The bytes are read as
// unsigned, since a plain char of 0x80 or more could be negative and spoil the higher bits.
std::uint32_t Get32At(const std::string& AData, std::size_t APos) {
    const auto* p = reinterpret_cast<const unsigned char*>(AData.data() + APos);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads the fields of a packet's body; a body shorter than its fields is malformed.
class TCursor {
public:
    // Keeps a reference and no copy, so the string must outlive the cursor. What GetString returns
    // is a copy and may be kept longer.
    explicit TCursor(const std::string& AData) : FData(AData) {}
    std::uint32_t Get32() {
        Need(4);
        const std::uint32_t value = Get32At(FData, FPos);
        FPos += 4;
        return value;
    }
    std::uint64_t Get64() {
        // The high half is read in a statement of its own: inside one expression the order of two
        // Get32 calls would not be fixed, and the halves could change places.
        const std::uint64_t high = Get32();
        return (high << 32) | Get32();
    }
    std::string GetString() {
        const std::uint32_t size = Get32();
        // Checked first because substr would quietly hand back a shorter string when the announced
        // size runs past the body.
        Need(size);
        std::string value = FData.substr(FPos, size);
        FPos += size;
        return value;
    }
    TSftpAttributes GetAttributes() {
        TSftpAttributes attributes;
        const std::uint32_t flags = Get32();
        // The top bit is cleared so that the unsigned 64-bit size cannot turn negative in the
        // signed field.
        if (flags & attrSize) attributes.Size = static_cast<std::int64_t>(Get64() & 0x7fffffffffffffffull);
        if (flags & attrUidGid) {
            // User and group id are skipped, but must be read to reach the fields behind them; the
            // access time below is passed over for the same reason.
            Get32();
            Get32();
        }
        if (flags & attrPermissions) attributes.Permissions = Get32();
        if (flags & attrAcModTime) {
            Get32();
            attributes.ModifiedSeconds = Get32();
        }
        if (flags & attrExtended) {
            const std::uint32_t count = Get32();
            // The count is the server's word, but a round takes at least 8 bytes for its two
            // length fields, so a false count ends in the exception of Need once the body runs
            // out.
            for (std::uint32_t i = 0; i < count; ++i) {
                GetString();
                GetString();
            }
        }
        return attributes;
    }
    bool AtEnd() const { return FPos >= FData.size(); }

private:
    void Need(std::size_t ACount) const {
        // FPos moves only after this check has passed, so it stays at or below FData.size() and
        // the unsigned subtraction cannot wrap.
        if (FData.size() - FPos < ACount) throw EIdException("The server sent a malformed SFTP packet.");
    }
    const std::string& FData;
    std::size_t FPos = 0;
};

std::string Packet(std::uint8_t AType, const std::string& ABody) {
    std::string packet;
    packet.reserve(ABody.size() + 5);
    // The length counts the type byte and the body but not its own four bytes: a body of 4 bytes
    // gives length 5 and a packet of 9 bytes.
    Put32(packet, static_cast<std::uint32_t>(ABody.size() + 1));
    packet += static_cast<char>(AType);
    packet += ABody;
    return packet;
}

std::string PathBody(const std::string& APath) {
    std::string body;
    PutString(body, APath);
    return body;
}

// Stands in for the server's own message where RaiseStatus finds that one empty.
std::string StatusName(std::uint32_t AStatus) {
    switch (AStatus) {
        case fxEof: return "End of file";
        case fxNoSuchFile: return "No such file";
        case fxPermissionDenied: return "Permission denied";
        case fxFailure: return "Failure";
        case fxBadMessage: return "Bad message";
        case fxNoConnection: return "No connection";
        case fxConnectionLost: return "Connection lost";
        case fxOpUnsupported: return "Operation unsupported";
        default: return "Status " + std::to_string(AStatus);
    }
}

std::once_flag LibraryStarted;

// Reached from the constructor and from SshKeyFileNeedsPassphrase, which works without a client.
// The once flag makes the library's start happen a single time, also when threads arrive together.
void StartLibrary() {
    std::call_once(LibraryStarted, [] {
        ssh_init();
        ssh_set_log_level(SSH_LOG_NOLOG);
    });
}

// Takes an unsigned char because isalnum is undefined for negative values. The padding sign is
// left out, as the caller strips it beforehand.
bool IsBase64(unsigned char AChar) { return std::isalnum(AChar) || AChar == '+' || AChar == '/'; }

}  // namespace

// Gives SFTP statuses the reply codes of FTP, so that callers can treat both alike by number.
// Whatever has no closer match becomes 550, a missing file and a denied permission among them.
std::int32_t ReplyCodeOfStatus(std::uint32_t AStatus) {
    switch (AStatus) {
        case fxOpUnsupported: return 502;
        case fxBadMessage: return 501;
        case fxNoConnection:
        case fxConnectionLost: return 421;
        default: return 550;
    }
}

std::string NormalizeSshFingerprint(const std::string& AText) {
    std::string text = AText;
    // Text of nothing but blanks finds no position, and erasing up to npos empties it. The next
    // line then gets npos + 1, which is 0, and erases from the start of an empty string, which is
    // allowed.
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    // The prefix is matched in any case, so "sha256:" is taken off as well and the result gets the
    // one spelling "SHA256:".
    if (text.size() > 7) {
        std::string head = text.substr(0, 7);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
        if (head == "SHA256:") text.erase(0, 7);
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    // A SHA-256 hash has 32 bytes, which are 44 base64 characters with one padding sign and 43
    // without it. Any other length or character gives the empty string, the sign of an unusable
    // fingerprint.
    if (text.size() != 43 || !std::all_of(text.begin(), text.end(), IsBase64)) return std::string();
    return "SHA256:" + text;
}

// True stands for any failed import, so a file that is missing or is no private key gives true as
// well.
bool SshKeyFileNeedsPassphrase(const std::string& APath) {
    StartLibrary();
    ssh_key key = nullptr;
    // No passphrase and no callback: the library asks nobody for one.
    if (ssh_pki_import_privkey_file(APath.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return true;
    ssh_key_free(key);
    return false;
}

struct TSftpClient::TSsh {
    // Null between connections. FSsh itself is made in the constructor, so the methods test this
    // pointer and not FSsh.
    ssh_session Session = nullptr;
};

TSftpClient::TSftpClient() : FSsh(std::make_unique<TSsh>()) { StartLibrary(); }

TSftpClient::~TSftpClient() { Release(); }

void TSftpClient::SetReadTimeout(int AValue) {
    // Kept even without a session, because Connect calls this method again after the key exchange.
    // The library counts in whole seconds, so the value is rounded up: 1500 ms gives (1500 + 999)
    // / 1000 = 2, and 1 ms gives 1 instead of 0.
    FReadTimeout = AValue;
    if (!FSsh->Session) return;
    // The library's own waits (a write's flush) have the same limit; none is a week.
    long seconds = AValue > 0 ? (AValue + 999) / 1000 : 7L * 24 * 3600;
    ssh_options_set(FSsh->Session, SSH_OPTIONS_TIMEOUT, &seconds);
}

void TSftpClient::Status(const std::string& AText) {
    if (OnStatus) OnStatus(this, AText);
}

// A result of -1 means no limit, which WaitSlice recognises by the sign. The monotonic clock keeps
// a change of the system time from shortening or stretching a wait.
std::int64_t TSftpClient::Deadline() const { return FReadTimeout > 0 ? MonotonicMs() + FReadTimeout : -1; }

// Callers may build AText from ssh_get_error: the text is already a string of its own when Drop
// frees the session behind it.
[[noreturn]] void TSftpClient::Lost(const std::string& AText) {
    Drop();
    throw EIdConnClosedGracefully(AText);
}

// Waits one slice for channel input. It returns both when input is there and when the slice passed
// without any, so callers loop and look again; interrupt, end of channel, failure and a passed
// deadline leave by exception.
void TSftpClient::WaitSlice(std::int64_t ADeadline) {
    if (FInterrupted) {
        Drop();
        throw EIdClosedSocket("The connection was interrupted.");
    }
    const int ready = ssh_channel_poll_timeout(static_cast<ssh_channel>(FChannel), SliceMs, 0);
    if (ready == SSH_EOF) Lost(RSConnectionClosedGracefully);
    if (ready < 0) {
        // Interrupt shuts the socket down, which makes the poll itself fail. The flag is looked at
        // again so that this is told as an interruption and not as a lost connection.
        if (FInterrupted) {
            Drop();
            throw EIdClosedSocket("The connection was interrupted.");
        }
        Lost(std::string("The connection was lost: ") + ssh_get_error(FSsh->Session));
    }
    if (ready > 0) return;
    if (OnWait) OnWait(this);
    if (ADeadline >= 0 && MonotonicMs() > ADeadline) {
        // Dropped and not merely reported: a reply arriving late would otherwise be read as the
        // answer to the next request.
        Drop();
        throw EIdReadTimeout(RSReadTimeout);
    }
}

// Moves what the channel holds now into FInput without waiting, and tells whether there was
// anything.
bool TSftpClient::TakeInput() {
    char buffer[65536];
    bool took = false;
    for (;;) {
        const int count =
            ssh_channel_read_nonblocking(static_cast<ssh_channel>(FChannel), buffer, sizeof buffer, 0);
        if (count > 0) {
            FInput.append(buffer, static_cast<std::size_t>(count));
            took = true;
            continue;
        }
        if (count == SSH_EOF) {
            // Data that came before the end is handed on first, so that a complete last reply can
            // still be read. The next call meets the end again and reports it.
            if (took) return true;
            Lost(RSConnectionClosedGracefully);
        }
        if (count < 0) Lost(std::string("The connection was lost: ") + ssh_get_error(FSsh->Session));
        return took;
    }
}

void TSftpClient::Send(const std::string& APacket) {
    if (!FChannel) throw EIdNotConnected(RSNotConnected);
    auto* channel = static_cast<ssh_channel>(FChannel);
    std::size_t done = 0;
    std::int64_t deadline = Deadline();
    while (done < APacket.size()) {
        // With the flag set WaitSlice does not wait but drops the connection and throws; the same
        // holds after a failed write below.
        if (FInterrupted) WaitSlice(deadline);
        // Written within the server's window the library never waits for it; meanwhile the
        // replies already here are taken, and with them the window's adjustments.
        const std::uint32_t window = ssh_channel_window_size(channel);
        if (window == 0) {
            // A full window opens only when the server's adjustment is read, and a server whose
            // replies nobody takes may stop reading. So input is drained first, and a slice is
            // waited when there was none.
            if (!TakeInput()) WaitSlice(deadline);
            continue;
        }
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(window, APacket.size() - done));
        const int written = ssh_channel_write(channel, APacket.data() + done, chunk);
        if (written < 0) {
            if (FInterrupted) WaitSlice(deadline);
            Lost(std::string("The connection was lost: ") + ssh_get_error(FSsh->Session));
        }
        done += static_cast<std::size_t>(written);
        // The limit starts anew after a write, so it bounds a standstill and not the time a large
        // packet takes on a slow line.
        deadline = Deadline();
    }
}

// Takes exactly one packet off the front of FInput and leaves the rest for the next call. In the
// buffer bytes 0 to 3 are the length, byte 4 the type, bytes 5 to 8 the id, and the body starts at
// 9.
TSftpClient::TReply TSftpClient::ReadReply() {
    if (!FChannel) throw EIdNotConnected(RSNotConnected);
    std::int64_t deadline = Deadline();
    for (;;) {
        if (FInput.size() >= 4) {
            const std::uint32_t size = Get32At(FInput, 0);
            // Judged as soon as the length is known, before the body is waited for, so that a
            // nonsensical length cannot make FInput grow without bound.
            if (size < 1 || size > MaxPacket) Lost("The server sent an SFTP packet of " + std::to_string(size) + " bytes.");
            if (FInput.size() >= 4 + static_cast<std::size_t>(size)) {
                TReply reply;
                reply.Type = static_cast<std::uint8_t>(FInput[4]);
                std::size_t start = 5;
                if (reply.Type != fxpVersion) {
                    if (size < 5) Lost("The server sent a malformed SFTP packet.");
                    reply.Id = Get32At(FInput, 5);
                    start = 9;
                }
                // The packet ends at 4 + size. A status with size 9 has start 9, which leaves 4 +
                // 9 - 9 = 4 body bytes; a version packet of size 5 has start 5 and also leaves 4.
                reply.Body = FInput.substr(start, 4 + size - start);
                FInput.erase(0, 4 + static_cast<std::size_t>(size));
                return reply;
            }
        }
        if (TakeInput()) {
            // Any arriving bytes renew the limit, so a long reply that keeps coming does not time
            // out.
            deadline = Deadline();
            continue;
        }
        WaitSlice(deadline);
    }
}

// Sends and returns at once with the id. WriteFile and ReadFile use this to have several requests
// under way and match the replies by that id.
std::uint32_t TSftpClient::Request(std::uint8_t AType, const std::string& ABody) {
    const std::uint32_t id = FNextId++;
    std::string body;
    Put32(body, id);
    body += ABody;
    Send(Packet(AType, body));
    return id;
}

// Takes the next reply as the answer to its own request, so no other request may be in flight when
// it is called; a foreign id costs the connection.
TSftpClient::TReply TSftpClient::Call(std::uint8_t AType, const std::string& ABody) {
    const std::uint32_t id = Request(AType, ABody);
    TReply reply = ReadReply();
    if (reply.Id != id) Lost("The server answered a request that was not made.");
    return reply;
}

// Turns a refusal into an exception and does not return. A reply that is no status at all means
// the two sides are out of step, so the connection is dropped; after a proper status it stays
// usable.
[[noreturn]] void TSftpClient::RaiseStatus(const TReply& AReply, const std::string& AWhat) {
    if (AReply.Type != fxpStatus) Lost("The server sent an SFTP reply of another kind.");
    TCursor cursor(AReply.Body);
    const std::uint32_t status = cursor.Get32();
    // The text after the code is optional here: a body that ends with the code gives an empty
    // message, which StatusName fills below.
    std::string message = cursor.AtEnd() ? std::string() : cursor.GetString();
    // What the server says is outside input: one line of printable text, bounded.
    message.erase(std::remove_if(message.begin(), message.end(),
                                 [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
                  message.end());
    if (message.size() > 200) message.resize(200);
    if (message.empty()) message = StatusName(status);
    throw EIdProtocolReplyError(ReplyCodeOfStatus(status), AWhat + ": " + message);
}

void TSftpClient::CheckStatus(const TReply& AReply, const std::string& AWhat) {
    // The size is tested before Get32At, which does not check it. Anything but a plain success
    // goes to RaiseStatus, replies of another kind included.
    if (AReply.Type == fxpStatus && AReply.Body.size() >= 4 && Get32At(AReply.Body, 0) == fxOk) return;
    RaiseStatus(AReply, AWhat);
}

// --- connecting ---

void TSftpClient::OpenSocket(const std::string& AHost, int APort, TIdIPVersion AIPVersion) {
    addrinfo hints{};
    hints.ai_family = AIPVersion == ipV4 ? AF_INET : AIPVersion == ipV6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &found);
    if (lookup != 0) throw EIdSocketError(11001, "Host not found: " + AHost + " (" + gai_strerror(lookup) + ").");
    // Frees the address list on every way out, the exceptions below included.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    const int limit = FReadTimeout > 0 ? FReadTimeout : DefaultConnectMs;
    // Remembers the latest failure while the addresses are tried in turn; the final error is
    // worded from it.
    int lastError = ECONNREFUSED;
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const int fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        {
            const std::lock_guard<std::mutex> lock(FSocketLock);
            // Made known before the connect starts, so that Interrupt can shut the socket down
            // from another thread during the wait. The lock keeps it from using a number that is
            // being replaced.
            FSocket = fd;
        }
        // The socket does not block, so a connect under way reports EINPROGRESS. Its outcome is
        // known once the socket turns writable, and is then fetched with SO_ERROR, where 0 means
        // connected.
        int error = connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        const std::int64_t end = MonotonicMs() + limit;
        while (error == EINPROGRESS) {
            if (FInterrupted) break;
            pollfd entry{fd, POLLOUT, 0};
            const int ready = poll(&entry, 1, SliceMs);
            if (ready > 0) {
                socklen_t size = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                break;
            }
            if (OnWait) OnWait(this);
            if (MonotonicMs() > end) error = ETIMEDOUT;
        }
        if (error == 0 && !FInterrupted) return;
        {
            const std::lock_guard<std::mutex> lock(FSocketLock);
            // Forgotten before it is closed: the system may give the number to another file at
            // once, and Interrupt must not shut that one down.
            FSocket = -1;
        }
        close(fd);
        if (FInterrupted) throw EIdClosedSocket("The connection was interrupted.");
        // A time-out ends the whole attempt, whereas other errors go on to the next address.
        if (error == ETIMEDOUT) throw EIdConnectTimeout(RSConnectTimeout);
        lastError = error;
    }
    // The numbers are those of Winsock: 10061 for a refused connection and 10065, host
    // unreachable, for all other causes.
    throw EIdSocketError(lastError == ECONNREFUSED ? 10061 : 10065,
                         "Could not connect to " + AHost + " port " + std::to_string(APort) + ": " +
                             std::strerror(lastError) + ".");
}

void TSftpClient::Connect(const std::string& AHost, int APort, TIdIPVersion AIPVersion, const TSshHostCheck& ACheck,
                          const TSshLogin& ALogin) {
    // What is left of an earlier connection goes first, and the state that belongs to one session
    // is reset, so the same object can connect again. An interrupt asked for before this point is
    // forgotten.
    Release();
    FInterrupted = false;
    FInput.clear();
    FAcceptedKey.clear();
    FPosixRename = false;
    try {
        Status("Connecting to " + AHost + ".");
        OpenSocket(AHost, APort, AIPVersion);
        ssh_session session = ssh_new();
        if (!session) throw EIdException("The SSH library could not start a session.");
        // Stored at once, so that Drop in the handler below frees the session whatever step fails.
        FSsh->Session = session;
        const int verbosity = SSH_LOG_NOLOG;
        const int port = APort;
        const int no = 0;
        int fd = FSocket;
        // Nothing of the user's own SSH configuration changes what the session does.
        ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
        ssh_options_set(session, SSH_OPTIONS_HOST, AHost.c_str());
        ssh_options_set(session, SSH_OPTIONS_PORT, &port);
        ssh_options_set(session, SSH_OPTIONS_USER, ALogin.User.c_str());
        // An empty name is replaced by /dev/null and not left out, because the library would
        // otherwise fall back to its default known-hosts files.
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS,
                        ACheck.UserKnownHosts.empty() ? "/dev/null" : ACheck.UserKnownHosts.c_str());
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS,
                        ACheck.OwnKnownHosts.empty() ? "/dev/null" : ACheck.OwnKnownHosts.c_str());
        ssh_options_set(session, SSH_OPTIONS_FD, &fd);
        // The key exchange: without blocking, so that its wait is sliced as every other.
        ssh_set_blocking(session, 0);
        // One limit for the whole key exchange; unlike the deadlines of Send and ReadReply it is
        // not renewed by progress.
        const std::int64_t end = MonotonicMs() + (FReadTimeout > 0 ? FReadTimeout : DefaultConnectMs);
        for (;;) {
            const int rc = ssh_connect(session);
            if (rc == SSH_OK) break;
            if (rc != SSH_AGAIN) {
                if (FInterrupted) throw EIdClosedSocket("The connection was interrupted.");
                throw EIdConnClosedGracefully(std::string("The SSH connection failed: ") + ssh_get_error(session));
            }
            if (FInterrupted) throw EIdClosedSocket("The connection was interrupted.");
            // Writability is asked for only while the library has output pending. A socket is
            // nearly always writable, so asking without need would make poll return at once and
            // the loop spin.
            pollfd entry{fd, static_cast<short>(POLLIN | ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0};
            if (poll(&entry, 1, SliceMs) == 0 && OnWait) OnWait(this);
            if (MonotonicMs() > end) throw EIdReadTimeout(RSReadTimeout);
        }
        // The login calls and the channel opening below expect a blocking session; the time-out
        // set next is what limits their waits.
        ssh_set_blocking(session, 1);
        SetReadTimeout(FReadTimeout);
        Status("Connected.");
        // Comes before the login so that no password or key is offered to a server whose host key
        // was not accepted.
        CheckHostKey(AHost, APort, ACheck);
        LogIn(ALogin);
        StartSftp();
    } catch (...) {
        Drop();
        throw;
    }
}

// Returns normally only for an accepted key and throws otherwise. A pin, when given, decides alone
// and the known-hosts files are not asked; without one the library looks in the two files set in
// Connect.
void TSftpClient::CheckHostKey(const std::string& AHost, int APort, const TSshHostCheck& ACheck) {
    ssh_session session = FSsh->Session;
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK) throw EIdException("The server sent no host key.");
    unsigned char* hash = nullptr;
    std::size_t hashSize = 0;
    TSshHostKey host;
    host.Host = AHost;
    host.Port = APort;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    host.KeyType = type ? type : "unknown";
    const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashSize);
    // Freed before the result is judged, so that the failing way releases it too.
    ssh_key_free(key);
    if (hashed != SSH_OK) throw EIdException("The server's host key could not be read.");
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashSize);
    ssh_clean_pubkey_hash(&hash);
    host.Fingerprint = text ? text : "";
    ssh_string_free_char(text);

    bool known = false;
    if (!ACheck.Pin.empty()) {
        // Compared as text, so the pin must have the form the library gives, "SHA256:" and 43
        // base64 characters, which is also what NormalizeSshFingerprint returns.
        known = host.Fingerprint == ACheck.Pin;
        if (!known) {
            host.State = hkChanged;
            host.Pinned = ACheck.Pin;
        }
    } else {
        switch (ssh_session_is_known_server(session)) {
            case SSH_KNOWN_HOSTS_OK:
                known = true;
                break;
            case SSH_KNOWN_HOSTS_CHANGED:
            // The host is on record, but with a key of another type. That counts as changed and
            // not as new, so OnHostKey cannot approve it.
            case SSH_KNOWN_HOSTS_OTHER:
                host.State = hkChanged;
                break;
            default:
                host.State = hkUnknown;
                break;
        }
    }
    if (!known && host.State == hkChanged) {
        // Asked only so that the person is warned: a changed key is refused whatever the answer.
        if (OnHostKey) OnHostKey(this, host);
        throw ESshHostKeyError("The server's host key " + host.Fingerprint + " (" + host.KeyType +
                                   ") is not the one known for " + AHost +
                                   (host.Pinned.empty() ? std::string() : " (pinned: " + host.Pinned + ")") +
                                   ": the connection was refused before any login.",
                               host.Fingerprint, true);
    }
    if (!known) {
        // Without a handler nobody can vouch for an unknown key, so it is refused.
        const THostKeyDecision decision = OnHostKey ? OnHostKey(this, host) : hdRefuse;
        if (decision == hdRefuse)
            throw ESshHostKeyError("The server's host key " + host.Fingerprint + " (" + host.KeyType +
                                       ") is not known: the connection was refused before any login.",
                                   host.Fingerprint, false);
        // With no file of its own to write to, "trust always" holds for this connection only.
        if (decision == hdTrustAlways && !ACheck.OwnKnownHosts.empty()) {
            char* entry = nullptr;
            std::error_code error;
            const std::filesystem::path file(ACheck.OwnKnownHosts);
            // The rights are set just on a folder made here; an existing one keeps its own. The
            // calls take an error code and so do not throw: a key that cannot be saved is reported
            // as a status and the login goes on.
            if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), error)) {
                std::filesystem::create_directories(file.parent_path(), error);
                chmod(file.parent_path().c_str(), 0700);
            }
            bool saved = false;
            if (ssh_session_export_known_hosts_entry(session, &entry) == SSH_OK && entry) {
                std::ofstream out(ACheck.OwnKnownHosts, std::ios::app);
                out << entry << '\n';
                saved = static_cast<bool>(out);
                ssh_string_free_char(entry);
                chmod(ACheck.OwnKnownHosts.c_str(), 0600);
            }
            Status(saved ? "Host key saved in " + ACheck.OwnKnownHosts + "."
                         : "The host key could not be saved in " + ACheck.OwnKnownHosts + ".");
        }
    }
    FAcceptedKey = host.Fingerprint;
    Status("Host key " + host.Fingerprint + " accepted.");
}

// Tries none, key file, agent, password and keyboard-interactive in this order, skipping what is
// not configured or not offered by the server. It returns on the first success and throws when all
// have failed.
void TSftpClient::LogIn(const TSshLogin& ALogin) {
    ssh_session session = FSsh->Session;
    // Throws without dropping the connection, because the handler in Connect does that for every
    // failure.
    auto lost = [&] {
        if (FInterrupted) throw EIdClosedSocket("The connection was interrupted.");
        throw EIdConnClosedGracefully(std::string("The SSH connection failed: ") + ssh_get_error(session));
    };
    // Needed even where it is sure to be refused: the refusal brings the list of methods that
    // ssh_userauth_list returns below.
    int rc = ssh_userauth_none(session, nullptr);
    if (rc == SSH_AUTH_SUCCESS) {
        Status("Authenticated without a password.");
        return;
    }
    if (rc == SSH_AUTH_ERROR) lost();
    const int methods = ssh_userauth_list(session, nullptr);
    std::vector<std::string> tried;
    // Whether a way's answer logged in (said so); a refusal is noted, a lost session raised.
    auto loggedIn = [&](int ARc, const char* ADone, const char* AWay) {
        if (ARc == SSH_AUTH_SUCCESS) {
            Status(ADone);
            return true;
        }
        if (ARc == SSH_AUTH_ERROR) lost();
        // Reached for any answer that is neither success nor error, so the caller moves on to its
        // next way; the names end up in the final message.
        tried.push_back(AWay);
        return false;
    };
    bool keyUnreadable = false;  // the other ways are tried; the login fails with this reason
    if (!ALogin.KeyFile.empty() && (methods & SSH_AUTH_METHOD_PUBLICKEY)) {
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_file(ALogin.KeyFile.c_str(),
                                        ALogin.KeyPassphrase.empty() ? nullptr : ALogin.KeyPassphrase.c_str(), nullptr,
                                        nullptr, &key) != SSH_OK) {
            keyUnreadable = true;
        } else {
            rc = ssh_userauth_publickey(session, nullptr, key);
            // Freed before loggedIn, which may throw.
            ssh_key_free(key);
            if (loggedIn(rc, "Authenticated with public key.", "the key file")) return;
        }
    }
    // An empty socket name means no agent is asked, even when the environment names one.
    if (!ALogin.AgentSocket.empty() && (methods & SSH_AUTH_METHOD_PUBLICKEY)) {
        ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, ALogin.AgentSocket.c_str());
        if (loggedIn(ssh_userauth_agent(session, nullptr), "Authenticated with a key of the SSH agent.",
                     "the agent's keys"))
            return;
    }
    if (!ALogin.Password.empty() && (methods & SSH_AUTH_METHOD_PASSWORD)) {
        if (loggedIn(ssh_userauth_password(session, nullptr, ALogin.Password.c_str()), "Authenticated with password.",
                     "the password"))
            return;
    }
    if (!ALogin.Password.empty() && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
        // The server asks for the password its own way: each hidden prompt gets it, at most
        // a few rounds.
        rc = ssh_userauth_kbdint(session, nullptr, nullptr);
        // SSH_AUTH_INFO means that the server has prompts to answer. If it still asks after four
        // rounds, the code stays SSH_AUTH_INFO and loggedIn notes it as a refusal.
        for (int round = 0; rc == SSH_AUTH_INFO && round < 4; ++round) {
            const int prompts = ssh_userauth_kbdint_getnprompts(session);
            for (int i = 0; i < prompts; ++i) {
                char echo = 0;
                // The echo flag tells the prompts apart: a visible one is answered with the user
                // name, a hidden one with the password.
                ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
                ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i),
                                              echo ? ALogin.User.c_str() : ALogin.Password.c_str());
            }
            rc = ssh_userauth_kbdint(session, nullptr, nullptr);
        }
        if (loggedIn(rc, "Authenticated with keyboard-interactive.", "keyboard-interactive")) return;
    }
    // Told in preference to the list of refused ways, since the unreadable key file is what the
    // user can put right.
    if (keyUnreadable)
        throw ESshLoginError("The key file " + ALogin.KeyFile +
                             " could not be read: it is no private key, or its passphrase is wrong or missing.");
    std::string list;
    for (const std::string& way : tried) list += (list.empty() ? "" : ", ") + way;
    throw ESshLoginError(tried.empty() ? std::string("The server accepts no way of logging in that is configured "
                                                     "(a password, a key file or the SSH agent).")
                                       : "The server refused the login (tried " + list + ").");
}

void TSftpClient::StartSftp() {
    ssh_session session = FSsh->Session;
    ssh_channel channel = ssh_channel_new(session);
    if (!channel) throw EIdException("The SSH library could not make a channel.");
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
        // Not yet stored in FChannel, so Release would not find it; it has to be freed here.
        ssh_channel_free(channel);
        throw EIdProtocolReplyError(502, std::string("The server offers no SFTP: ") + ssh_get_error(session));
    }
    // Set before the first Send, which refuses to work without it.
    FChannel = channel;
    std::string body;
    Put32(body, 3);
    Send(Packet(fxpInit, body));
    const TReply version = ReadReply();
    if (version.Type != fxpVersion) Lost("The server did not start SFTP.");
    TCursor cursor(version.Body);
    const std::uint32_t number = cursor.Get32();
    // Higher numbers pass: the two sides use the lower of their versions, and this one announced
    // 3.
    if (number < 3) Lost("The server speaks SFTP version " + std::to_string(number) + " only.");
    // After the number come name and value pairs up to the end of the body, one for each
    // extension. Unknown ones are read and passed over.
    while (!cursor.AtEnd()) {
        const std::string name = cursor.GetString();
        const std::string data = cursor.GetString();
        if (name == "posix-rename@openssh.com" && data == "1") FPosixRename = true;
    }
    Status("SFTP session started.");
}

// Frees whatever exists and clears it, so it may be called at any stage and repeatedly. The
// channel goes before the session because freeing the session would free its channels too.
void TSftpClient::Release() {
    if (FChannel) {
        ssh_channel_free(static_cast<ssh_channel>(FChannel));
        FChannel = nullptr;
    }
    if (FSsh->Session) {
        // The library closes the socket it was given.
        ssh_free(FSsh->Session);
        FSsh->Session = nullptr;
        const std::lock_guard<std::mutex> lock(FSocketLock);
        FSocket = -1;
    }
    // Catches a socket that no session has taken over, as when the attempt fails between
    // OpenSocket and ssh_new. After the branch above FSocket is -1 and nothing is closed twice.
    int fd = -1;
    {
        const std::lock_guard<std::mutex> lock(FSocketLock);
        std::swap(fd, FSocket);
    }
    if (fd >= 0) close(fd);
    FInput.clear();
}

void TSftpClient::Disconnect() {
    if (FChannel && FSsh->Session) {
        // The channel goes first: a disconnect frees what is left of the session's channels.
        ssh_channel_close(static_cast<ssh_channel>(FChannel));
        ssh_channel_free(static_cast<ssh_channel>(FChannel));
        FChannel = nullptr;
        // The library's disconnect lets go of a socket it was given without closing it;
        // whether it is still that socket is asked of the socket itself.
        const std::lock_guard<std::mutex> lock(FSocketLock);
        // Device and inode identify the open socket, while its number alone does not: once closed,
        // the number may already belong to something else. It is closed below only when both still
        // match.
        struct stat before {};
        const bool known = FSocket >= 0 && fstat(FSocket, &before) == 0;
        ssh_disconnect(FSsh->Session);
        struct stat after {};
        if (known && fstat(FSocket, &after) == 0 && after.st_ino == before.st_ino && after.st_dev == before.st_dev)
            close(FSocket);
        FSocket = -1;
    }
    Release();
}

void TSftpClient::Drop() {
    {
        const std::lock_guard<std::mutex> lock(FSocketLock);
        // Shut before anything is freed, so that what the library may still send while freeing
        // fails at once and does not wait for the server.
        if (FSocket >= 0) shutdown(FSocket, SHUT_RDWR);
    }
    Release();
}

void TSftpClient::Interrupt() {
    // The flag is set before the shutdown, so the waiter that wakes up finds it and reports an
    // interruption. Nothing is freed here, because the thread inside a request is still using the
    // session; it cleans up itself. The flag stays set until the next Connect.
    FInterrupted = true;
    const std::lock_guard<std::mutex> lock(FSocketLock);
    if (FSocket >= 0) shutdown(FSocket, SHUT_RDWR);
}

// For use between requests: with a reply outstanding, its arrival would look like unasked input
// and cost the connection. The poll has a limit of 0 and so does not wait.
bool TSftpClient::ClosedWhileIdle() {
    if (!FChannel) return false;
    auto* channel = static_cast<ssh_channel>(FChannel);
    const int ready = ssh_channel_poll_timeout(channel, 0, 0);
    if (ready == 0 && ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel)) return false;
    // Closed, broken, or a reply nobody asked for: the session cannot be trusted on.
    Drop();
    return true;
}

// --- requests ---

std::string TSftpClient::RealPath(const std::string& APath) {
    const TReply reply = Call(fxpRealpath, PathBody(APath));
    if (reply.Type != fxpName) RaiseStatus(reply, "Cannot resolve " + APath);
    TCursor cursor(reply.Body);
    // The answer is a name list with a count in front; the first name is the resolved path and the
    // rest is ignored.
    if (cursor.Get32() < 1) Lost("The server named no folder.");
    return cursor.GetString();
}

// An empty result means precisely that the server knows no such file; other refusals, a denied
// permission for one, raise. Asks with fxpStat, so a link gives the attributes of its target.
std::optional<TSftpAttributes> TSftpClient::Stat(const std::string& APath) {
    const TReply reply = Call(fxpStat, PathBody(APath));
    if (reply.Type == fxpAttrs) {
        TCursor cursor(reply.Body);
        return cursor.GetAttributes();
    }
    if (reply.Type == fxpStatus && reply.Body.size() >= 4 && Get32At(reply.Body, 0) == fxNoSuchFile) return std::nullopt;
    RaiseStatus(reply, "Cannot read the attributes of " + APath);
}

// One fxpReaddir brings a batch of entries, and the request is repeated on the same handle until
// the server answers with the end-of-file status.
std::vector<TSftpName> TSftpClient::ReadFolder(const std::string& APath) {
    const TReply opened = Call(fxpOpendir, PathBody(APath));
    if (opened.Type != fxpHandle) RaiseStatus(opened, "Cannot list " + APath);
    const std::string handle = TCursor(opened.Body).GetString();
    std::vector<TSftpName> names;
    try {
        for (;;) {
            std::string body;
            PutString(body, handle);
            const TReply reply = Call(fxpReaddir, body);
            if (reply.Type == fxpStatus && reply.Body.size() >= 4 && Get32At(reply.Body, 0) == fxEof) break;
            if (reply.Type != fxpName) RaiseStatus(reply, "Cannot list " + APath);
            TCursor cursor(reply.Body);
            const std::uint32_t count = cursor.Get32();
            for (std::uint32_t i = 0; i < count; ++i) {
                TSftpName name;
                name.Name = cursor.GetString();
                cursor.GetString();  // the long form, as ls -l would print it
                // Read before "." and ".." are sorted out, since the next entry begins behind
                // these attributes.
                name.Attributes = cursor.GetAttributes();
                if (name.Name == "." || name.Name == "..") continue;
                names.push_back(std::move(name));
            }
            // Tested after a whole batch, whose size MaxPacket bounds, so a listing without end
            // cannot fill the memory.
            if (names.size() > MaxFolderEntries)
                throw EIdException("The server listed more than " + std::to_string(MaxFolderEntries) + " entries in " +
                                   APath + ".");
        }
    } catch (...) {
        CloseAfterFailure(handle);
        throw;
    }
    CloseHandle(handle);
    return names;
}

// Closes the handle so that the server does not keep it open, and hides any error of doing so.
// When the failure has already cost the connection there is nothing left to close.
void TSftpClient::CloseAfterFailure(const std::string& AHandle) {
    if (!Connected()) return;
    try {
        CloseHandle(AHandle);
    } catch (...) {
        // the failure's own error is the one told
    }
}

void TSftpClient::MakeFolder(const std::string& APath) {
    std::string body = PathBody(APath);
    // Attribute flags of 0: no permissions are asked for and the server applies its own.
    Put32(body, 0);
    CheckStatus(Call(fxpMkdir, body), "Cannot make the folder " + APath);
}

void TSftpClient::RemoveFolder(const std::string& APath) {
    CheckStatus(Call(fxpRmdir, PathBody(APath)), "Cannot remove the folder " + APath);
}

void TSftpClient::Remove(const std::string& APath) {
    CheckStatus(Call(fxpRemove, PathBody(APath)), "Cannot remove " + APath);
}

void TSftpClient::Rename(const std::string& AFrom, const std::string& ATo) {
    std::string body = PathBody(AFrom);
    PutString(body, ATo);
    CheckStatus(Call(fxpRename, body), "Cannot rename " + AFrom + " to " + ATo);
}

// An extension of OpenSSH that replaces an existing target in one step. It does not check
// FPosixRename itself; a server that did not announce the extension answers with a refusal, which
// raises.
void TSftpClient::PosixRename(const std::string& AFrom, const std::string& ATo) {
    std::string body;
    PutString(body, "posix-rename@openssh.com");
    PutString(body, AFrom);
    PutString(body, ATo);
    CheckStatus(Call(fxpExtended, body), "Cannot rename " + AFrom + " to " + ATo);
}

void TSftpClient::SetTimes(const std::string& APath, std::int64_t AModifiedSeconds) {
    std::string body = PathBody(APath);
    Put32(body, attrAcModTime);
    // Access time first, then modification time, both set to the same value because the flag
    // covers the pair. The protocol has 32 bits for each, so the seconds must lie between 0 and
    // 4294967295.
    Put32(body, static_cast<std::uint32_t>(AModifiedSeconds));
    Put32(body, static_cast<std::uint32_t>(AModifiedSeconds));
    CheckStatus(Call(fxpSetstat, body), "Cannot set the time of " + APath);
}

// Returns the server's handle, a string without meaning to the client. The caller must give it
// back through CloseHandle or CloseAfterFailure on every way out.
std::string TSftpClient::OpenHandle(const std::string& APath, std::uint32_t AFlags, const std::string& AWhat) {
    std::string body = PathBody(APath);
    Put32(body, AFlags);
    Put32(body, 0);
    const TReply reply = Call(fxpOpen, body);
    if (reply.Type != fxpHandle) RaiseStatus(reply, AWhat);
    return TCursor(reply.Body).GetString();
}

void TSftpClient::CloseHandle(const std::string& AHandle) {
    // A handle travels as a length-prefixed string just like a path, so PathBody serves for both.
    CheckStatus(Call(fxpClose, PathBody(AHandle)), "The server could not close the file");
}

// Sends up to PipelineDepth blocks ahead of their answers, so that the line's delay is not paid
// for every block. ARead must deliver the data from AOffset on, as nothing here moves its
// position. Returns false when AOnSent stopped the transfer, and true when ARead came to its end;
// a refusal raises.
bool TSftpClient::WriteFile(const std::string& APath, std::int64_t AOffset,
                            const std::function<std::int64_t(char*, std::int64_t)>& ARead,
                            const std::function<bool(std::int64_t)>& AOnSent) {
    const std::string handle =
        OpenHandle(APath, fxfWrite | fxfCreat | (AOffset == 0 ? std::uint32_t{fxfTrunc} : 0u), "Cannot open " + APath + " for writing");
    std::set<std::uint32_t> inFlight;
    std::optional<TReply> failure;
    bool whole = true;
    try {
        if (AOffset > 0) {
            // What lies beyond the part that is kept goes, so that the file ends as the local one.
            std::string body;
            PutString(body, handle);
            Put32(body, attrSize);
            Put64(body, static_cast<std::uint64_t>(AOffset));
            CheckStatus(Call(fxpFsetstat, body), "Cannot cut " + APath);
        }
        std::string block(static_cast<std::size_t>(BlockSize), '\0');
        std::int64_t offset = AOffset;
        std::int64_t sent = 0;
        bool more = true;
        while (more || !inFlight.empty()) {
            // Refills the pipeline. From AOffset 1000 with reads of 400 bytes the writes go to
            // 1000, 1400 and 1800; a short read just makes a shorter write, because the offset
            // grows by what was read.
            while (more && !failure && inFlight.size() < static_cast<std::size_t>(PipelineDepth)) {
                const std::int64_t count = ARead(block.data(), BlockSize);
                if (count <= 0) {
                    more = false;
                    break;
                }
                std::string body;
                PutString(body, handle);
                Put64(body, static_cast<std::uint64_t>(offset));
                PutString(body, block.substr(0, static_cast<std::size_t>(count)));
                inFlight.insert(Request(fxpWrite, body));
                offset += count;
                // Counts from this call's start without AOffset, and counts bytes handed to the
                // connection, not yet confirmed by the server.
                sent += count;
                if (!AOnSent(sent)) {
                    more = false;
                    // The block just sent stays sent; its answer is still awaited with the others.
                    whole = false;
                }
            }
            if (inFlight.empty()) break;
            TReply reply = ReadReply();
            if (inFlight.erase(reply.Id) == 0) Lost("The server answered a request that was not made.");
            // The first refusal stops new writes and is kept. The loop goes on until the
            // outstanding replies are in, or the closing Call would meet one of them in place of
            // its own.
            if (!(reply.Type == fxpStatus && reply.Body.size() >= 4 && Get32At(reply.Body, 0) == fxOk) && !failure) {
                failure = std::move(reply);
                more = false;
            }
        }
    } catch (...) {
        CloseAfterFailure(handle);
        throw;
    }
    if (failure) {
        try {
            CloseHandle(handle);
        } catch (...) {
            // the write's refusal is the one told
        }
        RaiseStatus(*failure, "Cannot write " + APath);
    }
    // Not shielded from errors: a server may report trouble with the data only at the close, and
    // the upload then counts as failed.
    CloseHandle(handle);
    return whole;
}

// Returns up to ACount bytes from AStart, fewer when the file ends earlier, and nothing when
// AOnReceived stopped it. The range is held in memory. An ACount of 0 opens and closes the file
// and gives an empty string.
std::optional<std::string> TSftpClient::ReadFile(const std::string& APath, std::int64_t AStart, std::int64_t ACount,
                                                 const std::function<bool(std::int64_t)>& AOnReceived) {
    const std::string handle = OpenHandle(APath, fxfRead, "Cannot open " + APath + " for reading");
    std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> inFlight;  // id: offset, count
    // Kept by offset, because replies may arrive in another order than the requests; the map
    // brings them back in file order.
    std::map<std::int64_t, std::string> parts;
    std::optional<std::int64_t> end;  // where the file was found to end
    bool stopped = false;
    std::optional<TReply> failure;
    std::int64_t next = AStart;
    std::int64_t received = 0;
    try {
        const std::int64_t last = AStart + ACount;
        while (true) {
            while (!stopped && !failure && !end && next < last && inFlight.size() < static_cast<std::size_t>(PipelineDepth)) {
                // The last request is cut to the range: with blocks of 100 bytes and ACount 250
                // the counts are 100, 100 and 50.
                const std::int64_t count = std::min(BlockSize, last - next);
                std::string body;
                PutString(body, handle);
                Put64(body, static_cast<std::uint64_t>(next));
                Put32(body, static_cast<std::uint32_t>(count));
                inFlight[Request(fxpRead, body)] = {next, count};
                next += count;
            }
            if (inFlight.empty()) break;
            TReply reply = ReadReply();
            const auto request = inFlight.find(reply.Id);
            if (request == inFlight.end()) Lost("The server answered a request that was not made.");
            // Copied out of the entry, as the erase below destroys it.
            const auto [offset, count] = request->second;
            inFlight.erase(request);
            if (reply.Type == fxpData) {
                std::string data = TCursor(reply.Body).GetString();
                if (static_cast<std::int64_t>(data.size()) > count) Lost("The server sent more than was asked.");
                // A short read is where the file ends.
                const std::int64_t reached = offset + static_cast<std::int64_t>(data.size());
                // The smallest end found wins, whatever the order of the replies: 30 bytes for a
                // request of 100 at offset 200 give 230, and a later end of file at offset 300
                // leaves it there. Once set, no further request is sent.
                if (static_cast<std::int64_t>(data.size()) < count) end = std::min(end.value_or(reached), reached);
                received += static_cast<std::int64_t>(data.size());
                parts[offset] = std::move(data);
                // A stop ends new requests, while those under way are still collected so that the
                // handle can be closed in step.
                if (!stopped && !AOnReceived(received)) stopped = true;
            } else if (reply.Type == fxpStatus && reply.Body.size() >= 4 && Get32At(reply.Body, 0) == fxEof) {
                end = std::min(end.value_or(offset), offset);
            } else if (!failure) {
                failure = std::move(reply);
            }
        }
    } catch (...) {
        CloseAfterFailure(handle);
        throw;
    }
    try {
        CloseHandle(handle);
    } catch (...) {
        // After a failed read the read's own reason is raised below, and that of the close is
        // dropped.
        if (!failure) throw;
    }
    if (failure) RaiseStatus(*failure, "Cannot read " + APath);
    if (stopped) return std::nullopt;
    std::string data;
    for (const auto& [offset, part] : parts) {
        // Joins the parts only as long as they follow without a gap. With parts of 100 bytes at 0,
        // 30 at 100 and another at 200, the third is expected at 130, so the result ends there
        // with 130 bytes.
        if (offset != AStart + static_cast<std::int64_t>(data.size())) break;
        data += part;
    }
    return data;
}

}  // namespace morva
