#include "net/socket/socket_handle.h"

#include <algorithm>

#include "common/errors.h"
#include "net/observe/anti_freeze.h"

namespace morva {

namespace {

constexpr int SD_SEND = 1;

TIdStack& Stack() { return *SharedStack(); }

}  // namespace

TIdSocketHandle::TIdSocketHandle() { ClearHandle(); }

// During destruction the virtual call reaches this class's own ReleaseSocket, not an override.
TIdSocketHandle::~TIdSocketHandle() { ReleaseSocket(); }

void TIdSocketHandle::AssignTo(TPersistent& ADest) const {
    auto* dest = dynamic_cast<TIdSocketHandle*>(&ADest);
    if (!dest) {
        TPersistent::AssignTo(ADest);
        return;
    }
    dest->FIP = FIP;
    dest->FPort = FPort;
    dest->FRemoteIP = FRemoteIP;
    dest->FRemotePort = FRemotePort;
    dest->FFamily = FFamily;
}

void TIdSocketHandle::OpenSocket(int ASocketType, int AProtocol, int AFamily) {
    ReleaseSocket();
    FOsSocket = Stack().NewSocket(ASocketType, AProtocol, AFamily);
    // Set only once NewSocket has returned, so an exception there leaves the handle holding
    // nothing.
    FHasSocket = true;
    FFamily = AFamily;
}

void TIdSocketHandle::ReleaseSocket() {
    if (!FHasSocket) return;
    // Cleared before the stack calls, so a repeated release returns at once. FOsSocket keeps its
    // old number; FHasSocket alone tells whether it is held.
    FHasSocket = false;
    Stack().SockShutdown(FOsSocket, SD_SEND);
    Stack().SockClose(FOsSocket);
}

int TIdSocketHandle::ConnectToPeer(int AFamily) {
    int result = Stack().SockConnect(FOsSocket, AFamily, FRemoteIP, FRemotePort);
    if (result != Id_SOCKET_ERROR) {
        // The system may have picked the local address and port during the connect, so both ends
        // are read back. After a failure the remote address stays as it was set.
        RefreshLocalAddress();
        RefreshRemoteAddress();
    }
    return result;
}

int TIdSocketHandle::ReceiveFromPeer(void* ABuffer, int ALength, int AFlags, std::string& AIP, int& APort) {
    return Stack().SockReceiveFrom(FOsSocket, ABuffer, ALength, AFlags, AIP, APort);
}

void TIdSocketHandle::BindLocal() {
    // A fixed port wins over the range. With FPort 0 and either end of the range 0, the bind goes
    // out with port 0 and the system picks one.
    if (FPort != 0 || FClientPortMin == 0 || FClientPortMax == 0) {
        if (!AttemptBind()) throw EIdCouldNotBindSocket(RSCouldNotBindSocket);
        return;
    }
    if (FClientPortMin > FClientPortMax)
        throw EIdInvalidPortRange(Format(RSInvalidPortRange, FClientPortMin, FClientPortMax));
    if (!BindInPortRange())
        throw EIdCanNotBindPortInRange(Format(RSCanNotBindPortInRange, FClientPortMin, FClientPortMax));
}

bool TIdSocketHandle::AttemptBind() {
    int result = Stack().SockBind(FOsSocket, FFamily, FIP, FPort);
    if (Stack().CheckSocketResult(result, {Id_WSAEADDRINUSE})) return false;
    // Replaces a requested port 0 with the port the system assigned.
    RefreshLocalAddress();
    return true;
}

bool TIdSocketHandle::BindInPortRange() {
    if (FClientPortMin > FClientPortMax) return false;
    // Runs downwards: 5000..5002 tries 5002, 5001, then 5000. Only a port already in use moves it
    // on to the next.
    for (int port = FClientPortMax; port >= FClientPortMin; --port) {
        FPort = port;
        if (AttemptBind()) return true;
    }
    return false;
}

void TIdSocketHandle::StartListening(int ABacklog) {
    Stack().CheckSocketResult(Stack().SockListen(FOsSocket, ABacklog));
}

bool TIdSocketHandle::AcceptIncoming(TIdStackSocketHandle AListenSocket) {
    ClearHandle();
    std::string peerIP;
    int peerPort = 0;
    TIdStackSocketHandle accepted = Stack().SockAccept(AListenSocket, peerIP, peerPort);
    // Tested before anything is stored, so these two errors leave the handle cleared.
    if (Stack().CheckSocketResult(accepted, {Id_WSAEINTR, Id_WSAENOTSOCK})) return false;
    FOsSocket = accepted;
    FHasSocket = true;
    RefreshLocalAddress();
    RefreshRemoteAddress();
    return true;
}

bool TIdSocketHandle::PollReadable(int ATimeout) { return PollReadable(TimeLimit(ATimeout, tlWait)); }

bool TIdSocketHandle::PollReadable(TDeadline ALimit) {
    // With the pump in use a long or unlimited wait is cut into slices of its IdleTimeOut
    // (read anew at every slice), the odd remainder first, and the window is serviced
    // after each slice. The limit is counted from the slices.
    for (;;) {
        // Checked at every round because a handler run by the previous slice may have released the
        // socket.
        if (!FHasSocket) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
        const int slice = TIdAntiFreezeBase::PumpInUse() ? CurrentPump()->IdleTimeOut() : 0;
        const TDeadline wait = ALimit.RemainderSlice(slice);
        // A wait equal to the whole remaining limit is the last one. With 600 ms and an
        // IdleTimeOut of 250 the waits are 100, 250 and 250.
        const bool sliced = wait.Milliseconds() != ALimit.Milliseconds();
        TIdSocketList readList{FOsSocket};
        const bool readable = Stack().SockSelect(&readList, nullptr, nullptr, wait.Milliseconds()) == 1;
        TIdAntiFreezeBase::ProcessIfNeeded(!readable, false);
        if (readable || !sliced) return readable;
        ALimit = ALimit.Less(wait.Milliseconds());
    }
}

int TIdSocketHandle::ReceiveData(void* ABuffer, int ALength, int AFlags) {
    return Stack().SockReceive(FOsSocket, ABuffer, ALength, AFlags);
}

int TIdSocketHandle::SendData(const void* ABuffer, int ALength, int AFlags, std::int32_t AStallLimit) {
    const bool pump = TIdAntiFreezeBase::PumpInUse();
    if (!pump && AStallLimit <= 0) return Stack().SockSend(FOsSocket, ABuffer, ALength, AFlags);
    // A peer that stops reading must not freeze the window, nor hold the send for longer
    // than the stall limit: queue what the socket takes, wait for room in slices (servicing
    // the window between them) and give up once the socket has taken nothing for the whole
    // limit. Dropping the socket from a handler (an abort) ends the send at its next attempt.
    const char* data = static_cast<const char*>(ABuffer);
    const TDeadline stall = TimeLimit(AStallLimit, tlProperty);
    TDeadline moved = stall;  // restarted whenever the socket takes bytes
    int sent = 0;
    while (sent < ALength) {
        const int result = Stack().SockSend(FOsSocket, data + sent, ALength - sent, AFlags | SocketSendNoWait);
        if (result != Id_SOCKET_ERROR) {
            sent += result;
            moved = stall.Restarted();
            continue;
        }
        if (Stack().SockLastError() != Id_WSAEWOULDBLOCK) return Id_SOCKET_ERROR;
        if (moved.Expired()) {
            SetSocketLastError(Id_WSAETIMEDOUT);
            return Id_SOCKET_ERROR;
        }
        const TDeadline slice =
            pump ? TDeadline::In(std::min<std::int64_t>(CurrentPump()->IdleTimeOut(), moved.RemainingMs()))
                 : moved.Remaining();
        TIdSocketList writeList{FOsSocket};
        const int ready = Stack().SockSelect(nullptr, &writeList, nullptr, slice.Milliseconds());
        if (ready == Id_SOCKET_ERROR) return Id_SOCKET_ERROR;
        if (pump) TIdAntiFreezeBase::ProcessIfNeeded(ready == 0, false);
    }
    return sent;
}

void TIdSocketHandle::SetSocketOption(int ALevel, int AOptionName, const void* AValue, int ALength) {
    Stack().CheckSocketResult(Stack().SockSetOption(FOsSocket, ALevel, AOptionName, AValue, ALength));
}

void TIdSocketHandle::SetRemoteAddress(const std::string& AIP, int APort) {
    FRemoteIP = AIP;
    FRemotePort = APort;
}

void TIdSocketHandle::RefreshLocalAddress() {
    int family = 0;
    Stack().SockLocalName(FOsSocket, family, FIP, FPort);
    // Any family other than IPv6 is recorded as IPv4.
    FFamily = family == Id_PF_INET6 ? Id_PF_INET6 : Id_PF_INET4;
}

void TIdSocketHandle::RefreshRemoteAddress() {
    int family = 0;
    Stack().SockPeerName(FOsSocket, family, FRemoteIP, FRemotePort);
}

void TIdSocketHandle::AttachSocket(TIdStackSocketHandle ASocket) {
    // Must come before ClearHandle, which resets FHasSocket and would turn the release into a
    // no-op, leaking the old socket.
    ReleaseSocket();
    ClearHandle();
    FOsSocket = ASocket;
    FHasSocket = true;
    RefreshLocalAddress();
}

// The client port range is left as set.
void TIdSocketHandle::ClearHandle() {
    FHasSocket = false;
    FOsSocket = Id_INVALID_SOCKET;
    FIP.clear();
    FPort = 0;
    FRemoteIP.clear();
    FRemotePort = 0;
    FFamily = Id_PF_INET4;
}

}  // namespace morva
