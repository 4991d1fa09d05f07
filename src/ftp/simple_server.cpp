#include "ftp/simple_server.h"

#include "common/errors.h"
#include "net/socket/io_handler.h"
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

void TIdSimpleServer::OpenListener() {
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
