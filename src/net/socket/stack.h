// The socket stack: the one place where the network layers talk to the operating
// system's sockets. TIdStack declares one virtual operation per socket function and adds
// the rules every caller shares: how a failed socket call becomes an exception
// (CheckSocketResult, RaiseSocketFailure), how an error number becomes a message
// (SocketErrorText), how a host becomes its addresses (ResolveHostToIP, ResolveHostToIPs)
// and how dotted addresses are recognised and converted. TIdStackPosix implements it over the socket
// layer of platform/ (classic error numbers, socket values never reused, closing wakes
// blocked calls, no SIGPIPE).
//
// Addresses are texts in their usual notation: dotted IPv4 ("192.0.2.7") or IPv6
// ("2001:db8::7"); a text with a ":" is an IPv6 address. Socket values are the socket layer's; Id_INVALID_SOCKET and
// Id_SOCKET_ERROR (-1) are the failed results, the number is then in SockLastError().
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket_api.h"

namespace morva {

using TIdStackSocketHandle = std::intptr_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
inline constexpr int Id_SOCKET_ERROR = -1;

// A select list: refilled by SockSelect with the ready sockets.
using TIdSocketList = std::vector<TIdStackSocketHandle>;
// A 4-byte IPv4 address, first byte first (network order).
using TIdIPv4Address = std::array<std::uint8_t, 4>;

// Socket constants as the callers pass them (this platform's values).
inline constexpr int Id_PF_INET4 = AF_INET;
inline constexpr int Id_PF_INET6 = AF_INET6;
inline constexpr int Id_SOCK_STREAM = SOCK_STREAM;
inline constexpr int Id_SOCK_DGRAM = SOCK_DGRAM;
inline constexpr int Id_IPPROTO_IP = IPPROTO_IP;
inline constexpr int Id_IPPROTO_TCP = IPPROTO_TCP;
inline constexpr int Id_TCP_NODELAY = 1;
// Acknowledge what arrives at once (for a while), not after the delay that waits for data
// to carry the acknowledgement.
inline constexpr int Id_TCP_QUICKACK = 12;
// An address bound without a port: the port is chosen at the connect, for the peer.
inline constexpr int Id_IP_BIND_ADDRESS_NO_PORT = IP_BIND_ADDRESS_NO_PORT;
inline constexpr int Id_SOL_SOCKET = SOL_SOCKET;
// The most sockets a select list may hold.
inline constexpr int Id_SELECT_SET_SIZE = SocketSetSize;

// Which addresses of a host are tried: both families, IPv4 only or IPv6 only.
enum TIdIPVersion { ipAny, ipV4, ipV6 };

// The addresses found for a host: the list in the order to try, or why there is none (the
// lookup's socket error number, or the host has addresses of the other family only).
struct TIdHostAddresses {
    std::vector<std::string> Addresses;
    int Error = 0;
    bool OtherFamilyOnly = false;
};

// The addresses of AHost for AVersion, without raising and without the stack (the connect
// worker may run it after the stack has gone): localhost is 127.0.0.1 (::1 for ipV6) and
// an address is itself, without a lookup; a name is looked up, its addresses in the
// system's order.
TIdHostAddresses LookupHostAddresses(const std::string& AHost, TIdIPVersion AVersion);

// The family of an address text: Id_PF_INET6 when it holds a ":", Id_PF_INET4 otherwise.
int AddressFamilyOf(const std::string& AIP);

class TIdStack {
public:
    virtual ~TIdStack();
    TIdStack(const TIdStack&) = delete;
    TIdStack& operator=(const TIdStack&) = delete;

    // The local host's IPv4 addresses in dotted form.
    virtual void FillLocalAddresses() = 0;              // refills the list; a lookup failure raises
    virtual std::string FirstLocalAddress() = 0;        // the first of ListLocalAddresses()
    virtual const std::vector<std::string>& ListLocalAddresses() = 0;  // owned by the stack

    // Socket calls. Integer and socket results are the raw results (-1 on failure); the
    // caller checks them with CheckSocketResult. Ports are in host byte order.
    virtual TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) = 0;
    virtual int SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) = 0;
    virtual int SockClose(TIdStackSocketHandle ASocket) = 0;
    virtual int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) = 0;
    virtual std::string SockHostByName(const std::string& AHostName) = 0;  // raises on failure
    virtual std::string SockHostName() = 0;
    virtual std::string SockHostByAddress(const std::string& AAddress) = 0;  // raises on failure
    virtual int SockServiceByName(const std::string& AServiceName) = 0;
    virtual std::vector<std::string> SockServiceByPort(int APort) = 0;  // name, then aliases
    virtual std::uint16_t SockHostToNetShort(std::uint16_t AValue) = 0;
    virtual int SockListen(TIdStackSocketHandle ASocket, int ABacklog) = 0;
    virtual std::uint16_t SockNetToHostShort(std::uint16_t AValue) = 0;
    virtual std::uint32_t SockHostToNetLong(std::uint32_t AValue) = 0;
    virtual std::uint32_t SockNetToHostLong(std::uint32_t AValue) = 0;
    virtual int SockReceive(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags) = 0;
    virtual int SockReceiveFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                                std::string& AIP, int& APort) = 0;
    // Waits on the given lists (nullptr: none) for at most ATimeout milliseconds (-2: no
    // limit, 0: poll); each given list is refilled with its ready sockets. Returns the
    // number of ready sockets, 0 on time-out, -1 on failure. A list of more than 64
    // sockets raises EIdStackSetSizeExceeded before any wait.
    virtual int SockSelect(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError, int ATimeout) = 0;
    virtual int SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ALength, int AFlags) = 0;
    virtual int SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ALength, int AFlags,
                           const std::string& AIP, int APort) = 0;
    virtual int SockSetOption(TIdStackSocketHandle ASocket, int ALevel, int AOptionName, const void* AValue,
                              int ALength) = 0;
    virtual TIdStackSocketHandle SockOpen(int AFamily, int AType, int AProtocol) = 0;
    virtual int SockShutdown(TIdStackSocketHandle ASocket, int AHow) = 0;
    // "Socket Error # %d\r\n%s" with the number and its text (empty for unknown numbers).
    virtual std::string SocketErrorText(int AErrorCode);
    virtual int SockLastError() = 0;
    virtual void SockPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) = 0;
    virtual void SockLocalName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) = 0;
    virtual int SockGetOption(TIdStackSocketHandle ASocket, int ALevel, int AOptionName, void* AValue,
                              int& ALength) = 0;
    // "192.168.0.10" from the bytes 192, 168, 0, 10.
    virtual std::string AddressToText(const TIdIPv4Address& AAddress) = 0;
    // The first four parts of the text up to each "." as bytes (low 8 bits); a part that
    // is not an integer raises EConvertError.
    virtual void TextToAddress(const std::string& AText, TIdIPv4Address& AAddress) = 0;

    // False when AResult is not -1. Otherwise records SockLastError() as LastErrorCode()
    // and returns true when that number is tolerated, else raises EIdSocketError with it.
    // Called with no arguments it raises the current error.
    bool CheckSocketResult(std::intptr_t AResult = Id_SOCKET_ERROR, std::initializer_list<int> ATolerated = {});
    // Raises EIdSocketError carrying AErrorCode, with SocketErrorText(AErrorCode).
    [[noreturn]] void RaiseSocketFailure(int AErrorCode);
    // A socket of AFamily; an invalid result raises EIdInvalidSocket "Cannot allocate socket.".
    TIdStackSocketHandle NewSocket(int AType, int AProtocol, int AFamily = Id_PF_INET4);
    // "127.0.0.1" for LOCALHOST in any case; a dotted address unchanged; otherwise the
    // first address of a lookup (a failure raises EIdSocketError, 11001 "Host not found.").
    std::string ResolveHostToIP(const std::string& AHost);
    // Every address of AHost for AVersion, in the order to try (LookupHostAddresses). A
    // failed lookup raises EIdSocketError with its number; a host with addresses of the
    // other family only raises EIdSocketError 11004 with a text that says so.
    std::vector<std::string> ResolveHostToIPs(const std::string& AHost, TIdIPVersion AVersion);
    // Raises the failure of a lookup that found nothing for AHost.
    [[noreturn]] void RaiseLookupFailure(const TIdHostAddresses& AFound, const std::string& AHost,
                                         TIdIPVersion AVersion);
    // False for an address (IPv4 or IPv6) or localhost, which are answered without a lookup.
    bool NeedsLookup(const std::string& AHost);
    // Four parts separated by ".", each an integer from 0 to 255.
    bool IsNumericIP(const std::string& AIP);
    // An IPv4 address as IsNumericIP, or an IPv6 address (also in brackets).
    bool IsIPAddress(const std::string& AIP);
    TIdIPv4Address ParseIPv4(const std::string& AIP);

    // The number recorded by the last failing CheckSocketResult of this stack on the
    // calling thread (each thread has its own, so that the connect worker's checks do not
    // overwrite the main thread's); 0 before any failure.
    int LastErrorCode() const;

protected:
    TIdStack();

    std::unique_ptr<std::vector<std::string>> FLocalAddressList;  // absent until asked for

private:
    void SetLastErrorCode(int AErrorCode);

    std::uint64_t FGeneration;  // tells this stack's error numbers from an earlier stack's
};

// The stack over the POSIX socket layer.
class TIdStackPosix : public TIdStack {
public:
    // Starts the socket library when it has not been started in this process: loads it
    // (a load failure raises EIdWS2StubError) and starts it (a failure raises
    // EIdStackInitializationFailed "Winsock Initialization Error.").
    TIdStackPosix();

    static std::unique_ptr<TIdStack> NewInstance();

    void FillLocalAddresses() override;
    std::string FirstLocalAddress() override;
    const std::vector<std::string>& ListLocalAddresses() override;
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override;
    int SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override;
    int SockClose(TIdStackSocketHandle ASocket) override;
    int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override;
    std::string SockHostByName(const std::string& AHostName) override;
    std::string SockHostName() override;
    std::string SockHostByAddress(const std::string& AAddress) override;
    int SockServiceByName(const std::string& AServiceName) override;
    std::vector<std::string> SockServiceByPort(int APort) override;
    std::uint16_t SockHostToNetShort(std::uint16_t AValue) override;
    int SockListen(TIdStackSocketHandle ASocket, int ABacklog) override;
    std::uint16_t SockNetToHostShort(std::uint16_t AValue) override;
    std::uint32_t SockHostToNetLong(std::uint32_t AValue) override;
    std::uint32_t SockNetToHostLong(std::uint32_t AValue) override;
    int SockReceive(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags) override;
    int SockReceiveFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags, std::string& AIP,
                        int& APort) override;
    int SockSelect(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError, int ATimeout) override;
    int SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ALength, int AFlags) override;
    int SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ALength, int AFlags,
                   const std::string& AIP, int APort) override;
    int SockSetOption(TIdStackSocketHandle ASocket, int ALevel, int AOptionName, const void* AValue,
                      int ALength) override;
    TIdStackSocketHandle SockOpen(int AFamily, int AType, int AProtocol) override;
    int SockShutdown(TIdStackSocketHandle ASocket, int AHow) override;
    // 11001 is "Host not found."; every other number as TIdStack.
    std::string SocketErrorText(int AErrorCode) override;
    int SockLastError() override;
    void SockPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override;
    void SockLocalName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override;
    int SockGetOption(TIdStackSocketHandle ASocket, int ALevel, int AOptionName, void* AValue,
                      int& ALength) override;
    std::string AddressToText(const TIdIPv4Address& AAddress) override;
    void TextToAddress(const std::string& AText, TIdIPv4Address& AAddress) override;
};

// True once the socket library's start-up has succeeded in this process (never reset).
bool SocketsStarted();

// The stack class the shared stack is made from; points at TIdStackPosix's factory.
using TIdStackFactory = std::unique_ptr<TIdStack> (*)();
extern TIdStackFactory StackClass;

// A new stack of StackClass.
std::unique_ptr<TIdStack> NewStack();

// The process-wide stack, or nullptr. Set and cleared by the network component base
// under its lock; readable from any thread.
TIdStack* SharedStack();
void SetSharedStack(std::unique_ptr<TIdStack> AStack);

}  // namespace morva
