// Sockets with the classic (Windows Sockets) semantics over POSIX.
//
// The network layers were designed on Windows Sockets; this layer keeps those semantics
// on Linux so that every layer above behaves as designed:
// - A failed call returns -1 (or InvalidSocket) and leaves the error number for the
//   calling thread in SocketLastError(); the numbers are the classic socket numbers
//   (errno is translated, resolver failures become 11001 .. 11004).
// - A socket value is an identifier of this layer, never reused in the process: a
//   closed or unknown value makes every call fail with 10038 (Id_WSAENOTSOCK) and never
//   reaches another descriptor.
// - Closing a socket wakes every call blocked on it in other threads (connect, accept,
//   select, recv, send); they fail with 10038. The descriptor itself is closed when the
//   last call using it has left.
// - A send never raises SIGPIPE; a send to a peer that has gone fails with its number.
// - select works on sets of at most SocketSetSize sockets (a count and slots).
// Every system function is called through the run-time binding (socket_binding.h), so
// any call made before the library is loaded raises EIdWS2StubError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace morva {

// A socket value of this layer.
using TSocket = std::intptr_t;
inline constexpr TSocket InvalidSocket = -1;
inline constexpr int SocketErrorResult = -1;

// The classic socket error numbers (10093, Id_WSANOTINITIALISED, is in common/errors.h).
inline constexpr int Id_WSAEINTR = 10004;
inline constexpr int Id_WSAEBADF = 10009;
inline constexpr int Id_WSAEACCES = 10013;
inline constexpr int Id_WSAEFAULT = 10014;
inline constexpr int Id_WSAEINVAL = 10022;
inline constexpr int Id_WSAEMFILE = 10024;
inline constexpr int Id_WSAEWOULDBLOCK = 10035;
inline constexpr int Id_WSAEINPROGRESS = 10036;
inline constexpr int Id_WSAEALREADY = 10037;
inline constexpr int Id_WSAENOTSOCK = 10038;
inline constexpr int Id_WSAEDESTADDRREQ = 10039;
inline constexpr int Id_WSAEMSGSIZE = 10040;
inline constexpr int Id_WSAEPROTOTYPE = 10041;
inline constexpr int Id_WSAENOPROTOOPT = 10042;
inline constexpr int Id_WSAEPROTONOSUPPORT = 10043;
inline constexpr int Id_WSAESOCKTNOSUPPORT = 10044;
inline constexpr int Id_WSAEOPNOTSUPP = 10045;
inline constexpr int Id_WSAEPFNOSUPPORT = 10046;
inline constexpr int Id_WSAEAFNOSUPPORT = 10047;
inline constexpr int Id_WSAEADDRINUSE = 10048;
inline constexpr int Id_WSAEADDRNOTAVAIL = 10049;
inline constexpr int Id_WSAENETDOWN = 10050;
inline constexpr int Id_WSAENETUNREACH = 10051;
inline constexpr int Id_WSAENETRESET = 10052;
inline constexpr int Id_WSAECONNABORTED = 10053;
inline constexpr int Id_WSAECONNRESET = 10054;
inline constexpr int Id_WSAENOBUFS = 10055;
inline constexpr int Id_WSAEISCONN = 10056;
inline constexpr int Id_WSAENOTCONN = 10057;
inline constexpr int Id_WSAESHUTDOWN = 10058;
inline constexpr int Id_WSAETOOMANYREFS = 10059;
inline constexpr int Id_WSAETIMEDOUT = 10060;
inline constexpr int Id_WSAECONNREFUSED = 10061;
inline constexpr int Id_WSAELOOP = 10062;
inline constexpr int Id_WSAENAMETOOLONG = 10063;
inline constexpr int Id_WSAEHOSTDOWN = 10064;
inline constexpr int Id_WSAEHOSTUNREACH = 10065;
inline constexpr int Id_WSAENOTEMPTY = 10066;
inline constexpr int Id_WSAHOST_NOT_FOUND = 11001;
inline constexpr int Id_WSATRY_AGAIN = 11002;
inline constexpr int Id_WSANO_RECOVERY = 11003;
inline constexpr int Id_WSANO_DATA = 11004;

// Shutdown directions.
inline constexpr int Id_SD_RECEIVE = 0;
inline constexpr int Id_SD_SEND = 1;
inline constexpr int Id_SD_BOTH = 2;

// The classic socket number for an errno value; values without a classic number
// (there are few that sockets report) are returned unchanged.
int ErrnoToSocketError(int AErrno);

// The classic socket number for a getaddrinfo/getnameinfo result (AErrno is errno at
// the time, used for EAI_SYSTEM): no such name 11001, temporary failure 11002,
// non-recoverable failure 11003, name without an address 11004.
int ResolverToSocketError(int AResolverError, int AErrno);

// The calling thread's last socket error number, as left by the last failed call.
int SocketLastError();
void SetSocketLastError(int AError);

// A select set: a count and SocketSetSize slots.
inline constexpr int SocketSetSize = 64;
struct TSocketSet {
    std::uint32_t Count = 0;
    TSocket Slots[SocketSetSize] = {};
};

// Adds ASocket unless it is already in the set; false when the set is full.
bool SocketSetAdd(TSocketSet& ASet, TSocket ASocket);
bool SocketSetContains(const TSocketSet& ASet, TSocket ASocket);

// The socket calls. Results as the classic calls: -1 (InvalidSocket) on failure with the
// number in SocketLastError(). All calls block as the classic blocking sockets do.
TSocket SocketOpen(int AFamily, int AType, int AProtocol);
int SocketBind(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength);
int SocketConnect(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength);
int SocketListen(TSocket ASocket, int ABacklog);
TSocket SocketAccept(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
int SocketReceive(TSocket ASocket, void* ABuffer, int ALength, int AFlags);
int SocketReceiveFrom(TSocket ASocket, void* ABuffer, int ALength, int AFlags, sockaddr* AFrom,
                      socklen_t* AFromLength);
// Sends the whole buffer (blocking until it is queued); a partial count only when the
// connection failed or the socket was closed after part of it had been queued. With
// SocketSendNoWait in AFlags it queues what the socket takes at once instead, and fails
// with Id_WSAEWOULDBLOCK when that is nothing.
inline constexpr int SocketSendNoWait = 0x40000000;
int SocketSend(TSocket ASocket, const void* ABuffer, int ALength, int AFlags);
int SocketSendTo(TSocket ASocket, const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo,
                 socklen_t AToLength);
int SocketShutdown(TSocket ASocket, int AHow);
int SocketClose(TSocket ASocket);
int SocketLocalName(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
int SocketPeerName(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength);
// Option levels and names are this platform's (SOL_SOCKET, IPPROTO_TCP, TCP_NODELAY ...).
int SocketSetOption(TSocket ASocket, int ALevel, int AOptionName, const void* AValue, socklen_t ALength);
int SocketGetOption(TSocket ASocket, int ALevel, int AOptionName, void* AValue, socklen_t* ALength);

// Waits until a socket of the sets is ready (read: data, a closed connection or an
// incoming connection; write: room to send or a failed connection; except: urgent
// data) or the time-out has passed (nullptr: no limit). Each given set is refilled
// with its ready sockets, in set order. Returns the number of ready entries, 0 on time-
// out, -1 on failure: a set with more than SocketSetSize sockets (10022), a closed or
// unknown socket in a set, also one closed during the wait (10038).
int SocketSelect(TSocketSet* ARead, TSocketSet* AWrite, TSocketSet* AExcept, const timeval* ATimeout);

// Host name lookups (IPv4 only, thread-safe). 0 on success, -1 with the number.
int SocketLookupHost(const std::string& AHost, in_addr& AAddress);  // the first address
int SocketLookupHostAddresses(const std::string& AHost, std::vector<in_addr>& AAddresses);  // all, in order
int SocketLookupAddress(const in_addr& AAddress, std::string& AName);
// The addresses of a host of both families, in the order the system gives them (its
// address selection rules), each once, as numeric texts ("192.0.2.7", "2001:db8::7").
// 0 on success, -1 with the number.
int SocketLookupHostTexts(const std::string& AHost, std::vector<std::string>& AAddresses);

// A numeric IPv6 text ("::1", "fe80::1%eth0") and a port (host byte order) as a socket
// address; false when the text is no IPv6 address.
bool SocketAddressFromIPv6Text(const std::string& AText, std::uint16_t APort, sockaddr_in6& AAddress);
// The numeric text of an IPv6 socket address; empty when it cannot be written.
std::string SocketIPv6Text(const sockaddr_in6& AAddress);
int SocketHostName(char* ABuffer, int ALength);

// The service database (thread-safe). SocketServiceByName: true with the port (host
// byte order) when the database knows the name. SocketServiceByPort: the service's name
// followed by its aliases, empty when the database has no entry for the port.
bool SocketServiceByName(const std::string& AName, std::uint16_t& APort);
std::vector<std::string> SocketServiceByPort(std::uint16_t APort);

// The layer's clean-up: closes every socket still open (waking calls blocked on them).
// Called once at program end, before the library is released.
int SocketCleanup();

}  // namespace morva
