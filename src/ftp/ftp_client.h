// The FTP client component: the control session (connecting directly or through an FTP
// proxy, login, transfer type, directory change), uploads over a data connection in
// passive mode (the client connects to the server) or active mode (the server connects to
// a one-shot listener of the client), and aborting a running upload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

using TIdFtpAfterGet = std::function<void(TComponent* ASender, TStream& VStream)>;

// Where a running store command is: none runs; the commands before the data (PASV or PORT,
// the store command, the passive connect); the active-mode listener waits for the server's
// connection; the data flows; the final reply is awaited.
enum TIdFtpStorePhase { spIdle, spCommands, spAwaitingPeer, spData, spFinalReply };
using TIdFtpStorePhaseEvent = std::function<void(TComponent* ASender, TIdFtpStorePhase APhase)>;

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
    // 0 waits without limit. AbortTransfer ends the wait at once in any case.
    std::int32_t AcceptTimeout() const { return FAcceptTimeout; }
    void SetAcceptTimeout(std::int32_t AValue) { FAcceptTimeout = AValue; }

    TIdFtpTlsMode TlsMode() const { return FTlsMode; }
    void SetTlsMode(TIdFtpTlsMode AValue) { FTlsMode = AValue; }
    const TIdTlsTrust& TlsTrust() const { return FTlsTrust; }
    void SetTlsTrust(const TIdTlsTrust& AValue) { FTlsTrust = AValue; }
    // True when the open session's control connection is protected, and with it every data
    // connection (PROT P).
    bool TlsInUse() const { return FTlsInUse; }

    TNotifyEvent OnAfterClientLogin;
    TIdFtpAfterGet OnAfterGet;
    // Raised when StorePhase changes.
    TIdFtpStorePhaseEvent OnStorePhase;

    TIdFtpStorePhase StorePhase() const { return FStorePhase; }

    // The data connection of the running upload (a TIdTCPClient in passive mode, a
    // TIdSimpleServer in active mode), or none.
    TIdTCPConnection* TransferChannel() const { return FTransferChannel.get(); }
    // True after an upload that ended by an abort: AbortTransfer during it, or a 426 or
    // 450 reply from the server. Cleared when the next upload starts.
    bool TransferAborted() const { return FTransferAborted; }

    // --- control session ---
    // Connects (to the proxy host when one is set for the proxy type), reads the 220
    // greeting, asks for TLS unless TlsMode is tlsOff and, with auto-login, logs in, sends
    // TYPE and SYST. Any failure closes the
    // connection and propagates.
    void OpenFtpSession(bool AAutoLogin = true, std::int32_t ATimeout = -1);
    // USER / PASS in the form the proxy type asks for; on a protected session then PBSZ 0
    // and PROT P.
    void SendLogin();
    void NotifyAfterLogin();
    void SendTransferType();
    void ChangeRemoteDir(const std::string& ADirectory);
    // SIZE: the size the server holds for AName, from its 213 reply. -1 when the server
    // does not tell it: SIZE unknown or refused (500, 502, 504, 550) or a 213 whose text
    // is not a number.
    std::int64_t Size(const std::string& AName);
    // Writes ABOR (its reply is read by the running upload) and drops the data connection.
    virtual void AbortTransfer();
    // Drops the data connection's socket; a listener's wait for its peer ends at once.
    virtual void DropDataChannel();
    virtual void NotifyAfterGet(TStream& AStream);
    // Also ends the running upload's data connection and silences its events.
    void DetachForDeferredFree() override;

    // --- uploads ---
    // Uploads a local file under ARemoteName (empty: a name the server chooses).
    void UploadFile(const std::string& ALocalPath, const std::string& ARemoteName, bool AAppend = false);
    // STOU with an empty name, APPE when appending, STOR otherwise.
    void StoreData(TStream& ASource, const std::string& ARemoteName, bool AAppend = false);
    // One upload: data phase in the current mode, then the final reply.
    void RunStoreCommand(const std::string& ACommand, TStream& ASource);
    // PASV. The data address is the control connection's peer; the port is the reply's.
    void EnterPassiveMode(std::string& AIP, int& APort);
    // PORT with the handle's IP and port.
    void SendPortCommand(const TIdSocketHandle& AHandle);
    // Gives the data connection the buffer sizes and the three work handlers.
    void PrepareDataChannel();

    // Every command goes out through here. A CR or LF inside it would end the command
    // early and start another one of the server's choosing, so such a line is refused
    // before anything is written.
    void WriteTextLine(const std::string& AText) override;

private:
    void SetStorePhase(TIdFtpStorePhase AValue);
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
    int WaitLimit() { return ReadTimeout() == 0 ? -2 : ReadTimeout(); }
    // The data phases; each frees TransferChannel before it returns or raises.
    void RunPassiveDataPhase(const std::string& ACommand, TStream& ASource);
    void RunActiveDataPhase(const std::string& ACommand, TStream& ASource);
    // On a protected session the data connection's handshake first and its close_notify
    // last, SendStream on it; a failure after our own abort ends the data.
    void SendData(TStream& ASource, bool AFromStart);
    void ReadFinalReplies();
    // Writes the store command; LastReply is from then on the reply to it, or empty.
    void WriteStoreCommand(const std::string& ACommand);
    // After a data phase that failed on its own (not by our abort) the server still owes
    // its answer to the store command: the final reply, and the preliminary one before it
    // when that was not read yet. They are read within a few seconds; when they do not
    // come, or the connection fails, the connection is closed, so that the next command
    // reconnects instead of reading a stale reply.
    void SettleStoreReplies();
    // The address of the control connection's socket: its own (local) or its peer's.
    std::string ControlLocalIP() const;
    std::string ControlPeerIP() const;

    bool FPassive = false;
    std::string FPassword;
    std::string FUsername;
    TIdFTPTransferType FTransferType = ftBinary;
    std::unique_ptr<TIdFtpProxySettings> FProxySettings;
    std::int32_t FAcceptTimeout = 60000;
    std::unique_ptr<TIdTCPConnection> FTransferChannel;
    bool FAbortSent = false;  // ABOR written during the running upload
    bool FStoreSent = false;  // the running upload's store command was written
    bool FTransferAborted = false;
    TIdFtpStorePhase FStorePhase = spIdle;
    TIdFtpTlsMode FTlsMode = tlsOff;
    TIdTlsTrust FTlsTrust;
    bool FTlsInUse = false;
    std::string FTlsHost;  // the name the control connection's certificate was checked for
};

}  // namespace morva
