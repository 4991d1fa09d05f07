// TRemoteSession on an FTP component: one that the caller owns and whose public events it
// keeps (the window's own), or one of a further session that the session owns with its log.
// The component's work comes to the session through its session work events, and its
// question about an untrusted certificate is the session's OnTrustQuestion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "ftp/listing.h"
#include "platform/component.h"
#include "platform/socket_api.h"
#include "transfer/ftp_configuration.h"
#include "transfer/remote_session.h"

namespace morva {

// A listing's item in neutral terms.
TRemoteEntry RemoteEntryOf(const TIdFtpListItem& AItem);

class TFtpSession : public TRemoteSession {
public:
    explicit TFtpSession(TIdFTP& AFtp) : TFtpSession(AFtp, nullptr) {}
    // A session that owns AOwner, the tree of AFtp.
    TFtpSession(TIdFTP& AFtp, std::unique_ptr<TComponent> AOwner);
    ~TFtpSession() override;
    TFtpSession(const TFtpSession&) = delete;
    TFtpSession& operator=(const TFtpSession&) = delete;

    TIdFTP& Ftp() const { return FFtp; }
    // The server certificate the user chose to trust on this session, nobody vouching for
    // it (its fingerprint); empty when none was.
    std::string TrustedByDecision() const;

    // A further session of its own component and log, set up with ASettings: its control
    // lines and statuses go to AOnLog, its sockets are noted for Interrupt, and a non-empty APin is the certificate it trusts
    // where the configuration names none.
    static std::unique_ptr<TFtpSession> Further(const TSessionSettings& ASettings, TSessionLogEvent AOnLog,
                                                std::string APin);
    // Further sessions pinned to the certificate the user trusted on this one.
    TSessionFactory FurtherSessions() const override;

    // Sets up the component from the configuration and the options, then OpenFtpSession and CWD.
    void Open(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) override;
    bool IsOpen() const override;
    void Close() override;
    void Quit() override;
    void BeginJob() override { FHome.clear(); }
    void SetReadTimeout(int AMs) override { FFtp.SetReadTimeout(AMs); }
    // The next transfer's PASV with the SIZE after one (TIdFTP::TransfersFollow).
    void SetTransfersFollow(bool AValue) override { FFtp.SetTransfersFollow(AValue); }
    bool EndedWhileIdle() override;
    void NoticeLoss() override;
    // MLSD names the folder; LIST lists it from inside it (the session goes there and back).
    TRemoteListing List(const std::string& APath) override;
    std::int64_t FileSize(const std::string& APath) override;
    // RETR after REST, ended after ACount bytes.
    std::optional<std::string> ReadBack(const std::string& APath, std::int64_t AStart, std::int64_t ACount) override;
    bool Receive(const std::string& APath, TStream& ADest, std::int64_t AOffset, std::int64_t ASize) override;
    // MDTM where MLSD (whose times are UTC to the second) is not offered.
    bool AsksFileTime() override;
    std::optional<std::int64_t> FileTime(const std::string& APath) override;
    bool SetsFileTime() override;
    void SetFileTime(const std::string& APath, std::int64_t AModifiedMs) override;
    void MakeFolder(const std::string& APath) override;
    void RemoveFolder(const std::string& APath) override;
    void Delete(const std::string& APath) override;
    void Rename(const std::string& AFrom, const std::string& ATo) override;
    bool RenameOnto(const std::string& AFrom, const std::string& ATo, bool ATargetExists) override;
    // The time (MFMT or MDTM), RNFR and RNTO of every step written as one burst; a step the
    // server refused in it is done again alone, and where alone it goes through, the server
    // gets one command at a time from then on.
    std::vector<TRenameDone> RenameMany(const std::vector<TRenameStep>& ASteps) override;
    // Binary type.
    void PrepareSend() override;
    // STOR; from an offset REST and STOR, or APPE where the server does not restart STOR.
    bool Send(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset) override;
    bool AwaitingPeer() const override;
    bool TransferAborted() const override;
    void AbortTransfer() override;
    void DropTransfer() override;
    void Drop() override;
    // HASH with RANG, or XSHA256, XSHA1, XMD5.
    std::vector<TRemoteHash> RangeHashes() override;
    std::optional<std::string> RangeHash(const std::string& APath, std::size_t AWay, std::int64_t ACount) override;
    // HASH with the strongest algorithm listed, or XSHA256, XSHA1, XMD5, of the whole file.
    std::vector<TRemoteHash> FileHashes() override;
    std::optional<std::string> FileHash(const std::string& APath, std::size_t AWay) override;
    // SITE CHMOD; whether the server knows it shows only when it is asked.
    bool SetsMode() override { return true; }
    void SetMode(const std::string& APath, int AMode) override;
    // The pump, where the window's runs.
    void KeepResponsive() override;

    // On the session's own thread, from the component's events: takes note of the sockets
    // that Interrupt closes, the control connection's and the data connection's.
    void NoteSockets();
    // Closes the noted sockets: a closed socket's value wakes every call blocked on it and
    // is never given out again.
    void Interrupt() override;
    void KeepAlive() override;

private:
    // Back to the session's folder after a listing from inside another; a session that
    // cannot go back is closed.
    void ReturnHome();
    // Whether the server refused a resumed STOR outright, so that the file goes whole.
    bool StoreRefused();
    void EnterRemoteDir(const std::string& AFolder);
    void StorePhaseChanged(TIdFtpStorePhase APhase);

    TIdFTP& FFtp;
    std::unique_ptr<TComponent> FOwner;  // a further session's component tree
    std::string FPin;
    std::string FHome;  // the current directory, for LIST-only servers; empty: not asked yet
    std::atomic<TSocket> FControlSocket{InvalidSocket};
    std::atomic<TSocket> FDataSocket{InvalidSocket};
};

}  // namespace morva
