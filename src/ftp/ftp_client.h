// The FTP client component: the control session (connecting directly or through an FTP
// proxy, login, transfer type, directory change), the server's features, file and directory
// commands, uploads, downloads and listings over a data connection in passive mode (the
// client connects to the server) or active mode (the server connects to a one-shot listener
// of the client), and aborting a running transfer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ftp/proxy_settings.h"
#include "net/core/tcp_connection.h"
#include "net/tls/tls_io_handler.h"
#include "platform/stream.h"

namespace morva {

class TIdSocketHandle;

enum TIdFTPTransferType { ftASCII, ftBinary };

// Whether a session asks for TLS (AUTH TLS after the greeting): never; when the server
// offers it, going on in plain when it refuses; or always, ending the session before the
// login when the server refuses it or its certificate fails the trust check.
enum TIdFtpTlsMode { tlsOff, tlsAuto, tlsRequired };

// Whether passive mode on an IPv4 session asks with EPSV instead of PASV: never; when the
// server's features list EPSV; or always. Either way a server that does not know EPSV (500,
// 502) gets PASV for the rest of the session. An IPv6 session always uses EPSV (and EPRT).
enum TIdFtpEpsvMode { epsvOff, epsvAuto, epsvOn };

using TIdFtpAfterGet = std::function<void(TComponent* ASender, TStream& VStream)>;

class TIdSimpleServer;
struct TIdFtpListItem;
class TIdFtpListParser;

// A time as the server states it (MDTM): UTC, to the millisecond.
struct TIdFtpTime {
    int Year = 1970;
    int Month = 1;
    int Day = 1;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;

    // "YYYYMMDDHHMMSS", followed by ".sss" when asked for.
    std::string ToText(bool AWithMilliseconds = false) const;
    // From "YYYYMMDDHHMMSS" with an optional fraction of a second ("." and 1 or more digits,
    // of which the first three count); none when the text is not such a time or names no
    // valid date and time.
    static std::optional<TIdFtpTime> FromText(const std::string& AText);
    // Milliseconds since 1970-01-01 00:00:00 UTC, and back.
    std::int64_t UnixMs() const;
    static TIdFtpTime FromUnixMs(std::int64_t AValue);
    bool operator==(const TIdFtpTime&) const = default;
};

// The digests a server can give of a file or of a range of it. (CRC32, which some servers
// offer too, is no check of content worth the name, and is not used.) SHA-512 is offered by
// HASH only, of a whole file.
enum TIdFtpHashAlgorithm { haSha256, haSha1, haMd5, haSha512 };
// HASH's name of the algorithm: "SHA-256", "SHA-1", "MD5", "SHA-512".
const char* HashAlgorithmName(TIdFtpHashAlgorithm AAlgorithm);

// A way a server offers to hash the first bytes of a file: HASH after OPTS HASH and RANG, or
// the X command of the algorithm (XSHA256, XSHA1, XMD5) with start and end offsets.
struct TIdFtpRangeHash {
    TIdFtpHashAlgorithm Algorithm = haSha256;
    bool XCommand = false;
    bool operator==(const TIdFtpRangeHash&) const = default;
};

// What a server announces in its answer to FEAT. Feature names are compared without regard
// to letter case.
struct TIdFtpFeatures {
    bool Mlst = false;
    // The facts MLST and MLSD can give, in lower case, without the "*" that marks the ones
    // given by default.
    std::vector<std::string> MlstFacts;
    bool Mfmt = false;
    bool Mdtm = false;
    bool Size = false;
    bool RestStream = false;
    bool Utf8 = false;
    bool Epsv = false;
    bool Hash = false;
    // HASH's algorithms ("HASH SHA-256*;SHA-1;MD5"), in upper case, without the "*" that
    // marks the one selected.
    std::vector<std::string> HashAlgorithms;
    bool RangStream = false;  // "RANG STREAM": a range for the transfer commands and HASH
    bool XSha256 = false;
    bool XSha1 = false;
    bool XMd5 = false;
    // Every feature line as announced, trimmed.
    std::vector<std::string> Lines;

    // The features of a FEAT reply from its lines: those between the reply's first and last
    // line. A single-line reply announces none.
    static TIdFtpFeatures Parse(const std::vector<std::string>& AReplyLines);
    // The ways offered to hash a range, by algorithm from the best, HASH before the X
    // command of the same algorithm (HASH counts only with RANG STREAM).
    std::vector<TIdFtpRangeHash> RangeHashes() const;
    // The ways offered to hash a whole file, from the best: HASH with each algorithm it
    // lists (SHA-512, SHA-256, SHA-1, MD5; no RANG needed), then XSHA256, XSHA1, XMD5.
    std::vector<TIdFtpRangeHash> FileHashes() const;
};
// Where a running store command is: none runs; the commands before the data (PASV or PORT,
// the store command, the passive connect); the active-mode listener waits for the server's
// connection; the data flows; the final reply is awaited.
enum TIdFtpStorePhase { spIdle, spCommands, spAwaitingPeer, spData, spFinalReply };
using TIdFtpStorePhaseEvent = std::function<void(TComponent* ASender, TIdFtpStorePhase APhase)>;

// One command of a burst: its line and the codes that mean it was carried out.
struct TIdFtpBurstCommand {
    std::string Line;
    TIdReplyCodes Accepted;
};
// Its reply: the code, the text's lines joined by spaces, and whether the code is one of the
// command's (otherwise it is a refusal, 4xx or 5xx).
struct TIdFtpBurstReply {
    std::int16_t Code = 0;
    std::string Text;
    bool Accepted = false;
};

class TIdFTP : public TIdTCPClient {
public:
    explicit TIdFTP(TComponent* AOwner);
    // Drops an open control socket without any FTP command.
    ~TIdFTP() override;

    // --- settings ---
    bool Passive() const { return FPassive; }
    void SetPassive(bool AValue) { FPassive = AValue; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& AValue) { FUsername = AValue; }
    TIdFTPTransferType TransferType() const { return FTransferType; }
    // Ignored while a transfer runs or when the value is the current one; otherwise stored
    // and, on an open control connection, sent at once.
    void SetTransferType(TIdFTPTransferType AValue);
    TIdFtpProxySettings& ProxySettings() const { return *FProxySettings; }
    // Copies the given settings into the component's own object.
    void SetProxySettings(const TIdFtpProxySettings& AValue) { FProxySettings->Assign(AValue); }
    // The longest wait in milliseconds for the server's data connection in active mode;
    // 0 waits without limit (or ReadTimeout, when one is set and shorter). AbortTransfer
    // ends the wait at once in any case.
    std::int32_t AcceptTimeout() const { return FAcceptTimeout; }
    void SetAcceptTimeout(std::int32_t AValue) { FAcceptTimeout = AValue; }

    // The SOCKS proxy that carries the control connection and every data connection (passive:
    // CONNECT to the server's data port; active: BIND, the proxy waiting for the server);
    // svNoSocks, the default, connects directly. The FTP proxy of ProxySettings, when one is
    // set, is reached through it.
    TIdSocksInfo& SocksInfo() const { return *FSocksInfo; }

    TIdFtpEpsvMode EpsvMode() const { return FEpsvMode; }
    void SetEpsvMode(TIdFtpEpsvMode AValue) { FEpsvMode = AValue; }

    TIdFtpTlsMode TlsMode() const { return FTlsMode; }
    void SetTlsMode(TIdFtpTlsMode AValue) { FTlsMode = AValue; }
    const TIdTlsTrust& TlsTrust() const { return FTlsTrust; }
    void SetTlsTrust(const TIdTlsTrust& AValue) { FTlsTrust = AValue; }
    // True when the open session's control connection is protected, and with it every data
    // connection (PROT P).
    bool TlsInUse() const { return FTlsInUse; }

    // The control connection's certificate is refused by the pin or not vouched for by the
    // authorities: the handler decides, before the login (see TIdIOHandlerTls). Unset, such
    // a certificate ends the session.
    TIdTlsCertificateEvent OnUntrustedCertificate;
    TNotifyEvent OnAfterClientLogin;
    TIdFtpAfterGet OnAfterGet;
    // Raised when StorePhase changes.
    TIdFtpStorePhaseEvent OnStorePhase;

    TIdFtpStorePhase StorePhase() const { return FStorePhase; }

    // The data connection of the running transfer (a TIdTCPClient in passive mode, a
    // TIdSimpleServer in active mode), or none.
    TIdTCPConnection* TransferChannel() const { return FTransferChannel.get(); }
    // True after a transfer that ended by an abort: AbortTransfer during it, a 426 or 450
    // reply from the server, or a listing over MaxListingSize. Cleared when the next
    // transfer starts.
    bool TransferAborted() const { return FTransferAborted; }
    // True once the running (or last) transfer's command went out: a failure before it, say
    // a refused REST, left the server's file as it was. Cleared when the next transfer starts.
    bool TransferCommandSent() const { return FStoreSent; }

    // --- control session ---
    // Connects (to the proxy host when one is set for the proxy type), reads the 220
    // greeting, asks for TLS unless TlsMode is tlsOff and, with auto-login, logs in, sends
    // TYPE and SYST. Any failure closes the connection and propagates. A time-out of -1 is
    // ReadTimeout when one is set, else the I/O handler's default.
    //
    // With a ReadTimeout above 0 every wait of the session has that limit: the connects
    // (control and data), each reply as a whole (the greeting included), the TLS handshakes,
    // the wait for the server's data connection (AcceptTimeout when shorter), a listing's
    // data as a whole, and each wait of a transfer for the peer to take or bring bytes.
    void OpenFtpSession(bool AAutoLogin = true, std::int32_t ATimeout = -1);
    // USER / PASS in the form the proxy type asks for; on a protected session then PBSZ 0
    // and PROT P.
    void SendLogin();
    void NotifyAfterLogin();
    void SendTransferType();
    void ChangeRemoteDir(const std::string& ADirectory);
    // PWD (257): the server's current directory, from the reply's quoted path.
    std::string PrintWorkingDir();
    // SIZE: the size the server holds for AName, from its 213 reply. -1 when the server
    // does not tell it: SIZE unknown or refused (500, 502, 504, 550) or a 213 whose text
    // is not a number.
    std::int64_t Size(const std::string& AName);
    // Writes ABOR (its reply is read by the running transfer) and drops the data connection.
    virtual void AbortTransfer();
    // Drops the data connection's socket; a listener's wait for its peer ends at once.
    virtual void DropDataChannel();
    virtual void NotifyAfterGet(TStream& AStream);
    // Also ends the running transfer's data connection and silences its events.
    void DetachForDeferredFree() override;

    // --- features, files and directories ---
    // The server's features, from FEAT on the first call of a session and kept until the
    // connection is opened again (OpenFtpSession) or found closed. A server that does not
    // know FEAT (500, 502) has none.
    const TIdFtpFeatures& Features();
    // NOOP, accepting 200.
    void Noop();
    // MKD, accepting 257: the created directory's path, read from the reply's quoted form
    // ("" inside it stands for one "); empty when the reply does not quote a path.
    std::string MakeDir(const std::string& ADirectory);
    // RMD, accepting 250.
    void RemoveDir(const std::string& ADirectory);
    // DELE, accepting 250.
    void Delete(const std::string& AName);
    // RNFR (350) and then RNTO (250). Both names are checked before either is sent.
    void Rename(const std::string& AFrom, const std::string& ATo);
    // Writes ACommands together, then reads their replies in order: one round trip for all of
    // them where one each would wait for its own. Every line is checked before any is sent.
    // With bursts off (CommandBursts), or for one command, they go one at a time. A reply that
    // is neither one of its command's codes nor a refusal (4xx, 5xx) shows a server that
    // answers out of step: bursts are off from then on, the connection (whose replies can no
    // longer be told apart) is closed and EIdException raised.
    std::vector<TIdFtpBurstReply> SendCommandBurst(const std::vector<TIdFtpBurstCommand>& ACommands);
    // Whether SendCommandBurst writes several commands at once: true until a server answered
    // out of step, or is told to be sent one at a time (a server that refused in a burst what
    // it does alone).
    bool CommandBursts() const { return FCommandBursts; }
    void SetCommandBursts(bool AValue) { FCommandBursts = AValue; }
    // Where transfers follow one another (a job's): the SIZE after a passive transfer goes in
    // one burst with the next transfer's PASV, whose address the next data command takes (a
    // server keeps its listener until then), and a passive data connection sends each block
    // at once (TCP_NODELAY: a block's last, short segment does not wait for the server's
    // acknowledgement of the one before, a round trip per block on a slow link). Off, and
    // what was prepared forgotten, every transfer goes as alone; off by default.
    bool TransfersFollow() const { return FTransfersFollow; }
    // Where transfers follow, a passive upload of at most this many bytes over a plain data
    // connection sends its data as soon as the connection is up, before the reply to its
    // command: the server's system takes them before its program reads a byte of them.
    static constexpr std::int64_t EarlyDataLimit = 64 * 1024;
    void SetTransfersFollow(bool AValue);
    // The line that sets AName's time to ATime (213): MFMT where the features offer it, else
    // the two-argument MDTM. Asks for the features first.
    std::string FileModTimeCommand(const std::string& AName, const TIdFtpTime& ATime);
    // MDTM: the time the server holds for AName. None when the server does not tell it:
    // MDTM unknown or refused (500, 502, 504, 550) or a 213 whose text is not a time.
    std::optional<TIdFtpTime> FileModTime(const std::string& AName);
    // Sets AName's time to ATime (whole seconds), accepting 213: MFMT when the server's
    // features offer it, otherwise the two-argument MDTM. Asks for the features first.
    void SetFileModTime(const std::string& AName, const TIdFtpTime& ATime);
    // The digest of AName's first ACount (1 or more) bytes the way AHash says, in lower-case
    // hex. HASH: OPTS HASH (200), RANG 0 ACount-1 (350; its end is the range's last byte),
    // HASH AName (213), and RANG 1 0 after it to clear the range. An X command:
    // XSHA256 "AName" 0 ACount (its end is the first byte not hashed), answered 250 or 213.
    // None when a command is refused, the answer is not a digest of that algorithm over that
    // range, or (X command) AName holds a quote.
    std::optional<std::string> RangeHash(const std::string& AName, const TIdFtpRangeHash& AHash, std::int64_t ACount);
    // The digest of the whole of AName the way AHash says, in lower-case hex. HASH: OPTS HASH
    // (200; not sent again while the algorithm stays selected in the session) and HASH AName
    // (213, "<algorithm> 0-<end> <hex> <name>"). An X command: XSHA256 "AName" without
    // offsets, answered 250 or 213 with the digest first. None when a command is refused,
    // the answer is not a digest of that algorithm from the file's first byte, or (X command)
    // AName holds a quote.
    std::optional<std::string> FileHash(const std::string& AName, const TIdFtpRangeHash& AHash);
    // SITE CHMOD with AMode in octal ("SITE CHMOD 640 AName"), accepting 200 or 250.
    void SiteChmod(const std::string& AName, int AMode);

    // --- uploads ---
    // Uploads a local file under ARemoteName (empty: a name the server chooses).
    void UploadFile(const std::string& ALocalPath, const std::string& ARemoteName, bool AAppend = false);
    // STOU with an empty name, APPE when appending, STOR otherwise.
    void StoreData(TStream& ASource, const std::string& ARemoteName, bool AAppend = false);
    // Resumes an upload: REST AOffset (350) and STOR, sending ASource from position AOffset
    // to its end. An offset of 0 is a plain STOR of the whole stream.
    void ResumeStoreData(TStream& ASource, const std::string& ARemoteName, std::int64_t AOffset);
    // One upload: data phase in the current mode, then the final reply.
    void RunStoreCommand(const std::string& ACommand, TStream& ASource);

    // --- downloads and listings ---
    // RETR: the file's bytes are written to ADest at its position, with read work events of
    // the data connection; each wait for more of them is bounded by ReadTimeout. With AOffset
    // above 0, REST AOffset (350) comes first and ADest is first positioned at AOffset.
    // With ACount 0 or above, only ACount bytes are wanted: when more come the transfer is
    // ended with ABOR and its replies are read, and TransferAborted stays false.
    void RetrieveData(const std::string& ARemoteName, TStream& ADest, std::int64_t AOffset = 0,
                      std::int64_t ACount = -1);
    // LIST, NLST and MLSD (with APath when it is not empty): the listing's lines, without
    // their line ends and without empty lines. A listing larger than MaxListingSize is
    // aborted and refused with EIdDataLimitExceeded.
    std::vector<std::string> List(const std::string& APath = std::string());
    std::vector<std::string> NameList(const std::string& APath = std::string());
    std::vector<std::string> MachineList(const std::string& APath = std::string());
    static constexpr std::int64_t MaxListingSize = 64 * 1024 * 1024;
    // The items of a folder (ftp/listing.h): MLSD when the server's features offer MLST,
    // otherwise "LIST -a", so that dot-files such as .htaccess are listed too.
    std::vector<TIdFtpListItem> ListItems(const std::string& APath = std::string());
    // The same with the command chosen by the caller: MLSD or "LIST -a". LIST lists a
    // folder other than the current one from inside it (PWD, CWD there, CWD back).
    std::vector<TIdFtpListItem> ListItems(const std::string& APath, bool AMachineList);
    // The parser of ListItems: its current time, its event for lines of other formats and
    // the lines its last parse skipped.
    TIdFtpListParser& ListParser() { return *FListParser; }

    // --- data connections ---
    // PASV. The data address is the control connection's peer; the port is the reply's.
    void EnterPassiveMode(std::string& AIP, int& APort);
    // The data address of the 227 reply in LastReply, read as EnterPassiveMode reads it.
    void ReadPassiveReply(std::string& AIP, int& APort);
    // EPSV (229): the data address is the control connection's peer, the port the reply's
    // "(|||port|)". With AFallback a 500 or 502 is taken instead and false returned.
    bool EnterExtendedPassiveMode(std::string& AIP, int& APort, bool AFallback = false);
    // PORT with the handle's IP and port, or with the given ones; EPRT for an IPv6 address.
    void SendPortCommand(const TIdSocketHandle& AHandle);
    void SendPortCommand(const std::string& AIP, int APort);
    // True when the control connection runs over IPv6.
    bool ControlIsIPv6() const;
    // Gives the data connection the buffer sizes and the three work handlers.
    void PrepareDataChannel();

    // Every command goes out through here. A CR or LF inside it would end the command
    // early and start another one of the server's choosing, so such a line is refused
    // before anything is written.
    void WriteTextLine(const std::string& AText) override;

private:
    void SetStorePhase(TIdFtpStorePhase AValue);
    // Whether passive mode asks with EPSV now (may ask for the server's features).
    bool UseExtendedPassive();
    // Before the first command of a logged-in session that carries bytes outside ASCII (a
    // name with "ç"): the server's features and, when they list UTF8, OPTS UTF8 ON. A
    // refusal is reported and the session goes on. Names go out as they are (UTF-8).
    void PrepareNameEncoding(const std::string& ALine);
    void LoginAs(const std::string& AUser, const std::string& APassword);
    void ProxyLogin();
    // AUTH TLS and the handshake with AHostName's certificate check (tlsAuto: going on in
    // plain when the server refuses). A TLS failure is reported as a status and raised.
    void NegotiateTls(const std::string& AHostName);
    // A TLS I/O handler for a data connection, owned by AOwner, resuming the control session.
    TIdIOHandlerSocket* NewDataTlsHandler(TComponent* AOwner);
    // The data connection's handshake, and its close_notify at the end of the data (none
    // after an abort).
    void StartDataTls();
    void EndDataTls();
    // ReadTimeout as a wait limit.
    TDeadline WaitLimit() { return TimeLimit(ReadTimeout(), tlProperty); }
    // A connect's limit: ReadTimeout when one is set, else the I/O handler's default (-1).
    std::int32_t ConnectLimit() const { return ReadTimeout() > 0 ? ReadTimeout() : -1; }
    // What one transfer moves over its data connection: an upload's source or a download's
    // destination, where it starts, and how much a download may bring.
    struct TDataTransfer {
        TStream* Source = nullptr;
        TStream* Dest = nullptr;
        std::int64_t RestartAt = 0;      // REST before the command when above 0
        std::int64_t ListingLimit = -1;  // a listing's most bytes; -1: no limit
        std::int64_t ReadCount = -1;     // a download's bytes wanted; -1: all of them
    };
    // One transfer of either direction: "Starting FTP transfer", the data phase in the
    // current mode, "Transfer complete", the final reply; see RunStoreCommand.
    void RunDataCommand(const std::string& ACommand, const TDataTransfer& ATransfer);
    // The data phases; each frees TransferChannel before it returns or raises.
    void RunPassiveDataPhase(const std::string& ACommand, const TDataTransfer& ATransfer);
    void RunActiveDataPhase(const std::string& ACommand, const TDataTransfer& ATransfer);
    // Whether a passive upload's data goes before the reply to its command (EarlyDataLimit;
    // not over TLS or SOCKS).
    bool SendsBeforeReply(const TDataTransfer& ATransfer);
    // The active-mode wait for the server's data connection.
    void AwaitDataPeer(TIdSimpleServer& AListener);
    // The data itself, in either direction: on a protected session the data connection's
    // handshake first and its close_notify last; a failure after our own abort ends the
    // data. A listing over its limit is aborted here, its error kept for after the replies.
    void TransferData(const TDataTransfer& ATransfer, bool AFromStart);
    void ReadFinalReplies();
    // REST when resuming, then writes the transfer command; LastReply is from then on the
    // reply to the command, or empty.
    void WriteTransferCommand(const std::string& ACommand, std::int64_t ARestartAt);
    // After a data phase that failed on its own (not by our abort) the server still owes
    // its answer to the transfer command: the final reply, and the preliminary one before
    // it when that was not read yet. They are read within a few seconds; when they do not
    // come, or the connection fails, the connection is closed, so that the next command
    // reconnects instead of reading a stale reply.
    void SettleStoreReplies();
    std::vector<std::string> ReceiveListing(const std::string& ACommand, const std::string& APath);
    // The address of the control connection's socket: its own (local) or its peer's.
    std::string ControlLocalIP() const;
    std::string ControlPeerIP() const;
    // The control connection goes through a SOCKS proxy.
    bool ControlThroughSocks() const;
    // A socket I/O handler for a passive data connection through the control connection's
    // SOCKS proxy, owned by AOwner; its connect through the proxy is reported as ours.
    TIdIOHandlerSocket* NewSocksDataHandler(TComponent* AOwner);
    // Who may deliver an active-mode data connection through the proxy: the server's
    // address as resolved here; empty when it cannot be resolved here.
    std::string SocksServerIP() const;
    // OPTS HASH for AAlgorithm unless it is selected already; whether it is.
    bool SelectHash(TIdFtpHashAlgorithm AAlgorithm);
    // HASH AName: the digest of a reply from the file's first byte, ALast the end it states.
    std::optional<std::string> HashCommandDigest(const std::string& AName, TIdFtpHashAlgorithm AAlgorithm,
                                                 std::int64_t& ALast);
    // The X command of AAlgorithm on AName, ARange after it (" 0 1000", or none).
    std::optional<std::string> XHashDigest(const std::string& AName, TIdFtpHashAlgorithm AAlgorithm,
                                           const std::string& ARange);

    bool FPassive = false;
    std::string FPassword;
    std::string FUsername;
    TIdFTPTransferType FTransferType = ftBinary;
    std::unique_ptr<TIdFtpProxySettings> FProxySettings;
    TIdSocksInfo* FSocksInfo = nullptr;  // owned
    // The host and port the control connection was opened to (the FTP proxy's when one is
    // used): through a SOCKS proxy the data connections are asked for there.
    std::string FControlHost;
    int FControlPort = 0;
    std::unique_ptr<TIdFtpListParser> FListParser;
    std::int32_t FAcceptTimeout = 60000;
    std::unique_ptr<TIdTCPConnection> FTransferChannel;
    bool FAbortSent = false;  // ABOR written during the running transfer
    bool FStoreSent = false;  // the running transfer's command was written
    bool FPreliminaryOwed = false;  // the data went before the transfer command's first reply
    bool FTransferAborted = false;
    bool FReadCountReached = false;  // the running download was ended by us at its ReadCount
    std::exception_ptr FDataError;  // the running transfer's error, raised after its replies
    std::optional<TIdFtpFeatures> FFeatures;
    std::string FHashSelected;  // the algorithm OPTS HASH selected in the session; empty: unknown
    TIdFtpStorePhase FStorePhase = spIdle;
    TIdFtpEpsvMode FEpsvMode = epsvOff;
    bool FCommandBursts = true;
    bool FTransfersFollow = false;
    // The next transfer's passive address, asked ahead.
    std::optional<std::pair<std::string, int>> FPreparedPassive;
    bool FEpsvRefused = false;   // the server does not know EPSV: PASV for the session
    bool FLoggedIn = false;      // the session's login has succeeded
    bool FNamesPrepared = false;  // the session's UTF-8 step is taken
    TIdFtpTlsMode FTlsMode = tlsOff;
    TIdTlsTrust FTlsTrust;
    bool FTlsInUse = false;
    std::string FTlsHost;  // the name the control connection's certificate was checked for
};

}  // namespace morva
