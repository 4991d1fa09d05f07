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

TIdConnectThread::TIdConnectThread(TIdSocketHandle& ATargetHandle) : FState(std::make_shared<TState>()) {
    FState->Handle = &ATargetHandle;
    Start();
}

TIdConnectThread::TIdConnectThread(const std::string& AHostName, TIdIPVersion AVersion)
    : FState(std::make_shared<TState>()) {
    FState->HostName = AHostName;
    FState->Version = AVersion;
    Start();
}

void TIdConnectThread::Start() {
    FThread = std::thread([state = FState] { Execute(state); });
}

TIdConnectThread::~TIdConnectThread() { WaitFor(); }

void TIdConnectThread::WaitFor() {
    if (!FThread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(FState->Lock);
        FState->Abandoned = Resolving() && !FState->Terminated.load(std::memory_order_acquire);
    }
    if (FState->Abandoned)
        FThread.detach();
    else
        FThread.join();
}

void TIdConnectThread::Execute(const std::shared_ptr<TState>& AState) {
    TState& state = *AState;
    if (!state.Handle) {
        TIdHostAddresses found = LookupHostAddresses(state.HostName, state.Version);
        {
            std::lock_guard<std::mutex> guard(state.Lock);
            if (state.Abandoned) return;  // nobody waits any more: touch nothing else
            try {
                // Raised again as it is on the calling thread: class, number and message.
                if (found.Addresses.empty()) SharedStack()->RaiseLookupFailure(found, state.HostName, state.Version);
                state.ResolvedIPs = std::move(found.Addresses);
            } catch (...) {
                state.LookupFailure = std::current_exception();
            }
            state.Terminated.store(true, std::memory_order_release);
        }
        state.Finished.notify_all();
        return;
    }
    try {
        SharedStack()->CheckSocketResult(state.Handle->ConnectToPeer(state.Handle->Family()),
                                         {Id_WSAEBADF, Id_WSAENOTSOCK});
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
    FBinding = TBinding{ABoundIP, ABoundPort, ABoundPortMin, ABoundPortMax};
    TIdStack& stack = *SharedStack();
    // Bound before any lookup, so that a bind failure raises before any status report; a
    // socket of the other family replaces it when the address to connect to needs one.
    const bool ipv6 = AddressFamilyOf(ABoundIP) == Id_PF_INET6 ||
                      (ABoundIP.empty() && (FIPVersion == ipV6 || AddressFamilyOf(host) == Id_PF_INET6));
    OpenBoundSocket(ipv6 ? Id_PF_INET6 : Id_PF_INET4);

    if (!stack.IsIPAddress(host)) ReportStatus(hsResolving, host);
    // Without a limit given the connect blocks plainly, unless the window is to stay
    // responsive: then the default limit applies.
    TDeadline limit = TimeLimit(ATimeout, tlConnect);
    const bool direct = limit.IsDefault() && !TIdAntiFreezeBase::PumpInUse();
    limit = limit.OrDefault(TDeadline::In(DefaultConnectTimeout));
    // A name that needs a lookup is resolved by a worker when the window is to stay
    // responsive; an address (or localhost) needs none.
    if (!direct) {
        std::vector<std::string> addresses;
        if (!stack.NeedsLookup(host)) addresses = stack.ResolveHostToIPs(host, FIPVersion);
        ConnectWithTimeout(limit, host, port, std::move(addresses));
    } else {
        const std::vector<std::string> addresses = stack.ResolveHostToIPs(host, FIPVersion);
        // The next address after a failure; the last one's failure is raised.
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const bool last = i + 1 == addresses.size();
            try {
                PrepareAttempt(addresses[i], port, i == 0);
            } catch (const EIdSocketError&) {
                if (last) throw;
                continue;
            } catch (const EIdInvalidSocket&) {
                if (last) throw;
                continue;
            }
            ReportStatus(hsConnecting, addresses[i]);
            const int result = FSocketHandle->ConnectToPeer(FSocketHandle->Family());
            if (result != Id_SOCKET_ERROR) break;
            if (last) stack.CheckSocketResult(result);
        }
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

void TIdIOHandlerSocket::OpenBoundSocket(int AFamily) {
    FSocketHandle->OpenSocket(Id_SOCK_STREAM, 0, AFamily);
    FSocketHandle->SetIP(FBinding.IP);
    FSocketHandle->SetPort(FBinding.Port);
    FSocketHandle->SetClientPortMin(FBinding.PortMin);
    FSocketHandle->SetClientPortMax(FBinding.PortMax);
    // A port taken by a bind before the connect is held for every peer, through TIME_WAIT
    // too, so that back-to-back data connections run out of ports; one the connect chooses
    // is taken for its peer only. Without an address or a port asked there is nothing to
    // bind; with an address alone its port is still left to the connect (on a system without
    // the option the bind takes one as before).
    const bool portAsked = FBinding.Port != 0 || (FBinding.PortMin != 0 && FBinding.PortMax != 0);
    if (!portAsked) {
        if (FBinding.IP.empty()) return;
        const int on = 1;
        SharedStack()->SockSetOption(FSocketHandle->OsSocket(), Id_IPPROTO_IP, Id_IP_BIND_ADDRESS_NO_PORT, &on,
                                     sizeof on);
    }
    FSocketHandle->BindLocal();
}

void TIdIOHandlerSocket::PrepareAttempt(const std::string& AIP, int APort, bool AFresh) {
    const int family = AddressFamilyOf(AIP);
    if (!AFresh || FSocketHandle->Family() != family) OpenBoundSocket(family);
    FSocketHandle->SetRemoteAddress(AIP, APort);
    if (!FUseNagle) {
        int value = 1;
        FSocketHandle->SetSocketOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &value, sizeof value);
    }
}

void TIdIOHandlerSocket::ConnectWithTimeout(TDeadline ALimit, const std::string& AHostName, int APort,
                                            std::vector<std::string> AAddresses) {
    std::unique_ptr<TIdConnectThread> worker;
    std::vector<std::string> addresses = std::move(AAddresses);
    std::size_t next = 0;
    std::string lastFailure;
    bool done = false;
    std::exception_ptr failure;  // raised once the slice's pump call has run

    // Starts the connect to the next address; the last failure when none is left.
    // An address whose socket cannot be made (a family this host lacks) is passed over.
    auto startNext = [&] {
        while (next < addresses.size()) {
            const std::string& ip = addresses[next];
            const bool fresh = next == 0;
            const bool last = ++next == addresses.size();
            worker.reset();
            try {
                PrepareAttempt(ip, APort, fresh);
            } catch (const EIdSocketError& error) {
                if (last) throw;
                lastFailure = error.what();
                continue;
            } catch (const EIdInvalidSocket& error) {
                if (last) throw;
                lastFailure = error.what();
                continue;
            }
            ReportStatus(hsConnecting, ip);
            worker = std::make_unique<TIdConnectThread>(*FSocketHandle);
            return;
        }
        failure = std::make_exception_ptr(EIdConnectException(lastFailure));
        done = true;
    };
    // Takes the results of the finished steps, starting the next ones, until a step is
    // running or all is done. A failure of this thread's own part ends the connect.
    auto advance = [&] {
        try {
            while (!done && worker->Terminated()) {
                if (worker->Resolving()) {
                    if (worker->LookupFailure()) {
                        failure = worker->LookupFailure();
                        done = true;
                        break;
                    }
                    addresses = worker->ResolvedIPs();
                } else if (worker->FailureText().empty()) {
                    done = true;  // connected, or closed under the connect by a handler
                    break;
                } else {
                    lastFailure = worker->FailureText();
                }
                // A handler may have closed the connection meanwhile: nothing more is tried.
                if (!IsHandlerConnected()) {
                    done = true;
                    break;
                }
                startNext();
            }
        } catch (...) {
            failure = std::current_exception();
            done = true;
        }
    };
    // Waits up to AMilliseconds, following the steps as they finish.
    auto follow = [&](std::int32_t AMilliseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
        for (;;) {
            // Rounded up: a wait cut to whole milliseconds below would end each slice early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (!worker->WaitTerminated(static_cast<std::int32_t>(std::max<std::int64_t>(left, 0)))) return;
            advance();
            if (done) return;
        }
    };
    auto finish = [&] {
        if (failure) {
            worker.reset();
            std::rethrow_exception(failure);
        }
    };

    if (addresses.empty())
        worker = std::make_unique<TIdConnectThread>(AHostName, FIPVersion);
    else
        startNext();
    int slice = ConnectSlice;
    if (TIdAntiFreezeBase::PumpInUse()) slice = std::min(CurrentPump()->IdleTimeOut(), ConnectSlice);
    // Counted from the wait slices alone. A slice ends early when the last step finishes;
    // it is still followed by the pump call before the result is taken.
    TDeadline remaining = ALimit;
    while (!done && remaining.LongerThan(slice)) {
        follow(slice);
        remaining = remaining.Less(slice);
        try {
            TIdAntiFreezeBase::ProcessIfNeeded(true, false);
        } catch (...) {
            CloseHandler();
            throw;
        }
        if (done) break;
        // Closed by a handler (a window that closes): a lookup may take long yet; leave
        // it to the worker, which touches nothing once abandoned.
        if (!IsHandlerConnected()) {
            worker->WaitFor();
            return;
        }
    }
    if (!done) follow(remaining.Milliseconds());
    if (done) return finish();
    CloseHandler();
    worker->WaitFor();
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
    return FSocketHandle->SendData(ABuffer, ALength, 0, SendTimeout());
}

void TIdIOHandlerSocket::CloseHandler() {
    if (FSocketHandle) FSocketHandle->ReleaseSocket();
}

}  // namespace morva
