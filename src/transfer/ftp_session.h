// TRemoteSession on an FTP component that the caller owns and sets up; the component's
// question about an untrusted certificate is the session's OnTrustQuestion from then on.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "ftp/ftp_client.h"
#include "ftp/listing.h"
#include "platform/socket_api.h"
#include "transfer/remote_session.h"

namespace morva {

// A listing's item in neutral terms.
TRemoteEntry RemoteEntryOf(const TIdFtpListItem& AItem);

class TFtpSession : public TRemoteSession {
public:
    explicit TFtpSession(TIdFTP& AFtp);
    ~TFtpSession() override;
    TFtpSession(const TFtpSession&) = delete;
    TFtpSession& operator=(const TFtpSession&) = delete;

    TIdFTP& Ftp() const { return FFtp; }
    // The server certificate the user chose to trust on this session, nobody vouching for
    // it (its fingerprint); empty when none was.
    std::string TrustedByDecision() const;

    bool IsOpen() const override;
    void Close() override;
    void BeginJob() override { FHome.clear(); }
    void SetReadTimeout(int AMs) override { FFtp.SetReadTimeout(AMs); }
    bool EndedWhileIdle() override;
    void NoticeLoss() override;
    // MLSD names the folder; LIST lists it from inside it (the session goes there and back).
    TRemoteListing List(const std::string& APath) override;
    std::int64_t FileSize(const std::string& APath) override;
    // RETR after REST, ended after ACount bytes.
    std::optional<std::string> ReadBack(const std::string& APath, std::int64_t AStart, std::int64_t ACount) override;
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

    // On the session's own thread, from the component's events: takes note of the sockets
    // that Interrupt closes, the control connection's and the data connection's.
    void NoteSockets();
    // Closes the noted sockets: a closed socket's value wakes every call blocked on it and
    // is never given out again.
    void Interrupt() override;

private:
    // Back to the session's folder after a listing from inside another; a session that
    // cannot go back is closed.
    void ReturnHome();

    TIdFTP& FFtp;
    std::string FHome;  // the current directory, for LIST-only servers; empty: not asked yet
    std::atomic<TSocket> FControlSocket{InvalidSocket};
    std::atomic<TSocket> FDataSocket{InvalidSocket};
};

}  // namespace morva
