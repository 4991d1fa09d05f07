#include "ftp/ftp_client.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "ftp/simple_server.h"
#include "net/socket/io_handler.h"
#include "platform/clock.h"

namespace morva {

namespace {

// How long the server's answer to a store command is awaited after a failed data phase.
constexpr std::int64_t SettleTimeout = 3000;
// How long a TLS data connection waits for the server to close it after our close_notify.
constexpr std::int32_t DataCloseTimeout = 10000;

// Frees the data connection when the data phase ends, however it ends.
class TChannelRelease {
public:
    explicit TChannelRelease(std::unique_ptr<TIdTCPConnection>& AChannel) : FChannel(AChannel) {}
    ~TChannelRelease() { FChannel.reset(); }
    TChannelRelease(const TChannelRelease&) = delete;
    TChannelRelease& operator=(const TChannelRelease&) = delete;

private:
    std::unique_ptr<TIdTCPConnection>& FChannel;
};

// One field of a PASV reply: a decimal number 0..255.
bool ParsePassiveField(std::string_view AField, int& AValue) {
    if (AField.empty() || AField.size() > 3) return false;
    AValue = 0;
    for (char c : AField) {
        if (c < '0' || c > '9') return false;
        AValue = AValue * 10 + (c - '0');
    }
    return AValue <= 255;
}

// A CR or LF inside a command would end it early and start another one.
void CheckCommandLine(const std::string& ALine) {
    if (ALine.find_first_of("\r\n") != std::string::npos) throw EIdException(RSFTPLineBreakInCommand);
}

const TIdSocketHandle* ControlHandle(TIdIOHandler* AHandler) {
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(AHandler);
    return handler ? handler->SocketHandle() : nullptr;
}

}  // namespace

TIdFTP::TIdFTP(TComponent* AOwner) : TIdTCPClient(AOwner), FProxySettings(std::make_unique<TIdFtpProxySettings>()) {
    TIdTCPClient::SetPort(21);
}

TIdFTP::~TIdFTP() { FTransferChannel.reset(); }

// --- control session ---

void TIdFTP::OpenFtpSession(bool AAutoLogin, std::int32_t ATimeout) {
    TCallInProgress call(*this, true);  // before the failure path below closes anything
    try {
        const std::string host = Host();
        const int port = Port();
        if (FProxySettings->ProxyType() != fpcmNone && !FProxySettings->Host().empty()) {
            SetHost(FProxySettings->Host());
            SetPort(FProxySettings->Port());
        }
        const std::string connectedHost = Host();
        FTlsInUse = false;
        if (FTlsMode != tlsOff && OwnsIOHandler() && !dynamic_cast<TIdIOHandlerTls*>(IOHandler()))
            SetIOHandler(nullptr);  // a plain handler left from an earlier session
        if (FTlsMode != tlsOff && !IOHandler()) {
            auto* handler = TComponent::Create<TIdIOHandlerTls>(this);
            SetIOHandler(handler);
            handler->OnStatus = OnStatus;
            SetOwnsIOHandler(true);
        }
        try {
            OpenConnection(ATimeout);
        } catch (...) {
            SetHost(host);
            SetPort(port);
            throw;
        }
        SetHost(host);
        SetPort(port);

        ReadReply({220});
        GreetingReply().Assign(LastReply());
        if (FTlsMode != tlsOff) NegotiateTls(connectedHost);
        if (!AAutoLogin) return;
        SendLogin();
        NotifyAfterLogin();
        SendTransferType();
        SendCommand("SYST", {200, 215, 500});
        ReportStatus(ftpReady, RSFTPStatusReady);
    } catch (...) {
        try {
            // A close by the server has been reported already, and the socket is gone:
            // closing again would report it twice.
            if (!CloseReported()) CloseConnection();
        } catch (...) {
            // the error that ended the session is the one to report
        }
        throw;
    }
}

void TIdFTP::NegotiateTls(const std::string& AHostName) {
    try {
        auto* handler = dynamic_cast<TIdIOHandlerTls*>(IOHandler());
        if (!handler) throw EIdTlsError(RSTlsNeedsOwnHandler);
        if (SendCommand("AUTH TLS", -1) != 234) {
            std::string reply = LastReply().TextCode();
            if (!LastReply().Text().empty()) reply += " " + LastReply().Text().front();
            if (FTlsMode == tlsRequired) throw EIdTlsError(Format(RSTlsRefused, reply));
            ReportStatus(hsStatusText, RSFTPStatusNoTls);
            return;
        }
        TIdIOHandler::TCall call(*handler);
        handler->SetTrust(FTlsTrust);
        handler->StartTls(AHostName, WaitLimit());
        FTlsInUse = true;
        FTlsHost = AHostName;
        ReportStatus(hsStatusText, Format(RSFTPStatusTls, handler->Description()));
    } catch (const EIdTlsError& error) {
        ReportStatus(hsStatusText, error.what());
        throw;
    }
}

void TIdFTP::LoginAs(const std::string& AUser, const std::string& APassword) {
    if (SendCommand("USER " + AUser, {230, 331}) == 331) SendCommand("PASS " + APassword, 230);
}

void TIdFTP::ProxyLogin() {
    if (!FProxySettings->UserName().empty()) LoginAs(FProxySettings->UserName(), FProxySettings->Password());
}

void TIdFTP::SendLogin() {
    const TIdFtpProxySettings& proxy = *FProxySettings;
    switch (proxy.ProxyType()) {
        case fpcmNone:
            LoginAs(FUsername, FPassword);
            break;
        case fpcmUserSite:
            ProxyLogin();
            LoginAs(FUsername + "@" + Host(), FPassword);
            break;
        case fpcmSite:
            ProxyLogin();
            SendCommand("SITE " + Host(), -1);
            LoginAs(FUsername, FPassword);
            break;
        case fpcmOpen:
            ProxyLogin();
            SendCommand("OPEN " + Host(), -1);
            LoginAs(FUsername, FPassword);
            break;
        case fpcmUserPass:
            if (SendCommand(Format("USER %s@%s@%s", FUsername, proxy.UserName(), Host()), {230, 331}) == 331) {
                if (!proxy.Password().empty())
                    SendCommand("PASS " + FPassword + "@" + proxy.Password(), 230);
                else
                    SendCommand("PASS " + FPassword, 230);
            }
            break;
        case fpcmTransparent:
            ProxyLogin();
            LoginAs(FUsername, FPassword);
            break;
        case fpcmHttpProxyWithFtp:
            throw EIdException(RSCommandNotSupported);
    }
    if (FTlsInUse) {
        SendCommand("PBSZ 0", 200);
        SendCommand("PROT P", 200);
    }
}

void TIdFTP::NotifyAfterLogin() {
    if (OnAfterClientLogin && !EventsDetached()) OnAfterClientLogin(this);
}

void TIdFTP::SendTransferType() { SendCommand(FTransferType == ftASCII ? "TYPE A" : "TYPE I", 200); }

void TIdFTP::SetTransferType(TIdFTPTransferType AValue) {
    if (AValue == FTransferType || FTransferChannel) return;
    FTransferType = AValue;
    if (IsConnectionOpen()) SendTransferType();
}

void TIdFTP::ChangeRemoteDir(const std::string& ADirectory) { SendCommand("CWD " + ADirectory, {200, 250}); }

std::int64_t TIdFTP::Size(const std::string& AName) {
    if (SendCommand("SIZE " + AName, {213, 500, 502, 504, 550}) != 213 || LastReply().Text().empty()) return -1;
    const std::string text = Trim(LastReply().Text().front());
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return -1;
    return value;
}

void TIdFTP::AbortTransfer() {
    TCallInProgress call(*this, false);
    try {
        if (IsConnectionOpen()) {
            WriteTextLine("ABOR");
            // The running upload reads the replies to its store command and to ABOR.
            if (FTransferChannel) FAbortSent = true;
        }
    } catch (...) {
        DropDataChannel();
        throw;
    }
    DropDataChannel();
}

void TIdFTP::DetachForDeferredFree() {
    TIdTCPClient::DetachForDeferredFree();
    if (FTransferChannel) FTransferChannel->DetachForDeferredFree();
    DropDataChannel();
}

void TIdFTP::DropDataChannel() {
    if (!FTransferChannel) return;
    if (auto* listener = dynamic_cast<TIdSimpleServer*>(FTransferChannel.get())) listener->CancelAccept();
    FTransferChannel->DropSocket();
}

void TIdFTP::NotifyAfterGet(TStream& AStream) {
    if (OnAfterGet && !EventsDetached()) OnAfterGet(this, AStream);
}

// --- uploads ---

void TIdFTP::UploadFile(const std::string& ALocalPath, const std::string& ARemoteName, bool AAppend) {
    TFileStream file(ALocalPath, fmOpenRead);
    StoreData(file, ARemoteName, AAppend);
}

void TIdFTP::StoreData(TStream& ASource, const std::string& ARemoteName, bool AAppend) {
    if (ARemoteName.empty())
        RunStoreCommand("STOU " + ARemoteName, ASource);
    else if (AAppend)
        RunStoreCommand("APPE " + ARemoteName, ASource);
    else
        RunStoreCommand("STOR " + ARemoteName, ASource);
}

void TIdFTP::RunStoreCommand(const std::string& ACommand, TStream& ASource) {
    TCallInProgress call(*this, true);  // before the running upload's channel is touched
    CheckCommandLine(ACommand);  // before any status, listener or PORT
    FTransferAborted = false;
    FAbortSent = false;
    FStoreSent = false;
    ReportStatus(ftpTransfer, RSFTPStatusStartTransfer);
    try {
        SetStorePhase(spCommands);
        if (FPassive)
            RunPassiveDataPhase(ACommand, ASource);
        else
            RunActiveDataPhase(ACommand, ASource);
    } catch (...) {
        try {
            SetStorePhase(spIdle);
            ReportStatus(ftpReady, RSFTPStatusDoneTransfer);
            if (FStoreSent && !FAbortSent) SettleStoreReplies();
        } catch (...) {
            // the data phase's error is the one to report
        }
        throw;
    }
    SetStorePhase(spFinalReply);
    ReportStatus(ftpReady, RSFTPStatusDoneTransfer);
    try {
        ReadFinalReplies();
    } catch (...) {
        // A preliminary reply where the final one was due leaves the final one owed.
        if (!FAbortSent) SettleStoreReplies();
        SetStorePhase(spIdle);
        throw;
    }
    SetStorePhase(spIdle);
}

void TIdFTP::SetStorePhase(TIdFtpStorePhase AValue) {
    if (AValue == FStorePhase) return;
    FStorePhase = AValue;
    if (OnStorePhase && !EventsDetached()) OnStorePhase(this, AValue);
}

void TIdFTP::WriteStoreCommand(const std::string& ACommand) {
    WriteTextLine(ACommand);
    FStoreSent = true;
    LastReply().ClearReply();  // from here on LastReply is the store command's
}

void TIdFTP::SettleStoreReplies() {
    if (LastReply().NumericCode() >= 200 || !IsConnectionOpen()) return;
    const std::int32_t readTimeout = ReadTimeout();
    const std::int64_t deadline = MonotonicMs() + SettleTimeout;
    try {
        while (LastReply().NumericCode() < 200) {
            const std::int64_t left = deadline - MonotonicMs();
            if (left <= 0) throw EIdReadTimeout(RSReadTimeout);
            SetReadTimeout(static_cast<std::int32_t>(left));
            ReadReply({});
        }
        SetReadTimeout(readTimeout);
    } catch (...) {
        SetReadTimeout(readTimeout);
        try {
            if (IsConnectionOpen()) CloseConnection();
        } catch (...) {
            // the upload's own error is the one to report
        }
    }
}

void TIdFTP::RunPassiveDataPhase(const std::string& ACommand, TStream& ASource) {
    std::string ip;
    int port = 0;
    EnterPassiveMode(ip, port);
    WriteStoreCommand(ACommand);

    TChannelRelease release(FTransferChannel);
    auto* data = TComponent::Create<TIdTCPClient>(nullptr);
    FTransferChannel.reset(data);
    PrepareDataChannel();
    if (FTlsInUse) data->SetIOHandler(NewDataTlsHandler(data));
    data->SetHost(ip);
    data->SetPort(port);
    data->OpenConnection(-1);
    try {
        ReadReply({110, 125, 150});
        SendData(ASource, false);
    } catch (...) {
        try {
            data->CloseConnection();
        } catch (...) {
            // the transfer's error is the one to report
        }
        throw;
    }
    data->CloseConnection();
}

void TIdFTP::RunActiveDataPhase(const std::string& ACommand, TStream& ASource) {
    TChannelRelease release(FTransferChannel);
    auto* listener = TComponent::Create<TIdSimpleServer>(nullptr);
    FTransferChannel.reset(listener);
    PrepareDataChannel();
    if (FTlsInUse) listener->SetHandlerFactory([this](TComponent* AOwner) { return NewDataTlsHandler(AOwner); });
    listener->SetBoundIP(ControlLocalIP());
    // Only the server may deliver the data connection, and only within the time limit.
    listener->SetAllowedPeerIP(ControlPeerIP());
    listener->SetAcceptTimeout(FAcceptTimeout);
    listener->OpenListener();
    SendPortCommand(*listener->Binding());
    WriteStoreCommand(ACommand);
    ReadReply({125, 150});
    SetStorePhase(spAwaitingPeer);
    listener->AwaitPeer();
    SendData(ASource, true);
}

TIdIOHandlerSocket* TIdFTP::NewDataTlsHandler(TComponent* AOwner) {
    auto* handler = TComponent::Create<TIdIOHandlerTls>(AOwner);
    if (auto* control = dynamic_cast<TIdIOHandlerTls*>(IOHandler())) handler->ResumeSessionOf(*control);
    return handler;
}

void TIdFTP::StartDataTls() {
    if (!FTlsInUse || !FTransferChannel) return;
    auto* handler = dynamic_cast<TIdIOHandlerTls*>(FTransferChannel->IOHandler());
    if (!handler) throw EIdTlsError(RSTlsNeedsOwnHandler);
    TIdIOHandler::TCall call(*handler);
    // An active-mode data connection is accepted, yet here too we are the TLS client.
    handler->StartTls(FTlsHost, WaitLimit());
}

void TIdFTP::EndDataTls() {
    // After our abort the data connection is dropped instead.
    if (!FTlsInUse || FAbortSent || !FTransferChannel) return;
    auto* handler = dynamic_cast<TIdIOHandlerTls*>(FTransferChannel->IOHandler());
    if (!handler) return;
    TIdIOHandler::TCall call(*handler);
    handler->EndTls(ReadTimeout() > 0 ? std::min<std::int32_t>(ReadTimeout(), DataCloseTimeout) : DataCloseTimeout);
}

void TIdFTP::SendData(TStream& ASource, bool AFromStart) {
    // After our own abort the data socket is gone: the write (or the TLS handshake) that
    // fails on it ends the data, and the replies to the store command and to ABOR follow as
    // usual.
    try {
        StartDataTls();
        SetStorePhase(spData);
        FTransferChannel->SendStream(ASource, AFromStart, 0, false);
        EndDataTls();
    } catch (const EIdSocketError&) {
        if (!FAbortSent) throw;
    } catch (const EIdConnClosedGracefully&) {
        if (!FAbortSent) throw;
    } catch (const EIdNotConnected&) {
        if (!FAbortSent) throw;
    } catch (const EIdClosedSocket&) {
        if (!FAbortSent) throw;
    }
}

void TIdFTP::ReadFinalReplies() {
    if (!FAbortSent) {
        const std::int16_t code = ReadReply({225, 226, 250, 426, 450});
        if (code != 426 && code != 450) return;
        FTransferAborted = true;
        ReadReply({226, 225});
    } else {
        // Two replies are due whatever the server made of the abort: the store command's
        // (226 when the data was already complete, 426, 451 or 425 when it was cut) and the
        // ABOR's (226 or 225, or 451 from servers that answer the two the other way round).
        // Both are read before either is judged, so the session stays in step.
        FTransferAborted = true;
        ReadReply({});
        TIdRFCReply storeReply;
        storeReply.Assign(LastReply());
        ReadReply({});
        auto settled = [](std::int32_t ACode) { return ACode >= 200 && ACode < 500; };
        if (!settled(storeReply.NumericCode())) {
            LastReply().Assign(storeReply);
            RaiseReplyError();
        }
        if (!settled(LastReply().NumericCode())) RaiseReplyError();
    }
    ReportStatus(ftpAborted, RSFTPStatusAbortTransfer);
}

void TIdFTP::EnterPassiveMode(std::string& AIP, int& APort) {
    SendCommand("PASV", 227);
    const std::string text = LastReply().Text().empty() ? std::string() : Trim(LastReply().Text().front());
    std::string part;
    const int open = FindText("(", text);
    const int close = FindText(")", text);
    if (open > 0 && close > 0) {
        if (close > open) part = text.substr(static_cast<std::size_t>(open), static_cast<std::size_t>(close - open - 1));
    } else {
        part = text.substr(static_cast<std::size_t>(FindLast(" ", text)));
    }
    // Exactly six fields h1,h2,h3,h4,p1,p2: a seventh means the reply is not what we read it as.
    int fields[6] = {};
    bool valid = std::count(part.begin(), part.end(), ',') == 5;
    for (int& field : fields) valid = ParsePassiveField(SplitHead(part, ","), field) && valid;
    const int port = fields[4] * 256 + fields[5];
    if (!valid || port < 1)
        throw EIdProtocolReplyError(LastReply().NumericCode(),
                                    Format(RSFTPInvalidPassiveReply, LastReply().TextCode() + " " + text));
    // The data connection goes to the server we talk to, whatever address the reply names.
    const std::string peer = ControlPeerIP();
    AIP = !peer.empty() ? peer : Format("%d.%d.%d.%d", fields[0], fields[1], fields[2], fields[3]);
    APort = port;
}

void TIdFTP::SendPortCommand(const TIdSocketHandle& AHandle) {
    std::string address = AHandle.IP();
    for (char& c : address)
        if (c == '.') c = ',';
    SendCommand(Format("PORT %s,%d,%d", address, AHandle.Port() / 256, AHandle.Port() % 256), 200);
}

void TIdFTP::WriteTextLine(const std::string& AText) {
    CheckCommandLine(AText);
    TIdTCPClient::WriteTextLine(AText);
}

void TIdFTP::PrepareDataChannel() {
    FTransferChannel->SetSendBufferSize(SendBufferSize());
    FTransferChannel->SetRecvBufferSize(RecvBufferSize());
    FTransferChannel->OnWork = OnWork;
    FTransferChannel->OnWorkBegin = OnWorkBegin;
    FTransferChannel->OnWorkEnd = OnWorkEnd;
}

std::string TIdFTP::ControlLocalIP() const {
    const TIdSocketHandle* handle = ControlHandle(IOHandler());
    return handle ? handle->IP() : std::string();
}

std::string TIdFTP::ControlPeerIP() const {
    const TIdSocketHandle* handle = ControlHandle(IOHandler());
    return handle ? handle->RemoteIP() : std::string();
}

}  // namespace morva
