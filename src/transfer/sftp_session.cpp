/*
 * Runs remote file work over an SFTP client and reports it through session events and reply
 * errors. Open connects, checks the remote folder and stores its real path in FHome; later calls
 * make their paths absolute through PathOf, so Open has to succeed before relative paths are used.
 * Send and ReadBack move data through callbacks that report progress, let waiting events run and
 * look at FAbortRequested, and both note an abort in FAborted. FurtherSessions hands the accepted
 * host key on to later sessions.
 */
#include "transfer/sftp_session.h"

#include <algorithm>

#include "net/observe/anti_freeze.h"

namespace morva {

namespace {

TRemoteEntry EntryOf(const TSftpName& AName) {
    TRemoteEntry entry;
    entry.Name = AName.Name;
    const TSftpAttributes& attributes = AName.Attributes;
    entry.Kind = attributes.IsFolder() ? rkFolder : attributes.IsLink() ? rkLink : attributes.IsFile() ? rkFile : rkOther;
    entry.Size = attributes.Size;
    if (attributes.ModifiedSeconds) {
        // The source has whole seconds, so the last three digits are zero and Precision says so.
        // Without a time from the server these three members keep their defaults.
        entry.ModifiedMs = *attributes.ModifiedSeconds * 1000;
        entry.Precision = rtSecond;
        entry.TimeUtc = true;
    }
    return entry;
}

}  // namespace

TSftpSession::TSftpSession(TSessionLogEvent AOnLog, std::string APin)
    : FOnLog(std::move(AOnLog)), FPin(std::move(APin)) {
    FClient.OnStatus = [this](TSftpClient*, const std::string& AText) { Log(AText); };
    FClient.OnWait = [this](TSftpClient*) { KeepResponsive(); };
    FClient.OnHostKey = [this](TSftpClient*, const TSshHostKey& AKey) {
        // A further session takes only the key session 1 accepted: nobody is asked.
        if (!FPin.empty() || !OnHostKeyQuestion) return hdRefuse;
        THostKeyQuestion question;
        question.Host = AKey.Host;
        question.Port = AKey.Port;
        question.KeyType = AKey.KeyType;
        question.Fingerprint = AKey.Fingerprint;
        question.Changed = AKey.State == hkChanged;
        question.Pinned = AKey.Pinned;
        // Only the two trust answers lead to acceptance; a refusal, or a value outside these
        // cases, ends at hdRefuse.
        switch (OnHostKeyQuestion(this, question)) {
            case haTrustAlways: return hdTrustAlways;
            case haTrustOnce: return hdTrustOnce;
            case haRefuse: break;
        }
        return hdRefuse;
    };
}

TSftpSession::~TSftpSession() {
    // Taken off before Drop, so that nothing it does can call into a session that is being
    // destroyed.
    FClient.OnStatus = nullptr;
    FClient.OnWait = nullptr;
    FClient.OnHostKey = nullptr;
    FClient.Drop();
}

std::unique_ptr<TSftpSession> TSftpSession::Further(const TSessionSettings& ASettings, TSessionLogEvent AOnLog,
                                                    std::string APin) {
    auto session = std::make_unique<TSftpSession>(std::move(AOnLog), std::move(APin));
    session->SetReadTimeout(ASettings.ReadTimeout);
    return session;
}

TSessionFactory TSftpSession::FurtherSessions() const {
    // The key is copied when the factory is made, so the factory holds no pointer to this session
    // and may outlive it.
    return [pin = FClient.AcceptedKey()](const TSessionSettings& ASettings, TSessionLogEvent AOnLog) {
        return std::unique_ptr<TRemoteSession>(Further(ASettings, std::move(AOnLog), pin));
    };
}

void TSftpSession::Log(const std::string& AText) const {
    if (FOnLog) FOnLog(slStatus, AText);
}

void TSftpSession::KeepResponsive() { TIdAntiFreezeBase::ProcessIfNeeded(false, false); }

void TSftpSession::Open(const TFtpConfiguration& AConfiguration, const TConnectOptions&) {
    TSshHostCheck check;
    check.Pin = AConfiguration.HostKey.empty() ? FPin : AConfiguration.HostKey;
    check.UserKnownHosts = AConfiguration.UserKnownHosts;
    check.OwnKnownHosts = AConfiguration.OwnKnownHosts;
    TSshLogin login;
    login.User = AConfiguration.FtpUserName;
    login.Password = AConfiguration.FtpPassword;
    login.KeyFile = AConfiguration.KeyFile;
    login.KeyPassphrase = AConfiguration.KeyPassphrase;
    login.AgentSocket = AConfiguration.AgentSocket;
    // Emptied first, so that after a failed reconnect no folder of the earlier connection is left
    // in use.
    FHome.clear();
    FClient.Connect(AConfiguration.FtpServerHost, AConfiguration.Port, AConfiguration.IPVersion, check, login);
    const std::string& folder = AConfiguration.RemoteDir.empty() ? std::string(".") : AConfiguration.RemoteDir;
    try {
        const std::optional<TSftpAttributes> attributes = FClient.Stat(folder);
        if (!attributes)
            throw ERemoteDirError("A pasta remota " + folder + " não existe no servidor.", folder, 550);
        if (!attributes->IsFolder())
            throw ERemoteDirError("A pasta remota " + folder + " não é uma pasta no servidor.", folder, 550);
        // Set last, once the folder is known to exist and to be one. RealPath turns a name such as
        // . into the server's full path, which PathOf can put before other names.
        FHome = FClient.RealPath(folder);
    } catch (const EIdProtocolReplyError& error) {
        FClient.Disconnect();
        throw ERemoteDirError("O servidor não deixou entrar na pasta remota " + folder + " (" + error.what() + ").",
                              folder, error.ReplyCode());
    } catch (...) {
        // Nothing may be stored, made or deleted outside the folder: the session goes.
        FClient.Disconnect();
        throw;
    }
    // The folder itself is not told, as the FTP dialogue masks it.
    Log("Entered the remote folder.");
}

std::string TSftpSession::PathOf(const std::string& APath) const {
    if (!APath.empty() && APath.front() == '/') return APath;
    if (APath.empty() || APath == ".") return FHome;
    // With FHome at /home/u, docs/a becomes /home/u/docs/a; with FHome at / the slash is not
    // doubled, so docs gives /docs.
    return FHome == "/" ? "/" + APath : FHome + "/" + APath;
}

TRemoteListing TSftpSession::List(const std::string& APath) {
    TRemoteListing listing;
    for (const TSftpName& name : FClient.ReadFolder(PathOf(APath))) listing.Entries.push_back(EntryOf(name));
    return listing;
}

std::int64_t TSftpSession::FileSize(const std::string& APath) {
    const std::optional<TSftpAttributes> attributes = FClient.Stat(PathOf(APath));
    if (!attributes) throw EIdProtocolReplyError(550, "No such file: " + APath);
    // -1 stands for a file that exists but whose size the server did not send; a missing file
    // throws instead.
    return attributes->Size.value_or(-1);
}

std::optional<std::int64_t> TSftpSession::FileTime(const std::string& APath) {
    const std::optional<TSftpAttributes> attributes = FClient.Stat(PathOf(APath));
    if (!attributes || !attributes->ModifiedSeconds) return std::nullopt;
    return *attributes->ModifiedSeconds * 1000;
}

void TSftpSession::SetFileTime(const std::string& APath, std::int64_t AModifiedMs) {
    // The division drops the milliseconds: 1700000000999 is sent as 1700000000.
    FClient.SetTimes(PathOf(APath), AModifiedMs / 1000);
}

void TSftpSession::MakeFolder(const std::string& APath) { FClient.MakeFolder(PathOf(APath)); }

void TSftpSession::RemoveFolder(const std::string& APath) { FClient.RemoveFolder(PathOf(APath)); }

void TSftpSession::Delete(const std::string& APath) { FClient.Remove(PathOf(APath)); }

void TSftpSession::Rename(const std::string& AFrom, const std::string& ATo) {
    // posix-rename replaces an existing target in one step, so it is preferred where the server
    // has it.
    if (FClient.OffersPosixRename())
        FClient.PosixRename(PathOf(AFrom), PathOf(ATo));
    else
        FClient.Rename(PathOf(AFrom), PathOf(ATo));
}

bool TSftpSession::RenameOnto(const std::string& AFrom, const std::string& ATo, bool ATargetExists) {
    if (FClient.OffersPosixRename()) {
        FClient.PosixRename(PathOf(AFrom), PathOf(ATo));
        return true;
    }
    if (!ATargetExists) {
        FClient.Rename(PathOf(AFrom), PathOf(ATo));
        return true;
    }
    // SFTP's own rename does not replace a file: the caller removes it first.
    Log("The server offers no posix-rename: " + ATo + " is removed before the rename.");
    return false;
}

bool TSftpSession::Send(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset) {
    FAborted = false;
    // A request left over from an earlier transfer must not stop this one.
    FAbortRequested = false;
    FWorkCountMax = AFile.Size();
    if (OnSendPhase) OnSendPhase(this, tpAwaitingDataConnection);
    bool begun = false;
    // Runs after success and after an exception alike. begun keeps the work events paired: when
    // WriteFile fails before it asks for data, OnWorkBegin never came and OnWorkEnd is left out.
    auto end = [&] {
        if (begun && OnWorkEnd) OnWorkEnd(this);
        if (OnSendPhase) OnSendPhase(this, tpIdle);
    };
    try {
        const bool whole = FClient.WriteFile(
            PathOf(ARemoteName), AOffset,
            [&](char* ABuffer, std::int64_t ACount) {
                if (!begun) {
                    begun = true;
                    Log("Opened " + ARemoteName + " for writing" +
                        (AOffset > 0 ? " from byte " + std::to_string(AOffset) : std::string()) + ".");
                    if (OnSendPhase) OnSendPhase(this, tpSending);
                    if (OnWorkBegin) OnWorkBegin(this);
                }
                // AFile is read from where it stands and is not moved to AOffset here: to go on
                // from byte 4096 the caller must have placed it there first.
                return AFile.Read(ABuffer, ACount);
            },
            [&](std::int64_t ASent) {
                if (OnWork) OnWork(this, true, ASent);
                // The window stays usable (Abortar) after each block, as after each send of FTP.
                KeepResponsive();
                // Looked at after KeepResponsive, so that an abort made while the events ran stops
                // the transfer at this block and not one later.
                return !FAbortRequested;
            });
        FAborted = !whole;
        Log(whole ? "Closed " + ARemoteName + "." : "Closed " + ARemoteName + ": the transfer was aborted.");
    } catch (...) {
        end();
        throw;
    }
    // Outside the try, so that an exception from one of its handlers does not run it a second
    // time.
    end();
    // True after an abort too; that outcome is left in FAborted.
    return true;
}

std::optional<std::string> TSftpSession::ReadBack(const std::string& APath, std::int64_t AStart,
                                                  std::int64_t ACount) {
    FAborted = false;
    FAbortRequested = false;
    FWorkCountMax = ACount;
    Log("Reading " + APath + " back from byte " + std::to_string(AStart) + ".");
    if (OnWorkBegin) OnWorkBegin(this);
    std::optional<std::string> data;
    try {
        data = FClient.ReadFile(PathOf(APath), AStart, ACount, [&](std::int64_t AReceived) {
            if (OnWork) OnWork(this, false, AReceived);
            KeepResponsive();
            return !FAbortRequested;
        });
    } catch (...) {
        if (OnWorkEnd) OnWorkEnd(this);
        throw;
    }
    if (OnWorkEnd) OnWorkEnd(this);
    FAborted = !data;
    // Fewer bytes than asked for give none as well, but without FAborted: 1000 bytes for an ACount
    // of 4096 is a short answer and no abort.
    if (!data || static_cast<std::int64_t>(data->size()) != ACount) return std::nullopt;
    return data;
}

// The answer is not used; the request itself puts traffic on the connection. Before Open has set
// FHome it asks for the server's starting folder.
void TSftpSession::KeepAlive() { FClient.Stat(FHome.empty() ? std::string(".") : FHome); }

}  // namespace morva
