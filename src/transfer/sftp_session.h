// TRemoteSession over SFTP: a session of its own SSH connection, whose statuses go to its log.
// Paths are taken relative to the configured remote directory, resolved once when it opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/sftp_client.h"
#include "transfer/ftp_configuration.h"
#include "transfer/remote_session.h"

namespace morva {

class TSftpSession : public TRemoteSession {
public:
    // APin, when not empty, is the only host key accepted where the configuration pins none
    // (a further session of the key session 1 accepted); no question is then asked.
    explicit TSftpSession(TSessionLogEvent AOnLog, std::string APin = std::string());
    ~TSftpSession() override;
    TSftpSession(const TSftpSession&) = delete;
    TSftpSession& operator=(const TSftpSession&) = delete;

    // A further session set up with ASettings.
    static std::unique_ptr<TSftpSession> Further(const TSessionSettings& ASettings, TSessionLogEvent AOnLog,
                                                 std::string APin);
    // Further sessions that accept only the host key this one accepted.
    TSessionFactory FurtherSessions() const override;

    void Open(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) override;
    bool IsOpen() const override { return FClient.Connected(); }
    void Close() override { FClient.Disconnect(); }
    void Quit() override { FClient.Disconnect(); }
    bool EndedWhileIdle() override { return FClient.ClosedWhileIdle(); }
    void NoticeLoss() override { FClient.ClosedWhileIdle(); }
    void SetReadTimeout(int AMs) override { FClient.SetReadTimeout(AMs); }

    TRemoteListing List(const std::string& APath) override;
    std::int64_t FileSize(const std::string& APath) override;
    std::optional<std::string> ReadBack(const std::string& APath, std::int64_t AStart, std::int64_t ACount) override;
    // The listing's times are UTC to the second.
    bool AsksFileTime() override { return false; }
    std::optional<std::int64_t> FileTime(const std::string& APath) override;
    bool SetsFileTime() override { return true; }
    void SetFileTime(const std::string& APath, std::int64_t AModifiedMs) override;
    void MakeFolder(const std::string& APath) override;
    void RemoveFolder(const std::string& APath) override;
    void Delete(const std::string& APath) override;
    // posix-rename where the server offers it (it replaces the target), else SFTP's rename.
    void Rename(const std::string& AFrom, const std::string& ATo) override;
    bool RenameOnto(const std::string& AFrom, const std::string& ATo, bool ATargetExists) override;
    void PrepareSend() override {}
    // Writes in flight many at once; from an offset the file is cut there and written on.
    bool Send(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset) override;
    bool AwaitingPeer() const override { return false; }
    bool TransferAborted() const override { return FAborted; }
    void AbortTransfer() override { FAbortRequested = true; }
    // A transfer cannot be dropped apart from its connection: the request stops it.
    void DropTransfer() override { FAbortRequested = true; }
    void Drop() override { FClient.Drop(); }
    // No digest of a range is offered.
    std::vector<TRemoteHash> RangeHashes() override { return {}; }
    std::optional<std::string> RangeHash(const std::string&, std::size_t, std::int64_t) override {
        return std::nullopt;
    }
    void Interrupt() override { FClient.Interrupt(); }
    // A cheap request: the folder's attributes.
    void KeepAlive() override;
    // The pump, where the window's runs (also between the slices of every wait).
    void KeepResponsive() override;
    // The bytes of the running transfer's file (a read back: those asked), for its display.
    std::int64_t WorkCountMax() const { return FWorkCountMax; }

private:
    std::string PathOf(const std::string& APath) const;
    void Log(const std::string& AText) const;

    TSftpClient FClient;
    TSessionLogEvent FOnLog;
    std::string FPin;
    std::string FHome;
    bool FAborted = false;
    bool FAbortRequested = false;
    std::int64_t FWorkCountMax = 0;
};

}  // namespace morva
