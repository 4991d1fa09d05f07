#include "net/socket/io_handler.h"

#include <algorithm>

#include "common/errors.h"
#include "net/observe/anti_freeze.h"
#include "platform/clock.h"

namespace morva {

namespace {

constexpr int ConnectSlice = 125;
constexpr int DefaultConnectTimeout = 120000;
constexpr int NoTimeLimit = -2;

}  // namespace

void TIdIOHandler::ConnectHandler(const std::string&, int, const std::string&, int, int, int, int) {}

// --- SOCKS settings ---

void TIdSocksInfo::NegotiateSocks(const std::string&, int) {
    if (FVersion == svNoSocks) return;
    // Going on without the exchange would talk FTP to the SOCKS server.
    throw EIdSocksError("SOCKS proxy negotiation is not supported.");
}

void TIdSocksInfo::Assign(const TPersistent& ASource) {
    auto* source = dynamic_cast<const TIdSocksInfo*>(&ASource);
    if (!source) {
        TIdComponent::Assign(ASource);
        return;
    }
    FAuthentication = source->FAuthentication;
    FHost = source->FHost;
    FPassword = source->FPassword;
    FPort = source->FPort;
    FUsername = source->FUsername;
    FVersion = source->FVersion;
}

// --- connect worker ---

TIdConnectThread::TIdConnectThread(TIdSocketHandle& ATargetHandle)
    : FTargetHandle(ATargetHandle), FThread([this] { Execute(); }) {}

TIdConnectThread::~TIdConnectThread() { WaitFor(); }

void TIdConnectThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TIdConnectThread::Execute() {
    try {
        SharedStack()->CheckSocketResult(FTargetHandle.ConnectToPeer(Id_PF_INET4), {Id_WSAEBADF, Id_WSAENOTSOCK});
    } catch (const std::exception& error) {
        FFailureText = error.what();
    } catch (...) {
        FFailureText = "Unknown error while connecting.";
    }
    FTerminated.store(true, std::memory_order_release);
}

// --- socket I/O handler ---

TIdIOHandlerSocket::~TIdIOHandlerSocket() { CloseHandler(); }

TIdSocksInfo* TIdIOHandlerSocket::SocksInfo() {
    if (!FSocksInfo) {
        FSocksInfo = TComponent::Create<TIdSocksInfo>(this);
        FSocksInfo->SetNegotiationHandler(this);
    }
    return FSocksInfo;
}

void TIdIOHandlerSocket::SetSocksInfo(TIdSocksInfo* AValue) {
    if (!AValue) {
        if (FSocksInfo && FSocksInfo->Owner() == this) TComponent::Free(FSocksInfo);
        FSocksInfo = nullptr;
        return;
    }
    if (AValue->Owner()) {
        if (FSocksInfo && FSocksInfo->Owner() == this) TComponent::Free(FSocksInfo);
        FSocksInfo = AValue;
        FreeNotification(AValue);
    } else {
        if (FSocksInfo && FSocksInfo->Owner() != this) FSocksInfo = nullptr;
        SocksInfo()->Assign(*AValue);
    }
    FSocksInfo->SetNegotiationHandler(this);
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
    TIdIOHandler::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent == FSocksInfo) FSocksInfo = nullptr;
}

void TIdIOHandlerSocket::OpenHandler() {
    if (FSocketHandle)
        FSocketHandle->ClearHandle();
    else
        FSocketHandle = std::make_unique<TIdSocketHandle>();
}

void TIdIOHandlerSocket::ConnectHandler(const std::string& AHost, int APort, const std::string& ABoundIP,
                                        int ABoundPort, int ABoundPortMin, int ABoundPortMax, int ATimeout) {
    std::string host = AHost;
    int port = APort;
    TIdSocksInfo* socks = SocksInfo();
    if (socks->Version() != svNoSocks) {
        host = socks->Host();
        port = socks->Port();
    }
    if (!FSocketHandle) OpenHandler();
    FSocketHandle->OpenSocket(Id_SOCK_STREAM, 0);
    FSocketHandle->SetIP(ABoundIP);
    FSocketHandle->SetPort(ABoundPort);
    FSocketHandle->SetClientPortMin(ABoundPortMin);
    FSocketHandle->SetClientPortMax(ABoundPortMax);
    FSocketHandle->BindLocal();

    TIdStack& stack = *SharedStack();
    if (!stack.IsNumericIP(host)) ReportStatus(hsResolving, host);
    FSocketHandle->SetRemoteAddress(stack.ResolveHostToIP(host), port);
    if (!FUseNagle) {
        int value = 1;
        FSocketHandle->SetSocketOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &value, sizeof value);
    }
    ReportStatus(hsConnecting, FSocketHandle->RemoteIP());

    if (ATimeout == -1 || ATimeout == 0) {
        if (TIdAntiFreezeBase::PumpInUse())
            ConnectWithTimeout(DefaultConnectTimeout);
        else
            stack.CheckSocketResult(FSocketHandle->ConnectToPeer(Id_PF_INET4));
    } else {
        ConnectWithTimeout(ATimeout);
    }
    SocksInfo()->NegotiateSocks(AHost, APort);
}

void TIdIOHandlerSocket::ConnectWithTimeout(int ATimeout) {
    TIdConnectThread worker(*FSocketHandle);
    int slice = ConnectSlice;
    if (TIdAntiFreezeBase::PumpInUse()) slice = std::min(CurrentPump()->IdleTimeOut(), ConnectSlice);
    int remaining = ATimeout == NoTimeLimit ? slice + 1 : ATimeout;
    while (slice < remaining) {
        SleepMs(slice);
        remaining = ATimeout == NoTimeLimit ? slice + 1 : remaining - slice;
        try {
            TIdAntiFreezeBase::ProcessIfNeeded(true, false);
        } catch (...) {
            // A handler's error ends the connect; closing wakes the worker, which the
            // worker's destructor then joins.
            CloseHandler();
            throw;
        }
        if (worker.Terminated()) {
            remaining = 0;
            break;
        }
    }
    SleepMs(remaining);
    if (worker.Terminated()) {
        if (!worker.FailureText().empty()) throw EIdConnectException(worker.FailureText());
        return;
    }
    CloseHandler();
    worker.WaitFor();
    throw EIdConnectTimeout(RSConnectTimeout);
}

bool TIdIOHandlerSocket::IsHandlerConnected() { return FSocketHandle && FSocketHandle->HasSocket(); }

bool TIdIOHandlerSocket::WaitReadable(int ATimeout) {
    if (!FSocketHandle) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    return FSocketHandle->PollReadable(ATimeout);
}

int TIdIOHandlerSocket::ReceiveBytes(void* ABuffer, int ALength) {
    if (!IsHandlerConnected()) throw EIdClosedSocket(RSDisconnected);
    return FSocketHandle->ReceiveData(ABuffer, ALength, 0);
}

int TIdIOHandlerSocket::SendBytes(const void* ABuffer, int ALength) {
    if (!IsHandlerConnected()) throw EIdClosedSocket(RSDisconnected);
    return FSocketHandle->SendData(ABuffer, ALength, 0);
}

void TIdIOHandlerSocket::CloseHandler() {
    if (FSocketHandle) FSocketHandle->ReleaseSocket();
}

}  // namespace morva
