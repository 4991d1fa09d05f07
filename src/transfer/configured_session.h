// Session 1 of a front end: each Open speaks the protocol its configuration names, FTP on the
// front end's own session or SFTP on a session of its own, behind one TRemoteSession whose
// events and questions the caller sets once. The one place where a protocol is chosen: the
// further sessions of a job are made by the open session, so they speak its protocol.
// Every member of TRemoteSession is handed on to the current session, those that have a
// default too: one left to its default here would hide what the protocol's session offers.
#pragma once

#include <atomic>
#include <memory>

#include "transfer/remote_session.h"

namespace morva {

class TConfiguredSession : public TRemoteSession {
public:
    // AFtp: the FTP session; the SFTP session, made at its first Open, logs to AOnSftpLog.
    TConfiguredSession(std::unique_ptr<TRemoteSession> AFtp, TSessionLogEvent AOnSftpLog);
    ~TConfiguredSession() override;

    // The session of the last Open (FTP before any).
    TRemoteSession& Current() const { return *FCurrent; }

    void Open(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) override;
    bool IsOpen() const override { return FCurrent->IsOpen(); }
    void Close() override { FCurrent->Close(); }
    void Quit() override { FCurrent->Quit(); }
    bool EndedWhileIdle() override { return FCurrent->EndedWhileIdle(); }
    void NoticeLoss() override { FCurrent->NoticeLoss(); }
    void BeginJob() override { FCurrent->BeginJob(); }
    void SetReadTimeout(int AMs) override;
    TRemoteListing List(const std::string& APath) override { return FCurrent->List(APath); }
    std::int64_t FileSize(const std::string& APath) override { return FCurrent->FileSize(APath); }
    std::optional<std::string> ReadBack(const std::string& APath, std::int64_t AStart, std::int64_t ACount) override {
        return FCurrent->ReadBack(APath, AStart, ACount);
    }
    bool AsksFileTime() override { return FCurrent->AsksFileTime(); }
    std::optional<std::int64_t> FileTime(const std::string& APath) override { return FCurrent->FileTime(APath); }
    bool SetsFileTime() override { return FCurrent->SetsFileTime(); }
    void SetFileTime(const std::string& APath, std::int64_t AModifiedMs) override {
        FCurrent->SetFileTime(APath, AModifiedMs);
    }
    void MakeFolder(const std::string& APath) override { FCurrent->MakeFolder(APath); }
    void RemoveFolder(const std::string& APath) override { FCurrent->RemoveFolder(APath); }
    void Delete(const std::string& APath) override { FCurrent->Delete(APath); }
    void Rename(const std::string& AFrom, const std::string& ATo) override { FCurrent->Rename(AFrom, ATo); }
    bool RenameOnto(const std::string& AFrom, const std::string& ATo, bool ATargetExists) override {
        return FCurrent->RenameOnto(AFrom, ATo, ATargetExists);
    }
    void PrepareSend() override { FCurrent->PrepareSend(); }
    bool Send(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset) override {
        return FCurrent->Send(AFile, ARemoteName, AOffset);
    }
    bool AwaitingPeer() const override { return FCurrent->AwaitingPeer(); }
    bool TransferAborted() const override { return FCurrent->TransferAborted(); }
    void AbortTransfer() override { FCurrent->AbortTransfer(); }
    void DropTransfer() override { FCurrent->DropTransfer(); }
    void Drop() override { FCurrent->Drop(); }
    std::vector<TRemoteHash> RangeHashes() override { return FCurrent->RangeHashes(); }
    std::optional<std::string> RangeHash(const std::string& APath, std::size_t AWay, std::int64_t ACount) override {
        return FCurrent->RangeHash(APath, AWay, ACount);
    }
    std::vector<TRenameDone> RenameMany(const std::vector<TRenameStep>& ASteps) override {
        return FCurrent->RenameMany(ASteps);
    }
    bool Receive(const std::string& APath, TStream& ADest, std::int64_t AOffset, std::int64_t ASize) override {
        return FCurrent->Receive(APath, ADest, AOffset, ASize);
    }
    void SetTransfersFollow(bool AValue) override { FCurrent->SetTransfersFollow(AValue); }
    std::vector<TRemoteHash> FileHashes() override { return FCurrent->FileHashes(); }
    std::optional<std::string> FileHash(const std::string& APath, std::size_t AWay) override {
        return FCurrent->FileHash(APath, AWay);
    }
    bool SetsMode() override { return FCurrent->SetsMode(); }
    void SetMode(const std::string& APath, int AMode) override { FCurrent->SetMode(APath, AMode); }
    void KeepResponsive() override { FCurrent->KeepResponsive(); }
    TSessionFactory FurtherSessions() const override { return FCurrent->FurtherSessions(); }
    void Interrupt() override;
    void KeepAlive() override { FCurrent->KeepAlive(); }

private:
    // Its events and questions become this session's.
    void Adopt(TRemoteSession& ASession);

    std::unique_ptr<TRemoteSession> FFtp;
    std::unique_ptr<TRemoteSession> FSftp;
    TSessionLogEvent FOnSftpLog;
    // Read and written on the session's thread; Interrupt reads it from another, so it is
    // changed only while no wait runs (in Open, before the connection).
    std::atomic<TRemoteSession*> FCurrentAtomic{nullptr};
    TRemoteSession* FCurrent = nullptr;
    int FReadTimeout = 0;
    bool FReadTimeoutSet = false;
};

}  // namespace morva
