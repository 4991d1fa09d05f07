// A connection that waits for exactly one peer instead of connecting: it binds, listens,
// accepts the first acceptable incoming connection, closes the listening socket and then
// reads and writes like any connection. The FTP client uses one per active-mode upload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "net/core/tcp_connection.h"
#include "net/socket/socket_handle.h"

namespace morva {

class TIdIOHandlerSocket;
class TIdSocksInfo;

// Makes the I/O handler a listener uses, owned by AOwner.
using TIdHandlerFactory = std::function<TIdIOHandlerSocket*(TComponent* AOwner)>;

class TIdSimpleServer : public TIdTCPConnection {
public:
    explicit TIdSimpleServer(TComponent* AOwner);

    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
    int BoundPort() const { return FBoundPort; }
    void SetBoundPort(int AValue) { FBoundPort = AValue; }

    // Only a peer from this address is accepted; others are closed at once and the wait
    // goes on. Empty accepts any peer.
    const std::string& AllowedPeerIP() const { return FAllowedPeerIP; }
    void SetAllowedPeerIP(const std::string& AValue) { FAllowedPeerIP = AValue; }
    // The longest wait for the peer in milliseconds; 0 or less waits without limit.
    std::int32_t AcceptTimeout() const { return FAcceptTimeout; }
    void SetAcceptTimeout(std::int32_t AValue) { FAcceptTimeout = AValue; }

    // The kind of I/O handler the listener makes for itself; empty: a socket I/O handler.
    void SetHandlerFactory(TIdHandlerFactory AValue) { FHandlerFactory = std::move(AValue); }

    // Waits through a SOCKS proxy instead (its settings copied): OpenListener connects to
    // the proxy and asks it to wait for one connection from ATargetHost (BIND, ATargetPort
    // being the target's known port), AwaitPeer reads the proxy's report of the peer that
    // came and checks it against AllowedPeerIP. A version of svNoSocks listens here again.
    void SetSocks(const TIdSocksInfo& AInfo, const std::string& ATargetHost, int ATargetPort);
    // Where the peer is to connect: the proxy's address once OpenListener has run through
    // it, otherwise the listening socket's.
    std::string ListenIP() const;
    int ListenPort() const;

    TIdStackSocketHandle ListenSocket() const { return FListenSocket; }
    bool AcceptCancelled() const { return FAcceptCancelled; }
    bool ListenerOpen() const { return FListenerOpen; }
    // The socket handle of the listener's own I/O handler, or none.
    TIdSocketHandle* Binding() const;

    // Ends a wait for the peer before its next poll.
    virtual void CancelAccept();
    // Creates the I/O handler when needed, binds when not yet bound, listens (backlog 15).
    virtual void OpenListener();
    virtual void BindListener();
    virtual void CloseListener();
    // Waits for the peer and accepts it, then closes the listening socket. True when a
    // connection was detected; false when the wait was cancelled. Raises EIdAcceptTimeout
    // when AcceptTimeout passes first.
    virtual bool AwaitPeer();

    // The connection's reset, then no cancel, no open listener, and no I/O handler.
    void ResetReadState() override;

private:
    void CreateListenerHandler();
    // Frees the I/O handler; a listening socket that its handle held goes with it.
    void ReleaseListenerHandler();
    void CloseListenSocket();
    bool ThroughSocks() const;
    void OpenSocksListener();
    bool AwaitSocksPeer();

    std::string FBoundIP;
    int FBoundPort = 0;
    std::string FAllowedPeerIP;
    TIdHandlerFactory FHandlerFactory;
    std::int32_t FAcceptTimeout = 0;
    TIdStackSocketHandle FListenSocket = Id_INVALID_SOCKET;
    // Each poll waits this long; short enough to notice a cancel, long enough not to spin.
    std::int32_t FAcceptPollWait = 50;
    bool FAcceptCancelled = false;
    bool FListenerOpen = false;
    TIdSocksInfo* FSocks = nullptr;  // owned; none or svNoSocks: listening here
    std::string FSocksTargetHost;
    int FSocksTargetPort = 0;
    std::string FSocksListenIP;
    int FSocksListenPort = 0;
};

}  // namespace morva
