#include "net/socket/io_handler.h"

#include <algorithm>
#include <chrono>

#include "common/errors.h"
#include "net/observe/anti_freeze.h"
#include "net/socket/socks.h"

namespace morva {

namespace {

constexpr int ConnectSlice = 125;
constexpr int DefaultConnectTimeout = 120000;

}  // namespace

void TIdIOHandler::ConnectHandler(const std::string&, int, const std::string&, int, int, int, int) {}

// --- SOCKS settings ---

void TIdSocksInfo::NegotiateSocks(const std::string& AHost, int APort) {
    if (FVersion == svNoSocks || !FNegotiationHandler) return;
    SocksRequest(*FNegotiationHandler, *this, scConnect, AHost, APort, TDeadline::In(DefaultConnectTimeout));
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

TIdConnectThread::TIdConnectThread(TIdSocketHandle& ATargetHandle, const std::string& AHostName, int APort)
    : FState(std::make_shared<TState>(&ATargetHandle, AHostName, APort)), FThread([state = FState] {
          Execute(state);
      }) {
    if (AHostName.empty()) FState->Resolved.store(true, std::memory_order_release);
}

TIdConnectThread::~TIdConnectThread() { WaitFor(); }

void TIdConnectThread::WaitFor() {
    if (!FThread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(FState->Lock);
        FState->Abandoned = !FState->Resolved.load(std::memory_order_acquire) &&
                            !FState->Terminated.load(std::memory_order_acquire);
    }
    if (FState->Abandoned)
        FThread.detach();
    else
        FThread.join();
}

void TIdConnectThread::Execute(const std::shared_ptr<TState>& AState) {
    TState& state = *AState;
    if (!state.HostName.empty()) {
        in_addr address{};
        const int result = SocketLookupHost(state.HostName, address);
        const int error = SocketLastError();
        std::lock_guard<std::mutex> guard(state.Lock);
        if (state.Abandoned) return;  // nobody waits any more: touch nothing else
        try {
            if (result != 0) SharedStack()->RaiseSocketFailure(error);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
            state.ResolvedIP = SharedStack()->AddressToText({bytes[0], bytes[1], bytes[2], bytes[3]});
            state.Handle->SetRemoteAddress(state.ResolvedIP, state.Port);
        } catch (...) {
            // Raised again as it is on the calling thread: class, number and message.
            state.LookupFailure = std::current_exception();
            state.Terminated.store(true, std::memory_order_release);
            state.Finished.notify_all();
            return;
        }
        state.Resolved.store(true, std::memory_order_release);
    }
    try {
        SharedStack()->CheckSocketResult(state.Handle->ConnectToPeer(Id_PF_INET4), {Id_WSAEBADF, Id_WSAENOTSOCK});
    } catch (const std::exception& error) {
        state.FailureText = error.what();
    } catch (...) {
        state.FailureText = "Unknown error while connecting.";
    }
    {
        // Under the lock: a slice that has just looked at the flag is waiting when notified.
        std::lock_guard<std::mutex> guard(state.Lock);
        state.Terminated.store(true, std::memory_order_release);
    }
    state.Finished.notify_all();
}

bool TIdConnectThread::WaitTerminated(std::int32_t AMilliseconds) {
    std::unique_lock<std::mutex> lock(FState->Lock);
    FState->Finished.wait_for(lock, std::chrono::milliseconds(std::max(AMilliseconds, 0)),
                              [this] { return Terminated(); });
    return Terminated();
}

// --- socket I/O handler ---

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
    CloseHandler();
    // Settings that live on (owned elsewhere) must not negotiate through a handler that is gone.
    if (FSocksInfo && FSocksInfo->NegotiationHandler() == this) FSocksInfo->SetNegotiationHandler(nullptr);
}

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
        ReportStatus(hsSocksConnecting, SocksVersionName(socks->Version()) + " " + host + ":" + std::to_string(port));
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
    if (!FUseNagle) {
        int value = 1;
        FSocketHandle->SetSocketOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &value, sizeof value);
    }
    // Without a limit given the connect blocks plainly, unless the window is to stay
    // responsive: then the default limit applies.
    TDeadline limit = TimeLimit(ATimeout, tlConnect);
    const bool direct = limit.IsDefault() && !TIdAntiFreezeBase::PumpInUse();
    limit = limit.OrDefault(TDeadline::In(DefaultConnectTimeout));
    // A name that needs a lookup is resolved by the worker when the window is to stay
    // responsive; an address (or localhost) needs none.
    if (!direct && stack.NeedsLookup(host)) {
        ConnectWithTimeout(limit, host, port);
    } else {
        FSocketHandle->SetRemoteAddress(stack.ResolveHostToIP(host), port);
        ReportStatus(hsConnecting, FSocketHandle->RemoteIP());
        if (direct)
            stack.CheckSocketResult(FSocketHandle->ConnectToPeer(Id_PF_INET4));
        else
            ConnectWithTimeout(limit);
    }
    // Through the proxy, within what is left of the same limit; this handler's own request,
    // whichever handler the settings object was linked to last. (A window handler that ran
    // during the connect may have closed the connection or replaced the settings.)
    socks = SocksInfo();
    if (socks->Version() != svNoSocks && IsHandlerConnected()) {
        const TSocksAddress reply = SocksRequest(*this, *socks, FSocksBind ? scBind : scConnect, AHost, APort,
                                                 limit.Remaining());
        FSocksReplyIP = reply.IP;
        FSocksReplyPort = reply.Port;
    }
}

void TIdIOHandlerSocket::ConnectWithTimeout(TDeadline ALimit, const std::string& AHostName, int APort) {
    TIdConnectThread worker(*FSocketHandle, AHostName, APort);
    bool connectingReported = AHostName.empty();
    // The worker's progress is reported on this thread: "Connecting to" once the address
    // is known. A handler's error ends the connect; closing wakes the worker's connect.
    auto reportProgress = [&] {
        if (connectingReported || !worker.Resolved()) return;
        connectingReported = true;
        ReportStatus(hsConnecting, worker.ResolvedIP());
    };
    int slice = ConnectSlice;
    if (TIdAntiFreezeBase::PumpInUse()) slice = std::min(CurrentPump()->IdleTimeOut(), ConnectSlice);
    // Counted from the wait slices alone. A slice ends early when the worker finishes; it
    // is still followed by the pump call before the result is taken.
    TDeadline remaining = ALimit;
    while (remaining.LongerThan(slice)) {
        worker.WaitTerminated(slice);
        remaining = remaining.Less(slice);
        try {
            reportProgress();
            TIdAntiFreezeBase::ProcessIfNeeded(true, false);
        } catch (...) {
            CloseHandler();
            throw;
        }
        if (worker.Terminated()) {
            remaining = TDeadline::Poll();
            break;
        }
        // Closed by a handler (a window that closes): a lookup may take long yet; leave
        // it to the worker, which touches nothing once abandoned.
        if (!IsHandlerConnected()) {
            worker.WaitFor();
            return;
        }
    }
    if (worker.WaitTerminated(remaining.Milliseconds())) {
        if (worker.LookupFailure()) std::rethrow_exception(worker.LookupFailure());
        if (!worker.FailureText().empty()) throw EIdConnectException(worker.FailureText());
        reportProgress();
        return;
    }
    CloseHandler();
    worker.WaitFor();
    throw EIdConnectTimeout(RSConnectTimeout);
}

bool TIdIOHandlerSocket::IsHandlerConnected() { return FSocketHandle && FSocketHandle->HasSocket(); }

bool TIdIOHandlerSocket::WaitReadable(TDeadline ALimit) {
    if (!FSocketHandle) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    return FSocketHandle->PollReadable(ALimit);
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
