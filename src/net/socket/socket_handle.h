// One socket with the local address it is bound to and the remote address it talks to:
// binding to a port or a port range, listening, accepting, and readiness waits that keep
// the window responsive.
#pragma once

#include <cstdint>
#include <string>

#include "net/socket/stack.h"
#include "platform/component.h"
#include "platform/deadline.h"

namespace morva {

class TIdSocketHandle : public TPersistent {
public:
    TIdSocketHandle();
    // Releases the socket.
    ~TIdSocketHandle() override;

    TIdSocketHandle(const TIdSocketHandle&) = delete;
    TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

    TIdStackSocketHandle OsSocket() const { return FOsSocket; }
    bool HasSocket() const { return FHasSocket; }
    const std::string& IP() const { return FIP; }
    void SetIP(const std::string& AValue) { FIP = AValue; }
    int Port() const { return FPort; }
    void SetPort(int AValue) { FPort = AValue; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    int RemotePort() const { return FRemotePort; }
    int ClientPortMin() const { return FClientPortMin; }
    void SetClientPortMin(int AValue) { FClientPortMin = AValue; }
    int ClientPortMax() const { return FClientPortMax; }
    void SetClientPortMax(int AValue) { FClientPortMax = AValue; }

    // Closes a socket still held, then opens a new socket of AFamily.
    void OpenSocket(int ASocketType, int AProtocol, int AFamily = Id_PF_INET4);
    // The family of the socket held (or last held): Id_PF_INET4 or Id_PF_INET6.
    int Family() const { return FFamily; }
    // Shuts down sending and closes the socket; addresses stay readable.
    virtual void ReleaseSocket();
    // The raw connect result (0 or -1); on success the four addresses are read back.
    virtual int ConnectToPeer(int AFamily);
    virtual int ReceiveFromPeer(void* ABuffer, int ALength, int AFlags, std::string& AIP, int& APort);

    // Binds to IP:Port, or to the highest free port of ClientPortMin..ClientPortMax when
    // Port is 0 and both ends are set.
    void BindLocal();
    bool AttemptBind();
    bool BindInPortRange();
    void StartListening(int ABacklog);
    // Accepts from AListenSocket into this handle (which forgets its own socket value).
    // False, with the handle cleared, when the listening socket was closed under it.
    bool AcceptIncoming(TIdStackSocketHandle AListenSocket);
    // True when data (or a connection) is waiting within ATimeout ms (-2: no limit, 0: a
    // poll; TimeLimit's tlWait). With the message pump in use the wait is cut into slices
    // of its IdleTimeOut.
    bool PollReadable(int ATimeout);
    bool PollReadable(TDeadline ALimit);
    int ReceiveData(void* ABuffer, int ALength, int AFlags);
    // With AStallLimit above 0 (ms), fails with the time-out number once the socket has
    // taken no byte for that long.
    int SendData(const void* ABuffer, int ALength, int AFlags, std::int32_t AStallLimit = 0);
    void SetSocketOption(int ALevel, int AOptionName, const void* AValue, int ALength);
    void SetRemoteAddress(const std::string& AIP, int APort);
    void RefreshLocalAddress();
    void RefreshRemoteAddress();
    // Forgets the socket (without closing it) and the addresses.
    void ClearHandle();
    // Takes over ASocket (whose owner gives it up) and reads back its local address.
    void AttachSocket(TIdStackSocketHandle ASocket);

protected:
    // Copies the addresses (not the socket, not the port range) from another handle.
    void AssignTo(TPersistent& ADest) const override;

private:
    TIdStackSocketHandle FOsSocket = Id_INVALID_SOCKET;
    bool FHasSocket = false;
    std::string FIP;
    std::string FRemoteIP;
    int FPort = 0;
    int FRemotePort = 0;
    int FClientPortMin = 0;
    int FClientPortMax = 0;
    int FFamily = Id_PF_INET4;
};

}  // namespace morva
