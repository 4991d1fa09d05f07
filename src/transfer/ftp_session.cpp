/*
 * Drives one FTP component on behalf of the transfer code, translating its listings, hashes, store
 * phases and certificate questions into the neutral types that callers know. Open configures the
 * component, connects and enters the remote folder; names sent later are resolved from that
 * folder, so a session that cannot be in it is closed. Calls that judge an outcome read the
 * component's last reply, which the next command replaces, so they read it before sending anything
 * else. Sessions made by Further own their component and record its sockets as work proceeds,
 * which lets Interrupt close them from outside.
 */
#include "transfer/ftp_session.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/errors.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "net/socket/io_handler.h"
#include "net/tls/tls_io_handler.h"

namespace morva {

namespace {

// Joins the reply's lines with single spaces, so the lines "Denied" and "Try later" become "Denied
// Try later".
std::string ReplyText(TIdFTP& AFtp) {
    std::string text;
    for (const std::string& line : AFtp.LastReply().Text()) text += (text.empty() ? "" : " ") + line;
    return text;
}

// The listing's final reply says the server left entries out ("226 Output truncated to
// 10000 matches").
bool Truncated(TIdFTP& AFtp) {
    for (const std::string& line : AFtp.LastReply().Text()) {
        std::string lower = line;
        // Taking the character as unsigned matters: tolower is undefined for negative values,
        // which accented bytes in a reply would be where char is signed.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("truncated") != std::string::npos) return true;
    }
    return false;
}

// The socket value of a connection, or none.
TSocket SocketOf(const TIdTCPConnection* AConnection) {
    if (!AConnection) return InvalidSocket;
    // A connection without a handler needs no test of its own, as dynamic_cast turns a null
    // pointer into a null one.
    const auto* handler = dynamic_cast<const TIdIOHandlerSocket*>(AConnection->IOHandler());
    if (!handler || !handler->SocketHandle() || !handler->SocketHandle()->HasSocket()) return InvalidSocket;
    return handler->SocketHandle()->OsSocket();
}

// The part of a download that starts at ABase, as far as ALimit bytes of it; bytes beyond
// are counted, not kept.
class TPartStream : public TStream {
public:
    // Positions are those of the remote file, so the stream starts out standing at ABase although
    // it holds nothing yet.
    TPartStream(std::int64_t ABase, std::int64_t ALimit) : FBase(ABase), FLimit(ALimit), FPosition(ABase) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
        const auto* bytes = static_cast<const char*>(ABuffer);
        // With a limit of 10 and 8 bytes held, a write of 5 keeps 2 and counts 5; once the limit
        // is reached the clamp gives 0. ACount must not be negative, or the clamp's bounds would
        // cross.
        const std::int64_t keep = std::clamp<std::int64_t>(FLimit - static_cast<std::int64_t>(FData.size()), 0, ACount);
        FData.append(bytes, static_cast<std::size_t>(keep));
        FCount += ACount;
        FPosition += ACount;
        // The whole count is reported as written even when bytes were dropped, so the sender sees
        // no short write.
        return ACount;
    }
    std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
        // The end is where the received bytes stop, not the remote file's end: from base 100 with
        // 5 bytes counted, it is 105. Seeking changes the reported position only, since Write
        // appends wherever that stands.
        const std::int64_t from = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPosition : FBase + FCount;
        FPosition = from + AOffset;
        return FPosition;
    }
    void SetSize(std::int64_t) override {}
    std::int64_t Size() override { return FBase + FCount; }
    const std::string& Data() const { return FData; }
    std::int64_t Count() const { return FCount; }

private:
    std::int64_t FBase;
    std::int64_t FLimit;
    std::int64_t FPosition;
    // Includes the bytes beyond the limit, which is how ReadBack notices that more arrived than it
    // asked for.
    std::int64_t FCount = 0;
    std::string FData;
};

// A stream from AStart of another to its end, as a stream of its own: what APPE sends.
class TStreamFrom : public TStream {
public:
    // Keeps a reference, so the source has to outlive this stream, and leaves the source's
    // position as it is.
    TStreamFrom(TStream& ASource, std::int64_t AStart) : FSource(ASource), FStart(AStart) {}
    // Reads from wherever the source stands; a Seek to the beginning is what places it at FStart.
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override { return FSource.Read(ABuffer, ACount); }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
        // With FStart at 1000, offset 0 moves the source to 1000 and is reported back as 0.
        if (AOrigin == soBeginning) return FSource.Seek(FStart + AOffset, soBeginning) - FStart;
        // Offsets from the current position or the end mean the same in both streams, so only the
        // resulting position is shifted.
        return FSource.Seek(AOffset, AOrigin) - FStart;
    }
    void SetSize(std::int64_t) override {}
    std::int64_t Size() override { return FSource.Size() - FStart; }

private:
    TStream& FSource;
    std::int64_t FStart;
};

// SHA-256 leaves the switch by break and shares the final return, which also gives a value outside
// the enumeration a defined result.
TRemoteHash HashOf(TIdFtpHashAlgorithm AAlgorithm) {
    switch (AAlgorithm) {
        case haSha256:
            break;
        case haSha512:
            return rhSha512;
        case haSha1:
            return rhSha1;
        case haMd5:
            return rhMd5;
    }
    return rhSha256;
}

// Anything that is not a file, folder or link, including a value outside the enumeration, ends up
// as rkOther.
TRemoteKind KindOf(TIdFtpListKind AKind) {
    switch (AKind) {
        case lkFile:
            return rkFile;
        case lkFolder:
            return rkFolder;
        case lkLink:
            return rkLink;
        case lkOther:
            break;
    }
    return rkOther;
}

TRemoteTimePrecision PrecisionOf(TIdFtpListPrecision APrecision) {
    switch (APrecision) {
        case lpNone:
            break;
        case lpDay:
            return rtDay;
        case lpMinute:
            return rtMinute;
        case lpSecond:
            return rtSecond;
        case lpMillisecond:
            return rtMillisecond;
    }
    return rtNone;
}

TTrustQuestion TrustQuestionOf(const TIdTlsCertificateInfo& ACertificate) {
    TTrustQuestion question;
    question.Host = ACertificate.Host;
    question.Subject = ACertificate.Subject;
    question.Issuer = ACertificate.Issuer;
    question.ValidFrom = ACertificate.ValidFrom;
    question.ValidUntil = ACertificate.ValidUntil;
    question.Fingerprint = ACertificate.Fingerprint;
    question.Reason = ACertificate.Reason;
    question.Expired = ACertificate.Expired;
    question.OtherHost = ACertificate.OtherHost;
    question.PinnedFingerprint = ACertificate.PinnedFingerprint;
    return question;
}

}  // namespace

TRemoteEntry RemoteEntryOf(const TIdFtpListItem& AItem) {
    TRemoteEntry entry;
    entry.Name = AItem.Name;
    entry.Kind = KindOf(AItem.Kind);
    entry.LinkTarget = AItem.LinkTarget;
    entry.Size = AItem.Size;
    entry.SizeExact = AItem.SizeExact;
    // An item without a time leaves ModifiedMs as the entry was created with, so an absent time is
    // not turned into a made-up one.
    if (AItem.ModTime) entry.ModifiedMs = AItem.ModTime->UnixMs();
    entry.Precision = PrecisionOf(AItem.Precision);
    entry.TimeUtc = AItem.ModTimeUtc;
    entry.Unique = AItem.Unique;
    entry.Permissions = AItem.Permissions;
    return entry;
}

// A non-null AOwner marks a further session, and FOwner is tested for that from here on. The
// handlers capture this, so the object must stay where it is and the destructor has to take them
// back.
TFtpSession::TFtpSession(TIdFTP& AFtp, std::unique_ptr<TComponent> AOwner) : FFtp(AFtp), FOwner(std::move(AOwner)) {
    FFtp.OnUntrustedCertificate = [this](TComponent*, const TIdTlsCertificateInfo& ACertificate) {
        // With nobody listening the answer is false: a certificate is accepted only when a
        // listener says so.
        return OnTrustQuestion && OnTrustQuestion(this, TrustQuestionOf(ACertificate));
    };
    FFtp.OnStorePhase = [this](TComponent*, TIdFtpStorePhase APhase) { StorePhaseChanged(APhase); };
    FFtp.OnSessionWorkBegin = [this](TComponent*, TWorkMode, std::int64_t) {
        // A transfer may have brought a new data connection since the last note. A component owned
        // by the caller is left out, so Interrupt has nothing to close there unless NoteSockets is
        // called on it directly.
        if (FOwner) NoteSockets();
        if (OnWorkBegin) OnWorkBegin(this);
    };
    FFtp.OnSessionWork = [this](TComponent*, TWorkMode AMode, std::int64_t ACount) {
        if (OnWork) OnWork(this, AMode == wmWrite, ACount);
    };
    FFtp.OnSessionWorkEnd = [this](TComponent*, TWorkMode) {
        if (OnWorkEnd) OnWorkEnd(this);
    };
}

TFtpSession::~TFtpSession() {
    // The component can outlive this session when the caller owns it, and a handler left behind
    // would then call into a destroyed object.
    FFtp.OnUntrustedCertificate = nullptr;
    FFtp.OnStorePhase = nullptr;
    FFtp.OnSessionWorkBegin = nullptr;
    FFtp.OnSessionWork = nullptr;
    FFtp.OnSessionWorkEnd = nullptr;
    if (!FOwner) return;
    // Further's status handler writes to the socket members, which are destroyed before FOwner and
    // the component in it; it has to go before the socket is dropped. A caller's own component
    // keeps its OnStatus and its connection, as the return above shows.
    FFtp.OnStatus = nullptr;
    try {
        FFtp.DropSocket();
    } catch (...) {
        // the session goes either way
    }
}

std::unique_ptr<TFtpSession> TFtpSession::Further(const TSessionSettings& ASettings, TSessionLogEvent AOnLog,
                                                  std::string APin) {
    // Both the FTP component and its log are created under this owner, so handing it to the
    // session gives the session the whole tree; the plain pointers stay valid because only the
    // owning pointer moves.
    auto owner = std::make_unique<TComponent>(nullptr);
    auto* ftp = TComponent::Create<TIdFTP>(owner.get());
    ftp->SetRecvBufferSize(ASettings.RecvBufferSize);
    ftp->SetSendBufferSize(ASettings.SendBufferSize);
    ftp->SetReadTimeout(ASettings.ReadTimeout);
    auto* logEvent = TComponent::Create<TIdLogEvent>(owner.get());
    logEvent->SetLogTime(false);
    logEvent->SetReplaceCRLF(false);
    logEvent->SetActive(true);
    // Each handler holds its own copy of AOnLog, as it is called long after this function has
    // returned.
    logEvent->OnSent = [AOnLog](TComponent*, const std::string&, const std::string& AData) {
        if (AOnLog) AOnLog(slSent, AData);
    };
    logEvent->OnReceived = [AOnLog](TComponent*, const std::string&, const std::string& AData) {
        if (AOnLog) AOnLog(slReceived, AData);
    };
    ftp->SetIntercept(logEvent);
    auto session = std::make_unique<TFtpSession>(*ftp, std::move(owner));
    // Only stored here; Open applies it when it sets the trust.
    session->FPin = std::move(APin);
    // A plain pointer is enough for the handler, since the session owns the component that holds
    // it and clears it on destruction.
    TFtpSession* self = session.get();
    // From "Connecting to" on, a connect that hangs can be ended from outside too.
    ftp->OnStatus = [self, AOnLog](TComponent*, TIdStatus, const std::string& AText) {
        self->NoteSockets();
        if (AOnLog) AOnLog(slStatus, AText);
    };
    return session;
}

TSessionFactory TFtpSession::FurtherSessions() const {
    // The pin is taken when the factory is made, so a certificate trusted afterwards does not
    // reach sessions from this factory. The lambda does not capture this session and can be called
    // after it is gone.
    return [pin = TrustedByDecision()](const TSessionSettings& ASettings, TSessionLogEvent AOnLog) {
        return std::unique_ptr<TRemoteSession>(Further(ASettings, std::move(AOnLog), pin));
    };
}

void TFtpSession::StorePhaseChanged(TIdFtpStorePhase APhase) {
    // Comes before the listener test, so that Interrupt knows the sockets even when nobody follows
    // the phases.
    if (FOwner) NoteSockets();
    if (!OnSendPhase) return;
    switch (APhase) {
        // Both phases before data flows are shown as one to the listener, while AwaitingPeer is
        // true for the second alone.
        case spCommands:
        case spAwaitingPeer:
            OnSendPhase(this, tpAwaitingDataConnection);
            break;
        case spData:
            OnSendPhase(this, tpSending);
            break;
        case spFinalReply:
            OnSendPhase(this, tpAwaitingFinalReply);
            break;
        case spIdle:
            OnSendPhase(this, tpIdle);
            break;
    }
}

void TFtpSession::Open(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) {
    try {
        FFtp.SetUsername(AConfiguration.FtpUserName);
        FFtp.SetPassword(AConfiguration.FtpPassword);
        FFtp.SetHost(AConfiguration.FtpServerHost);
        FFtp.SetPort(AConfiguration.Port);
        FFtp.SetPassive(AOptions.Passive);
        FFtp.SetTlsMode(AConfiguration.Tls);
        TIdTlsTrust trust = AConfiguration.TlsTrust;
        // A fingerprint from the configuration wins; the pin only fills the gap. Working on a copy
        // leaves the configuration untouched.
        if (trust.Fingerprint.empty()) trust.Fingerprint = FPin;
        FFtp.SetTlsTrust(trust);
        FFtp.SetIPVersion(AConfiguration.IPVersion);
        FFtp.SetEpsvMode(AConfiguration.Epsv);
        TIdFtpProxySettings& proxy = FFtp.ProxySettings();
        if (AOptions.Proxy) {
            proxy.SetHost(AOptions.Proxy->Host);
            proxy.SetPort(AOptions.Proxy->Port);
            proxy.SetUserName(AOptions.Proxy->UserName);
            proxy.SetPassword(AOptions.Proxy->Password);
            proxy.SetProxyType(AConfiguration.ProxyType);
        } else {
            // The component may have been opened through a proxy before, so the type is reset
            // explicitly; otherwise the earlier one would still apply.
            proxy.SetProxyType(fpcmNone);
        }
        TIdSocksInfo& socks = FFtp.SocksInfo();
        socks.SetVersion(AConfiguration.SocksVersion);
        socks.SetHost(AConfiguration.SocksHost);
        socks.SetPort(AConfiguration.SocksPort);
        socks.SetUsername(AConfiguration.SocksUserName);
        socks.SetPassword(AConfiguration.SocksPassword);
        // An empty user name selects no authentication, even if a password is configured.
        socks.SetAuthentication(AConfiguration.SocksUserName.empty() ? saNoAuthentication : saUsernamePassword);
        FFtp.OpenFtpSession(true, -1);
        if (FOwner) NoteSockets();
        // Entering the folder belongs to opening: if it fails, the handler below closes the
        // connection that was just made and passes the error on.
        EnterRemoteDir(AConfiguration.RemoteDir);
    } catch (...) {
        // Nothing may be stored, made or deleted outside the folder: the session goes.
        try {
            Close();
        } catch (...) {
            // the set-up's own error is the one told
        }
        // The inner handler has finished by now, so this rethrows the set-up's exception and not
        // one raised by Close.
        throw;
    }
}

void TFtpSession::EnterRemoteDir(const std::string& AFolder) {
    try {
        // Only a refusal by reply is reworded below; a lost connection or a timeout leaves as the
        // exception it was.
        FFtp.ChangeRemoteDir(AFolder);
    } catch (const EIdProtocolReplyError& error) {
        // Builds code and text together: code 550 with the line "Not found" gives "550 Not found".
        std::string reason = std::to_string(error.ReplyCode());
        for (const std::string& line : FFtp.LastReply().Text()) reason += " " + line;
        throw ERemoteDirError(error.ReplyCode() == 550
                                  ? "A pasta remota " + AFolder + " não existe no servidor (" + reason + ")."
                                  : "O servidor não deixou entrar na pasta remota " + AFolder + " (" + reason + ").",
                              AFolder, error.ReplyCode());
    }
}

void TFtpSession::Quit() {
    // 221 is the reply that FTP defines for closing the control connection. Nothing is sent on a
    // connection already closed.
    if (FFtp.IsConnectionOpen()) FFtp.SendCommand("QUIT", {221});
}

void TFtpSession::PrepareSend() { FFtp.SetTransferType(ftBinary); }

// True means the transfer call returned without an error; false means the server refused to resume
// and the caller has to send the file whole. Other failures are raised.
bool TFtpSession::Send(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset) {
    if (AOffset == 0) {
        FFtp.StoreData(AFile, ARemoteName, false);
        return true;
    }
    if (!FFtp.Features().RestStream) {
        // APPE writes at the end of whatever the server holds, so AOffset must equal the size
        // there: for a file of 1000 bytes with 400 on the server, the remaining 600 are sent.
        TStreamFrom rest(AFile, AOffset);
        FFtp.StoreData(rest, ARemoteName, true);
        return true;
    }
    try {
        // Gets the whole file together with the offset, unlike the append above, which gets a
        // stream already cut to the rest.
        FFtp.ResumeStoreData(AFile, ARemoteName, AOffset);
    } catch (const EIdProtocolReplyError&) {
        // REST refused before STOR went out: the server's file is untouched.
        if (!FFtp.IsConnectionOpen()) throw;
        // If the transfer command never went out, the refusal was for REST; if it did, the reply
        // code has to tell a refused STOR from a transfer that failed later.
        if (!FFtp.TransferCommandSent() || StoreRefused()) return false;
        throw;
    } catch (const EIdException&) {
        // The data connection failed because the server refused the STOR after REST.
        if (!FFtp.IsConnectionOpen() || !StoreRefused()) throw;
        return false;
    }
    return true;
}

bool TFtpSession::StoreRefused() {
    // The STOR after REST refused (ProFTPD without AllowStoreRestart: "451 Append/Restart
    // not permitted"): a whole upload replaces whatever the server has. A transfer the server
    // broke off (426) or an abort is no refusal.
    const int code = FFtp.LastReply().NumericCode();
    // The codes are listed narrowly because a match restarts the upload from zero. A 552, storage
    // exceeded, is not among them and is raised as an error.
    return !FFtp.TransferAborted() && (code == 451 || code == 550 || code == 553);
}

bool TFtpSession::AwaitingPeer() const { return FFtp.StorePhase() == spAwaitingPeer; }

bool TFtpSession::TransferAborted() const { return FFtp.TransferAborted(); }

void TFtpSession::AbortTransfer() { FFtp.AbortTransfer(); }

void TFtpSession::DropTransfer() { FFtp.DropDataChannel(); }

void TFtpSession::Drop() { FFtp.DropSocket(); }

// The order is that of the component's feature list, since a position in this result is what
// RangeHash takes as AWay.
std::vector<TRemoteHash> TFtpSession::RangeHashes() {
    std::vector<TRemoteHash> hashes;
    for (const TIdFtpRangeHash& hash : FFtp.Features().RangeHashes()) hashes.push_back(HashOf(hash.Algorithm));
    return hashes;
}

std::optional<std::string> TFtpSession::RangeHash(const std::string& APath, std::size_t AWay, std::int64_t ACount) {
    const std::vector<TIdFtpRangeHash> hashes = FFtp.Features().RangeHashes();
    // The list is fetched anew on each call, so the index is checked against what the component
    // reports now; one past its end gives no hash, and no command is sent.
    if (AWay >= hashes.size()) return std::nullopt;
    return FFtp.RangeHash(APath, hashes[AWay], ACount);
}

// Positions here belong to FileHash; the same number may mean another algorithm in RangeHashes.
std::vector<TRemoteHash> TFtpSession::FileHashes() {
    std::vector<TRemoteHash> hashes;
    for (const TIdFtpRangeHash& hash : FFtp.Features().FileHashes()) hashes.push_back(HashOf(hash.Algorithm));
    return hashes;
}

std::optional<std::string> TFtpSession::FileHash(const std::string& APath, std::size_t AWay) {
    const std::vector<TIdFtpRangeHash> hashes = FFtp.Features().FileHashes();
    if (AWay >= hashes.size()) return std::nullopt;
    return FFtp.FileHash(APath, hashes[AWay]);
}

void TFtpSession::SetMode(const std::string& APath, int AMode) { FFtp.SiteChmod(APath, AMode); }

void TFtpSession::KeepResponsive() { TIdAntiFreezeBase::ProcessIfNeeded(false, false); }

void TFtpSession::NoticeLoss() {
    // A connection that the server closed or reset without the failed call noticing it (a
    // reset reported by a read leaves the socket open) is noticed now, without waiting.
    try {
        // The return value is ignored: the read is made for its effect on the connection's state,
        // or for the exception it raises.
        if (FFtp.IsConnectionOpen()) FFtp.FillInputBuffer(false, 0, false);
    } catch (...) {
        // a connection that fails even this is lost; the upload's own error is the one told
        FFtp.DropSocket();
    }
}

bool TFtpSession::EndedWhileIdle() {
    // A session that was not open cannot have ended while idle, so callers get true only for one
    // still believed to be open.
    if (!FFtp.IsConnectionOpen()) return false;
    try {
        // Polls only: whatever the server sent unasked passes the intercept on its way in, so
        // the log shows it; a close ends the polls, a reset raises.
        while (FFtp.FillInputBuffer(false, 0, false) > 0) {
        }
        // Looked at before the connection's state, because a farewell reply may sit in the buffer
        // while the socket still counts as open.
        if (FFtp.InputBuffer().UnreadCount() > 0) {
            // Read as the reply it is (a "421 ..."), not as the answer to the next command. A
            // reply that is not whole is not waited for.
            const std::int32_t readTimeout = FFtp.ReadTimeout();
            // The shortest wait, as the start of the reply has already arrived; the session's own
            // limit is put back afterwards.
            FFtp.SetReadTimeout(1);
            try {
                FFtp.ReadReplyLines();
            } catch (const EIdException&) {
                // the rest of it stays away, or the connection ended meanwhile
            }
            FFtp.SetReadTimeout(readTimeout);
            // True even if the connection is still open: an unasked reply counts as the end of the
            // session.
            return true;
        }
        // Nothing was buffered, so only a close noticed by the polls above can make this true.
        return !FFtp.IsConnectionOpen();
    } catch (const EIdException&) {
        return true;  // closed or reset: what could be read, was
    }
}

std::string TFtpSession::TrustedByDecision() const {
    const auto* handler = dynamic_cast<const TIdIOHandlerTls*>(FFtp.IOHandler());
    // A connection without TLS has no such handler and gives an empty string, which Open treats as
    // no pin.
    return handler ? handler->TrustedByDecision() : std::string();
}

void TFtpSession::NoteSockets() {
    FControlSocket = SocketOf(&FFtp);
    // Becomes InvalidSocket when no transfer channel exists, so a data socket from an earlier
    // transfer is not kept for closing.
    FDataSocket = SocketOf(FFtp.TransferChannel());
}

void TFtpSession::Interrupt() {
    for (std::atomic<TSocket>* socket : {&FDataSocket, &FControlSocket}) {
        // The exchange takes the value out in one step, so two calls at the same moment cannot
        // both close it; the number might by then belong to another socket.
        const TSocket value = socket->exchange(InvalidSocket);
        if (value != InvalidSocket) SocketClose(value);
    }
}

bool TFtpSession::IsOpen() const { return FFtp.IsConnectionOpen(); }

void TFtpSession::Close() {
    if (FFtp.IsConnectionOpen()) FFtp.CloseConnection();
}

TRemoteListing TFtpSession::List(const std::string& APath) {
    std::vector<TIdFtpListItem> items;
    TRemoteListing listing;
    // With MLSD the path goes into the command, and an empty path is the current folder; neither
    // moves the session, so there is nothing to undo.
    if (FFtp.Features().Mlst || APath.empty()) {
        items = FFtp.ListItems(APath);
        listing.Truncated = Truncated(FFtp);
    } else {
        // Asked before leaving, while the current folder is still the session's own, and kept for
        // later listings until BeginJob clears it.
        if (FHome.empty()) FHome = FFtp.PrintWorkingDir();
        // Without a way back the session must not move at all, so this fails before the change of
        // folder.
        if (FHome.empty()) throw EIdException("The server named no current directory to return to");
        FFtp.ChangeRemoteDir(APath);
        try {
            items = FFtp.ListItems();
            // Has to be read before ReturnHome, whose own command replaces the last reply.
            listing.Truncated = Truncated(FFtp);
        } catch (...) {
            // Should going back fail as well, its exception replaces the listing's, and the
            // session is closed by then.
            ReturnHome();
            throw;
        }
        ReturnHome();
    }
    listing.Aborted = FFtp.TransferAborted();
    const TIdFtpListParser& parser = FFtp.ListParser();
    // Tells the caller how many lines the parser passed over, so an incomplete listing can be told
    // from a complete one.
    listing.UnreadLines = static_cast<int>(parser.SkippedLines().size());
    if (parser.ListedFolder()) listing.FolderUnique = parser.ListedFolder()->Unique;
    if (parser.ParentFolder()) listing.ParentUnique = parser.ParentFolder()->Unique;
    listing.Entries.reserve(items.size());
    for (const TIdFtpListItem& item : items) listing.Entries.push_back(RemoteEntryOf(item));
    return listing;
}

void TFtpSession::ReturnHome() {
    try {
        // Uses the path the server itself named, so the way back does not depend on how deep APath
        // led or on links along it.
        FFtp.ChangeRemoteDir(FHome);
    } catch (...) {
        // A session left in another folder would store and delete there: it goes.
        try {
            if (FFtp.IsConnectionOpen()) FFtp.CloseConnection();
        } catch (...) {
            // the refusal is the error told
        }
        throw;
    }
}

std::int64_t TFtpSession::FileSize(const std::string& APath) { return FFtp.Size(APath); }

std::optional<std::string> TFtpSession::ReadBack(const std::string& APath, std::int64_t AStart,
                                                 std::int64_t ACount) {
    TPartStream part(AStart, ACount);
    FFtp.RetrieveData(APath, part, AStart, ACount);
    // Both directions count as failure: when 10 bytes are asked for, 6 or 12 arriving give no
    // result, so a returned string has exactly ACount bytes.
    if (FFtp.TransferAborted() || part.Count() != ACount) return std::nullopt;
    return part.Data();
}

bool TFtpSession::Receive(const std::string& APath, TStream& ADest, std::int64_t AOffset, std::int64_t) {
    FFtp.RetrieveData(APath, ADest, AOffset);
    // Says only that the transfer was not aborted. The expected size is not used here, so
    // comparing lengths is left to the caller.
    return !FFtp.TransferAborted();
}

bool TFtpSession::AsksFileTime() { return !FFtp.Features().Mlst && FFtp.Features().Mdtm; }

std::optional<std::int64_t> TFtpSession::FileTime(const std::string& APath) {
    const std::optional<TIdFtpTime> time = FFtp.FileModTime(APath);
    // No time from the server stays distinct from time zero, which is a valid moment in 1970.
    if (!time) return std::nullopt;
    return time->UnixMs();
}

bool TFtpSession::SetsFileTime() { return FFtp.Features().Mfmt || FFtp.Features().Mdtm; }

void TFtpSession::SetFileTime(const std::string& APath, std::int64_t AModifiedMs) {
    FFtp.SetFileModTime(APath, TIdFtpTime::FromUnixMs(AModifiedMs));
}

void TFtpSession::MakeFolder(const std::string& APath) { FFtp.MakeDir(APath); }

void TFtpSession::RemoveFolder(const std::string& APath) { FFtp.RemoveDir(APath); }

void TFtpSession::Delete(const std::string& APath) { FFtp.Delete(APath); }

void TFtpSession::KeepAlive() { FFtp.Noop(); }

void TFtpSession::Rename(const std::string& AFrom, const std::string& ATo) { FFtp.Rename(AFrom, ATo); }

bool TFtpSession::RenameOnto(const std::string& AFrom, const std::string& ATo, bool ATargetExists) {
    FFtp.SendCommand("RNFR " + AFrom, 350);
    // The failure codes are listed as expected replies so that they come back as a value and can
    // be judged together with ATargetExists.
    if (FFtp.SendCommand("RNTO " + ATo, {250, 450, 451, 550, 553}) == 250) return true;
    // Some servers do not rename over an existing file.
    if (!ATargetExists) throw EIdProtocolReplyError(FFtp.LastReply().NumericCode(), ReplyText(FFtp));
    return false;
}

std::vector<TRenameDone> TFtpSession::RenameMany(const std::vector<TRenameStep>& ASteps) {
    // The base class carries out the steps without a burst; this is also the path taken after
    // bursts have been switched off below.
    if (!FFtp.CommandBursts()) return TRemoteSession::RenameMany(ASteps);
    // The features are asked only where a time is to be given.
    const bool times = std::any_of(ASteps.begin(), ASteps.end(), [](const TRenameStep& AStep) {
        return AStep.ModifiedMs.has_value();
    }) && SetsFileTime();
    std::vector<TIdFtpBurstCommand> commands;
    // Steps take two or three commands, so replies cannot be found by multiplying. For steps with,
    // without and with a time, the starts are 0, 3 and 5, out of 8 commands.
    std::vector<std::size_t> first;  // each step's first command
    for (const TRenameStep& step : ASteps) {
        first.push_back(commands.size());
        // The time goes first, while the file still has its old name; it cannot stand between RNFR
        // and RNTO, which must follow each other directly.
        if (step.ModifiedMs && times)
            commands.push_back({FFtp.FileModTimeCommand(step.From, TIdFtpTime::FromUnixMs(*step.ModifiedMs)), {213}});
        commands.push_back({"RNFR " + step.From, {350}});
        commands.push_back({"RNTO " + step.To, {250}});
    }
    // Replies are matched to commands by position, so the loop below has to apply the same
    // conditions as the one that built the list.
    const std::vector<TIdFtpBurstReply> replies = FFtp.SendCommandBurst(commands);
    // A step that went through entirely is left as created here, so the default result has to mean
    // renamed with its time accepted.
    std::vector<TRenameDone> done(ASteps.size());
    for (std::size_t i = 0; i < ASteps.size(); ++i) {
        const TRenameStep& step = ASteps[i];
        std::size_t at = first[i];
        bool timeRefused = false;
        // Moves past the time's reply, so that the next two are those of RNFR and RNTO whether or
        // not a time was sent.
        if (step.ModifiedMs && times) timeRefused = !replies[at++].Accepted;
        const TIdFtpBurstReply& from = replies[at];
        const TIdFtpBurstReply& to = replies[at + 1];
        if (from.Accepted && to.Accepted) {
            if (!timeRefused) continue;
            // Only the time was refused: asked again alone, of the file under its name now.
            done[i].TimeRefused = true;
            try {
                SetFileTime(step.To, *step.ModifiedMs);
                // Cleared only after the call has returned, so a second refusal leaves the flag
                // set.
                done[i].TimeRefused = false;
                // The same request passed alone but not in the burst, which is taken as a sign
                // that this server handles bursts badly.
                FFtp.SetCommandBursts(false);
            } catch (const EIdProtocolReplyError&) {
                // refused alone too: the server does not set times
            }
            continue;
        }
        // Some servers do not rename over an existing file (as RenameOnto).
        const std::int16_t over[] = {450, 451, 550, 553};
        // An accepted RNFR is required: if the old name itself was refused, the target is not the
        // cause. These are the failure codes that RenameOnto accepts too.
        if (from.Accepted && step.TargetExists && std::find(std::begin(over), std::end(over), to.Code) != std::end(over)) {
            done[i].Outcome = roTargetInTheWay;
            done[i].TimeRefused = timeRefused;
            continue;
        }
        // Refused within the burst: done again alone; where it goes through alone, the server
        // takes no bursts.
        done[i] = TRemoteSession::RenameMany({step}).front();
        // Only success says something about bursts; a step refused again when alone has a reason
        // of its own, and bursts stay on.
        if (done[i].Outcome == roRenamed) FFtp.SetCommandBursts(false);
    }
    return done;
}

}  // namespace morva
