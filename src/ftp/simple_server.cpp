#include "ftp/simple_server.h"

#include "common/errors.h"
#include "common/text.h"
#include "net/socket/io_handler.h"
#include "net/socket/socks.h"
#include "platform/deadline.h"

namespace morva {

namespace {
constexpr int ListenBacklog = 15;
}

TIdSimpleServer::TIdSimpleServer(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

TIdSocketHandle* TIdSimpleServer::Binding() const {
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(IOHandler());
    return handler ? handler->SocketHandle() : nullptr;
}

void TIdSimpleServer::CreateListenerHandler() {
    TIdIOHandlerSocket* handler =
        FHandlerFactory ? FHandlerFactory(this) : TComponent::Create<TIdIOHandlerSocket>(this);
    SetIOHandler(handler);
    SetOwnsIOHandler(true);
    handler->OpenHandler();
}

void TIdSimpleServer::ResetReadState() {
    TIdTCPConnection::ResetReadState();
    FAcceptCancelled = false;
    FListenerOpen = false;
    ReleaseListenerHandler();
}

void TIdSimpleServer::ReleaseListenerHandler() {
    // Freeing our own handler closes whatever socket its handle holds; before the accept
    // that is the listening socket, which must then be forgotten, so that the next
    // OpenListener binds a new one instead of listening on a closed one.
    const TIdSocketHandle* handle = Binding();
    if (OwnsIOHandler() && handle && handle->HasSocket() && handle->OsSocket() == FListenSocket)
        FListenSocket = Id_INVALID_SOCKET;
    SetIOHandler(nullptr);
}

void TIdSimpleServer::CancelAccept() { FAcceptCancelled = true; }

void TIdSimpleServer::CloseListener() { ResetReadState(); }

void TIdSimpleServer::SetSocks(const TIdSocksInfo& AInfo, const std::string& ATargetHost, int ATargetPort) {
    if (!FSocks) FSocks = TComponent::Create<TIdSocksInfo>(this);
    FSocks->Assign(AInfo);
    FSocksTargetHost = ATargetHost;
    FSocksTargetPort = ATargetPort;
}

bool TIdSimpleServer::ThroughSocks() const { return FSocks && FSocks->Version() != svNoSocks; }

std::string TIdSimpleServer::ListenIP() const {
    if (ThroughSocks()) return FSocksListenIP;
    return Binding() ? Binding()->IP() : std::string();
}

int TIdSimpleServer::ListenPort() const {
    if (ThroughSocks()) return FSocksListenPort;
    return Binding() ? Binding()->Port() : 0;
}

void TIdSimpleServer::OpenSocksListener() {
    ResetReadState();
    CreateListenerHandler();
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(IOHandler());
    try {
        handler->SetSocksInfo(FSocks);
        handler->SetSocksBind(true);
        handler->OnStatus = OnStatus;
        {
            TIdIOHandler::TCall call(*handler);
            // Reaching the proxy is part of the wait for the peer.
            handler->ConnectHandler(FSocksTargetHost, FSocksTargetPort, FBoundIP, FBoundPort, 0, 0,
                                    FAcceptTimeout > 0 ? FAcceptTimeout : -1);
        }
        if (!IOHandler() || !IOHandler()->IsHandlerConnected()) throw EIdNotConnected(RSNotConnected);
        // A proxy that waits on all its addresses names none: it is reached at the one we
        // connected to.
        FSocksListenIP = handler->SocksReplyIP();
        if (FSocksListenIP == "0.0.0.0" || FSocksListenIP == "::") FSocksListenIP = Binding()->RemoteIP();
        FSocksListenPort = handler->SocksReplyPort();
        FListenerOpen = true;
    } catch (...) {
        ReleaseListenerHandler();
        throw;
    }
}

bool TIdSimpleServer::AwaitSocksPeer() {
    const TDeadline limit = TimeLimit(FAcceptTimeout, tlProperty);
    while (!FAcceptCancelled) {
        const TDeadline wait = limit.Slice(FAcceptPollWait);
        if (wait.Milliseconds() == 0) throw EIdAcceptTimeout(RSAcceptTimeout);
        if (!Binding()) throw EIdNotConnected(RSNotConnected);  // freed by a handler
        bool readable = false;
        {
            TIdIOHandler::TCall handlerCall(*IOHandler());
            readable = IOHandler()->WaitReadable(wait);
        }
        if (!readable || FAcceptCancelled || !IOHandler()) continue;
        // The peer has come: the proxy's second reply names it, and is here already or close
        // behind.
        TIdIOHandler::TCall handlerCall(*IOHandler());
        const TSocksAddress peer = SocksBindReply(*IOHandler(), FSocks->Version(), TDeadline::In(FAcceptPollWait * 20));
        // The proxy let only one connection through: a stranger ends the wait.
        if (!FAllowedPeerIP.empty() && peer.IP != FAllowedPeerIP)
            throw EIdSocksRequestFailed(Format(RSSocksBindStranger, peer.IP, FAllowedPeerIP));
        return true;
    }
    return false;
}

void TIdSimpleServer::OpenListener() {
    if (ThroughSocks()) {
        OpenSocksListener();
        return;
    }
    if (!Binding()) {
        ResetReadState();
        CreateListenerHandler();
    }
    try {
        if (FListenSocket == Id_INVALID_SOCKET) BindListener();
        Binding()->StartListening(ListenBacklog);
        FListenerOpen = true;
    } catch (...) {
        ReleaseListenerHandler();
        throw;
    }
}

void TIdSimpleServer::BindListener() {
    try {
        TIdSocketHandle& handle = *Binding();
        handle.OpenSocket(Id_SOCK_STREAM, 0, AddressFamilyOf(FBoundIP));
        FListenSocket = handle.OsSocket();
        handle.SetIP(FBoundIP);
        handle.SetPort(FBoundPort);
        handle.BindLocal();
    } catch (...) {
        FListenSocket = Id_INVALID_SOCKET;
        throw;
    }
}

void TIdSimpleServer::CloseListenSocket() {
    if (FListenSocket == Id_INVALID_SOCKET) return;
    SharedStack()->SockClose(FListenSocket);
    FListenSocket = Id_INVALID_SOCKET;
}

bool TIdSimpleServer::AwaitPeer() {
    TCallInProgress call(*this, true);
    bool result = false;
    if (!FListenerOpen) OpenListener();
    if (ThroughSocks()) return AwaitSocksPeer() && !FAcceptCancelled;
    const TDeadline limit = TimeLimit(FAcceptTimeout, tlProperty);
    try {
        while (!FAcceptCancelled) {
            const TDeadline wait = limit.Slice(FAcceptPollWait);
            if (wait.Milliseconds() == 0) throw EIdAcceptTimeout(RSAcceptTimeout);
            if (!Binding()) throw EIdNotConnected(RSNotConnected);  // freed by a handler
            {
                TIdIOHandler::TCall handlerCall(*IOHandler());
                result = Binding()->PollReadable(wait);
            }
            if (!result || FAcceptCancelled || !Binding()) continue;

            TIdSocketHandle& handle = *Binding();
            handle.StartListening(1);
            handle.AcceptIncoming(FListenSocket);
            if (FAllowedPeerIP.empty() || !handle.HasSocket() || handle.RemoteIP() == FAllowedPeerIP) break;
            // A connection from a stranger: close it and wait on for the expected peer.
            handle.ReleaseSocket();
            handle.AttachSocket(FListenSocket);
            result = false;
        }
    } catch (...) {
        CloseListenSocket();
        throw;
    }
    if (FAcceptCancelled) result = false;
    CloseListenSocket();
    return result;
}

}  // namespace morva
