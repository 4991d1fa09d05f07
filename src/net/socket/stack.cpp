/*
 * Gives the socket code a stack object that opens sockets, resolves hosts, converts addresses and
 * turns error numbers into exceptions. TIdStack holds the rules that need no system call of their
 * own, such as error checking and host classification, and TIdStackPosix fills in the Sock calls
 * by forwarding to the socket layer. Most Sock calls only return a result; a caller passes it to
 * CheckSocketResult, which reads the last error and throws unless that error is tolerated. The
 * first TIdStackPosix starts the socket layer for the whole process. One stack is published
 * through SetSharedStack for all threads, while last error codes are kept per thread.
 */
#include "net/socket/stack.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "platform/deadline.h"
#include "platform/socket_binding.h"

namespace morva {

namespace {

// The message texts of the socket error numbers.
struct TSocketErrorText {
    int Number;
    const char* Text;
};

// Searched by SocketErrorText; a number that is not listed gets an empty text there, not a
// failure.
constexpr TSocketErrorText SocketErrorTexts[] = {
    {Id_WSAEINTR, "Interrupted system call."},
    {Id_WSAEBADF, "Bad file number."},
    {Id_WSAEACCES, "Access denied."},
    {Id_WSAEFAULT, "Bad address."},
    {Id_WSAEINVAL, "Invalid argument."},
    {Id_WSAEMFILE, "Too many open files."},
    {Id_WSAEWOULDBLOCK, "Operation would block. "},
    {Id_WSAEINPROGRESS, "Operation now in progress."},
    {Id_WSAEALREADY, "Operation already in progress."},
    {Id_WSAENOTSOCK, "Socket operation on non-socket."},
    {Id_WSAEDESTADDRREQ, "Destination address required."},
    {Id_WSAEMSGSIZE, "Message too long."},
    {Id_WSAEPROTOTYPE, "Protocol wrong type for socket."},
    {Id_WSAENOPROTOOPT, "Bad protocol option."},
    {Id_WSAEPROTONOSUPPORT, "Protocol not supported."},
    {Id_WSAESOCKTNOSUPPORT, "Socket type not supported."},
    {Id_WSAEOPNOTSUPP, "Operation not supported on socket."},
    {Id_WSAEPFNOSUPPORT, "Protocol family not supported."},
    {Id_WSAEAFNOSUPPORT, "Address family not supported by protocol family."},
    {Id_WSAEADDRINUSE, "Address already in use."},
    {Id_WSAEADDRNOTAVAIL, "Cannot assign requested address."},
    {Id_WSAENETDOWN, "Network is down."},
    {Id_WSAENETUNREACH, "Network is unreachable."},
    {Id_WSAENETRESET, "Net dropped connection or reset."},
    {Id_WSAECONNABORTED, "Software caused connection abort."},
    {Id_WSAECONNRESET, "Connection reset by peer."},
    {Id_WSAENOBUFS, "No buffer space available."},
    {Id_WSAEISCONN, "Socket is already connected."},
    {Id_WSAENOTCONN, "Socket is not connected."},
    {Id_WSAESHUTDOWN, "Cannot send or receive after socket is closed."},
    {Id_WSAETOOMANYREFS, "Too many references, cannot splice."},
    {Id_WSAETIMEDOUT, "Connection timed out."},
    {Id_WSAECONNREFUSED, "Connection refused."},
    {Id_WSAELOOP, "Too many levels of symbolic links."},
    {Id_WSAENAMETOOLONG, "File name too long."},
    {Id_WSAEHOSTDOWN, "Host is down."},
    {Id_WSAEHOSTUNREACH, "No route to host."},
    {Id_WSAENOTEMPTY, "Directory not empty"},
};

constexpr const char* RSStackHostNotFound = "Host not found.";
// Compared with an upper-cased host, so this text has to stay in capitals for the match to work.
constexpr const char* RSStackLocalHost = "LOCALHOST";
constexpr const char* RSStackLoopbackAddress = "127.0.0.1";
constexpr const char* RSStackLoopbackAddress6 = "::1";
constexpr const char* RSStackNoIPv4Address = "No IPv4 address for host %s.";
constexpr const char* RSStackNoIPv6Address = "No IPv6 address for host %s.";
// The platform's integer-conversion error.
constexpr const char* RSInvalidInteger = "'%s' is not a valid integer value";

// Set once the layer has started and not reset afterwards; both the constructor and the release at
// program end go by it.
std::atomic<bool> GSocketsStarted{false};
// Incremented before use, so the first stack gets generation 1. A number, unlike an object's
// address, is not reused by a later stack, so old error codes cannot be taken for the new stack's.
std::atomic<std::uint64_t> GStackGenerations{0};

// The last error numbers of the stacks this thread used: (stack generation, number).
// A handful of entries: the process has one stack at a time.
thread_local std::vector<std::pair<std::uint64_t, int>> GThreadErrorCodes;
// Entries of destroyed stacks are not removed, so this bound keeps a long-lived thread's list from
// growing with each new stack.
constexpr std::size_t ThreadErrorCodesKept = 8;

// The process-wide stack; the raw pointer is what other threads read.
std::unique_ptr<TIdStack> GSharedStackOwner;
std::atomic<TIdStack*> GSharedStack{nullptr};

// At program end: the layer's clean-up if it was started, then the library released.
struct TSocketLibraryRelease {
    // Clean-up has to come before the library is released, since it still calls into it.
    ~TSocketLibraryRelease() {
        if (GSocketsStarted.load()) SocketCleanup();
        UnloadLibrary();
    }
};

// Parses twice with different defaults, because a single default could also be a real value. "abc"
// gives -1 and then 0, so it is no integer; "-1" gives -1 both times and passes.
bool IsInteger(const std::string& AText) {
    return !(StrToIntDef(AText, -1) == -1 && StrToIntDef(AText, 0) == 0);
}

// APortNet must already be in network order. The address bytes are copied as they stand, the first
// dotted part first.
sockaddr_in MakeAddress(int AFamily, const TIdIPv4Address& AAddress, std::uint16_t APortNet) {
    sockaddr_in address{};
    address.sin_family = static_cast<sa_family_t>(AFamily);
    std::memcpy(&address.sin_addr, AAddress.data(), 4);
    address.sin_port = APortNet;
    return address;
}

// Four parts separated by ".", each an integer from 0 to 255.
bool IsDottedIPv4(const std::string& AIP) {
    // Three cuts at "."; the remainder is the fourth part.
    std::string rest = AIP;
    std::string parts[4];
    // Text with too many parts fails through the remainder: "1.2.3.4.5" leaves "4.5" as the last
    // part, which is no integer.
    for (int i = 0; i < 3; ++i) parts[i] = SplitHead(rest, ".", true, true);
    parts[3] = rest;
    // The defaults are chosen to fail: a part that is no number becomes -1 in the first test, and
    // the second rejects 256 and above.
    for (const std::string& part : parts)
        if (StrToIntDef(part, -1) < 0 || StrToIntDef(part, 256) >= 256) return false;
    return true;
}

// Only the success of the parse matters; the port 0 and the filled address are thrown away.
bool IsIPv6Text(const std::string& AIP) {
    sockaddr_in6 address{};
    return SocketAddressFromIPv6Text(AIP, 0, address);
}

// "[2001:db8::7]" as it is written in URLs: the address inside the brackets.
std::string Unbracketed(const std::string& AHost) {
    // The size test leaves "[]" alone, so brackets with nothing between them do not turn into an
    // empty host.
    if (AHost.size() > 2 && AHost.front() == '[' && AHost.back() == ']') return AHost.substr(1, AHost.size() - 2);
    return AHost;
}

// An IPv6 socket address from a text (empty: any address); false when the text is no
// IPv6 address.
bool IPv6Address(const std::string& AIP, int APort, sockaddr_in6& AAddress) {
    AAddress = sockaddr_in6{};
    AAddress.sin6_family = AF_INET6;
    // An empty text returns with just these fields set, so the port has to be converted here. The
    // parser is given the port in host order instead.
    AAddress.sin6_port = LibHtons(static_cast<std::uint16_t>(APort));
    return AIP.empty() || SocketAddressFromIPv6Text(AIP, static_cast<std::uint16_t>(APort), AAddress);
}

// An in_addr is kept in network order, so byte 0 is the first dotted part on any machine.
TIdIPv4Address BytesOf(const in_addr& AAddress) {
    TIdIPv4Address bytes{};
    std::memcpy(bytes.data(), &AAddress, 4);
    return bytes;
}

}  // namespace

// Looks for a colon and nothing more. It sorts texts that are known to be addresses and does not
// validate them; a name or an empty text counts as IPv4.
int AddressFamilyOf(const std::string& AIP) {
    return AIP.find(':') != std::string::npos ? Id_PF_INET6 : Id_PF_INET4;
}

// Reports failure in the result instead of throwing: either Addresses has entries or Error is set.
// It uses no stack object, and RaiseLookupFailure turns the result into an exception for callers
// that want one.
TIdHostAddresses LookupHostAddresses(const std::string& AHost, TIdIPVersion AVersion) {
    TIdHostAddresses found;
    const std::string host = Unbracketed(AHost);
    // Answered without a lookup. ipAny gets the IPv4 loopback address alone.
    if (UpperCase(host) == RSStackLocalHost) {
        found.Addresses.emplace_back(AVersion == ipV6 ? RSStackLoopbackAddress6 : RSStackLoopbackAddress);
        return found;
    }
    std::vector<std::string> all;
    // A literal address stands for itself but still passes the family filter below.
    if (IsDottedIPv4(host) || IsIPv6Text(host)) {
        all.push_back(host);
    } else if (SocketLookupHostTexts(host, all) != 0) {
        // The error is fetched straight after the failed lookup, before another socket call can
        // replace it.
        found.Error = SocketLastError();
        return found;
    }
    // The comparison keeps an address when "is IPv6" and "IPv6 wanted" agree. For ipV4, "::1"
    // gives true against false and is dropped.
    for (const std::string& ip : all)
        if (AVersion == ipAny || (AddressFamilyOf(ip) == Id_PF_INET6) == (AVersion == ipV6))
            found.Addresses.push_back(ip);
    // The lookup itself succeeded but nothing passed the filter, as when "::1" is asked for as
    // ipV4. The flag lets RaiseLookupFailure name the missing family instead of giving a bare
    // error number.
    if (found.Addresses.empty()) {
        found.Error = Id_WSANO_DATA;
        found.OtherFamilyOnly = true;
    }
    return found;
}

// ---------------------------------------------------------------------------------------
// TIdStack
// ---------------------------------------------------------------------------------------

TIdStack::TIdStack() : FGeneration(++GStackGenerations) {}

TIdStack::~TIdStack() = default;

std::string TIdStack::SocketErrorText(int AErrorCode) {
    const char* text = "";
    for (const TSocketErrorText& entry : SocketErrorTexts)
        if (entry.Number == AErrorCode) text = entry.Text;
    return Format(RSSocketError, AErrorCode, text);
}

// Returns false when the call succeeded and true when it failed with one of the tolerated errors;
// any other error throws. A caller can thus treat true as "not yet", for example for a
// non-blocking connect.
bool TIdStack::CheckSocketResult(std::intptr_t AResult, std::initializer_list<int> ATolerated) {
    if (AResult != Id_SOCKET_ERROR) return false;
    const int error = SockLastError();
    // Recorded before the tolerance test, so LastErrorCode also tells which tolerated error
    // occurred.
    SetLastErrorCode(error);
    if (std::find(ATolerated.begin(), ATolerated.end(), error) != ATolerated.end()) return true;
    RaiseSocketFailure(error);
}

void TIdStack::RaiseSocketFailure(int AErrorCode) { throw EIdSocketError(AErrorCode, SocketErrorText(AErrorCode)); }

// Takes the type first, whereas SockOpen takes the family first. A failure is thrown directly,
// without passing through CheckSocketResult, so LastErrorCode is not updated. The caller owns the
// handle and ends it with SockClose.
TIdStackSocketHandle TIdStack::NewSocket(int AType, int AProtocol, int AFamily) {
    const TIdStackSocketHandle socket = SockOpen(AFamily, AType, AProtocol);
    if (socket == Id_INVALID_SOCKET) throw EIdInvalidSocket(RSCannotAllocateSocket);
    return socket;
}

// Gives a single address and recognises only dotted IPv4 as numeric; an IPv6 literal goes on to
// SockHostByName. ResolveHostToIPs is the one that knows both families.
std::string TIdStack::ResolveHostToIP(const std::string& AHost) {
    if (UpperCase(AHost) == RSStackLocalHost) return RSStackLoopbackAddress;
    if (IsNumericIP(AHost)) return AHost;
    return SockHostByName(AHost);
}

std::vector<std::string> TIdStack::ResolveHostToIPs(const std::string& AHost, TIdIPVersion AVersion) {
    TIdHostAddresses found = LookupHostAddresses(AHost, AVersion);
    // Because this throws, a returned list has at least one entry.
    if (found.Addresses.empty()) RaiseLookupFailure(found, AHost, AVersion);
    // A member of a local object is not moved implicitly on return; without std::move the list
    // would be copied.
    return std::move(found.Addresses);
}

void TIdStack::RaiseLookupFailure(const TIdHostAddresses& AFound, const std::string& AHost, TIdIPVersion AVersion) {
    // RaiseSocketFailure throws, so the lines below run only when the addresses found were of the
    // wrong family.
    if (!AFound.OtherFamilyOnly) RaiseSocketFailure(AFound.Error);
    const std::string text = Format(AVersion == ipV6 ? RSStackNoIPv6Address : RSStackNoIPv4Address, AHost);
    throw EIdSocketError(Id_WSANO_DATA, Format(RSSocketError, Id_WSANO_DATA, text));
}

// Mirrors the cases LookupHostAddresses answers by itself: localhost and literals of either
// family, with or without brackets. A shortcut added to one belongs in the other, or callers will
// misjudge which hosts can block on a lookup.
bool TIdStack::NeedsLookup(const std::string& AHost) {
    const std::string host = Unbracketed(AHost);
    return UpperCase(host) != RSStackLocalHost && !IsNumericIP(host) && !IsIPv6Text(host);
}

bool TIdStack::IsNumericIP(const std::string& AIP) { return IsDottedIPv4(AIP); }

// Wider than IsNumericIP, which means dotted IPv4 alone: this one also takes IPv6, plain or in
// brackets.
bool TIdStack::IsIPAddress(const std::string& AIP) { return IsDottedIPv4(AIP) || IsIPv6Text(Unbracketed(AIP)); }

// TextToAddress throws on a part that is no number, so a half-filled address is not returned.
TIdIPv4Address TIdStack::ParseIPv4(const std::string& AIP) {
    TIdIPv4Address address{};
    TextToAddress(AIP, address);
    return address;
}

// Gives the last code this thread recorded for this very stack, or 0 if there is none. Codes from
// other threads are not visible here.
int TIdStack::LastErrorCode() const {
    for (const auto& [generation, code] : GThreadErrorCodes)
        if (generation == FGeneration) return code;
    return 0;
}

// An existing entry is overwritten in place, so each generation has at most one and LastErrorCode
// can stop at the first match.
void TIdStack::SetLastErrorCode(int AErrorCode) {
    for (auto& [generation, code] : GThreadErrorCodes) {
        if (generation == FGeneration) {
            code = AErrorCode;
            return;
        }
    }
    // New entries go to the end, so the first one is the oldest and makes room for the ninth.
    if (GThreadErrorCodes.size() >= ThreadErrorCodesKept) GThreadErrorCodes.erase(GThreadErrorCodes.begin());
    GThreadErrorCodes.emplace_back(FGeneration, AErrorCode);
}

// ---------------------------------------------------------------------------------------
// TIdStackPosix
// ---------------------------------------------------------------------------------------

TIdStackPosix::TIdStackPosix() {
    // Later stacks find the layer running and do nothing. After a failed start the flag is still
    // false, so the next constructor tries again.
    if (GSocketsStarted.load()) return;
    TSocketStartupData data;
    if (LoadAndStartup(SocketLayerVersion, data) != 0) throw EIdStackInitializationFailed(RSWinsockInitializationError);
    // Statics are destroyed in reverse order of construction. Being built after the start, this
    // object runs its clean-up while the layer's own state still exists.
    static TSocketLibraryRelease release;  // constructed after the socket layer's own state
    GSocketsStarted.store(true);
}

std::unique_ptr<TIdStack> TIdStackPosix::NewInstance() { return std::make_unique<TIdStackPosix>(); }

// Looks up the machine's own host name and rebuilds the list from scratch, so addresses that have
// gone do not linger.
void TIdStackPosix::FillLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<std::vector<std::string>>();
    FLocalAddressList->clear();
    std::vector<in_addr> addresses;
    if (SocketLookupHostAddresses(SockHostName(), addresses) != 0) CheckSocketResult();
    for (const in_addr& address : addresses) FLocalAddressList->push_back(AddressToText(BytesOf(address)));
}

// Queries the addresses anew and returns a copy of the first, or an empty text when there are
// none.
std::string TIdStackPosix::FirstLocalAddress() {
    const std::vector<std::string>& list = ListLocalAddresses();
    return list.empty() ? std::string() : list.front();
}

// Each call refills the member that the returned reference points to. Iterators and element
// references from an earlier call are dead after the next one; copy the list to keep it.
const std::vector<std::string>& TIdStackPosix::ListLocalAddresses() {
    if (!FLocalAddressList) FLocalAddressList = std::make_unique<std::vector<std::string>>();
    FillLocalAddresses();
    return *FLocalAddressList;
}

namespace {

// The address and port of a socket address of either family.
void ReadAddress(TIdStackPosix& AStack, const sockaddr_storage& AAddress, std::string& AIP, int& APort) {
    if (AAddress.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(AAddress);
        AIP = SocketIPv6Text(address);
        APort = AStack.SockNetToHostShort(address.sin6_port);
        return;
    }
    const auto& address = reinterpret_cast<const sockaddr_in&>(AAddress);
    AIP = AStack.AddressToText(BytesOf(address.sin_addr));
    APort = AStack.SockNetToHostShort(address.sin_port);
}

// A text that is no IPv6 address given for an IPv6 socket.
int FailInvalidAddress() {
    // No system call has run at this point, so the error number is set by hand. The caller then
    // sees the same -1 plus last error as after a real failure, and CheckSocketResult handles both
    // alike.
    SetSocketLastError(Id_WSAEINVAL);
    return Id_SOCKET_ERROR;
}

}  // namespace

TIdStackSocketHandle TIdStackPosix::SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) {
    // sockaddr_storage has room for either family. It is zeroed because ReadAddress runs even when
    // the accept failed.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const TIdStackSocketHandle result = SocketAccept(ASocket, reinterpret_cast<sockaddr*>(&address), &length);
    ReadAddress(*this, address, AIP, APort);
    return result;
}

// An empty AIP binds to any local address in both families. An invalid IPv6 text comes back as an
// error result, while an invalid IPv4 text throws from ParseIPv4.
int TIdStackPosix::SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) {
    if (AFamily == Id_PF_INET6) {
        sockaddr_in6 address{};
        if (!IPv6Address(AIP, APort, address)) return FailInvalidAddress();
        return SocketBind(ASocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    const TIdIPv4Address ip = AIP.empty() ? TIdIPv4Address{} : ParseIPv4(AIP);
    const sockaddr_in address = MakeAddress(AFamily, ip, SockHostToNetShort(static_cast<std::uint16_t>(APort)));
    return SocketBind(ASocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int TIdStackPosix::SockClose(TIdStackSocketHandle ASocket) { return SocketClose(ASocket); }

int TIdStackPosix::SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) {
    if (AFamily == Id_PF_INET6) {
        sockaddr_in6 address{};
        // A connection needs a real target, so the empty text that IPv6Address takes as "any
        // address" is ruled out first.
        if (AIP.empty() || !IPv6Address(AIP, APort, address)) return FailInvalidAddress();
        return SocketConnect(ASocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    const sockaddr_in address =
        MakeAddress(AFamily, ParseIPv4(AIP), SockHostToNetShort(static_cast<std::uint16_t>(APort)));
    return SocketConnect(ASocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Yields one IPv4 address in dotted form.
std::string TIdStackPosix::SockHostByName(const std::string& AHostName) {
    in_addr address{};
    if (SocketLookupHost(AHostName, address) != 0) CheckSocketResult();
    return AddressToText(BytesOf(address));
}

std::string TIdStackPosix::SockHostName() {
    char buffer[251] = {};
    // The buffer is one byte longer than the length passed and starts zeroed, so even a name that
    // fills all 250 bytes is terminated.
    SocketHostName(buffer, 250);
    return std::string(buffer);
}

std::string TIdStackPosix::SockHostByAddress(const std::string& AAddress) {
    in_addr address{};
    address.s_addr = LibInetAddr(AAddress.c_str());
    std::string name;
    if (SocketLookupAddress(address, name) != 0) CheckSocketResult();
    return name;
}

// The service table is asked first, and only an unknown name is tried as a number: "8080" then
// gives 8080, while a text that is neither throws.
int TIdStackPosix::SockServiceByName(const std::string& AServiceName) {
    std::uint16_t port = 0;
    if (SocketServiceByName(AServiceName, port)) return port;
    if (!IsInteger(AServiceName)) throw EIdInvalidServiceName(Format(RSInvalidServiceName, AServiceName));
    return StrToIntDef(AServiceName, 0);
}

std::vector<std::string> TIdStackPosix::SockServiceByPort(int APort) {
    return SocketServiceByPort(static_cast<std::uint16_t>(APort));
}

// On a little-endian machine this swaps the bytes: 80 is 0x0050 and becomes 0x5000. On a
// big-endian one the value stays as it is.
std::uint16_t TIdStackPosix::SockHostToNetShort(std::uint16_t AValue) { return LibHtons(AValue); }
std::uint16_t TIdStackPosix::SockNetToHostShort(std::uint16_t AValue) { return LibNtohs(AValue); }
std::uint32_t TIdStackPosix::SockHostToNetLong(std::uint32_t AValue) { return LibHtonl(AValue); }
std::uint32_t TIdStackPosix::SockNetToHostLong(std::uint32_t AValue) { return LibNtohl(AValue); }

int TIdStackPosix::SockListen(TIdStackSocketHandle ASocket, int ABacklog) { return SocketListen(ASocket, ABacklog); }

int TIdStackPosix::SockReceive(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags) {
    return SocketReceive(ASocket, ABuffer, ALength, AFlags);
}

int TIdStackPosix::SockReceiveFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                                   std::string& AIP, int& APort) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int result =
        SocketReceiveFrom(ASocket, ABuffer, ALength, AFlags, reinterpret_cast<sockaddr*>(&address), &length);
    ReadAddress(*this, address, AIP, APort);
    return result;
}

// The lists serve as input and output: they come in with the sockets to watch and go out with
// those that are ready. A null list is not watched. Callers that wait repeatedly must refill their
// lists before each call.
int TIdStackPosix::SockSelect(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError, int ATimeout) {
    TIdSocketList* lists[3] = {ARead, AWrite, AError};
    TSocketSet sets[3];
    for (int i = 0; i < 3; ++i) {
        if (!lists[i]) continue;
        // A socket set has a fixed number of slots, so a longer list is rejected before anything
        // is added from it.
        if (lists[i]->size() > static_cast<std::size_t>(Id_SELECT_SET_SIZE))
            throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
        for (TIdStackSocketHandle socket : *lists[i]) SocketSetAdd(sets[i], socket);
    }
    // A select has no default limit of its own: it polls.
    const TDeadline wait = TimeLimit(ATimeout, tlWait).OrDefault(TDeadline::Poll());
    timeval limit{};
    // A null timeout makes select wait without end, so it is kept only for an unlimited wait.
    const timeval* timeout = nullptr;
    if (!wait.IsUnlimited()) {
        // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
        limit.tv_sec = wait.Milliseconds() / 1000;
        limit.tv_usec = (wait.Milliseconds() % 1000) * 1000;
        timeout = &limit;
    }
    const int result = SocketSelect(ARead ? &sets[0] : nullptr, AWrite ? &sets[1] : nullptr,
                                    AError ? &sets[2] : nullptr, timeout);
    for (int i = 0; i < 3; ++i) {
        if (!lists[i]) continue;
        // Cleared in any case, so after a timeout or an error no socket is left looking ready.
        lists[i]->clear();
        // A failed select leaves the sets as they were given: nothing is ready then.
        if (result > 0) lists[i]->assign(sets[i].Slots, sets[i].Slots + sets[i].Count);
    }
    return result;
}

int TIdStackPosix::SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ALength, int AFlags) {
    return SocketSend(ASocket, ABuffer, ALength, AFlags);
}

int TIdStackPosix::SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ALength, int AFlags,
                              const std::string& AIP, int APort) {
    // There is no family parameter here; the text decides, and AIP has to suit the family ASocket
    // was opened with.
    if (AddressFamilyOf(AIP) == Id_PF_INET6) {
        sockaddr_in6 address{};
        if (!IPv6Address(AIP, APort, address)) return FailInvalidAddress();
        return SocketSendTo(ASocket, ABuffer, ALength, AFlags, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address);
    }
    const sockaddr_in address =
        MakeAddress(AF_INET, ParseIPv4(AIP), SockHostToNetShort(static_cast<std::uint16_t>(APort)));
    return SocketSendTo(ASocket, ABuffer, ALength, AFlags, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address);
}

int TIdStackPosix::SockSetOption(TIdStackSocketHandle ASocket, int ALevel, int AOptionName, const void* AValue,
                                 int ALength) {
    return SocketSetOption(ASocket, ALevel, AOptionName, AValue, static_cast<socklen_t>(ALength));
}

TIdStackSocketHandle TIdStackPosix::SockOpen(int AFamily, int AType, int AProtocol) {
    return SocketOpen(AFamily, AType, AProtocol);
}

int TIdStackPosix::SockShutdown(TIdStackSocketHandle ASocket, int AHow) { return SocketShutdown(ASocket, AHow); }

std::string TIdStackPosix::SocketErrorText(int AErrorCode) {
    // This number is not in the shared table, so without the special case its message would have
    // an empty text.
    if (AErrorCode == Id_WSAHOST_NOT_FOUND) return Format(RSSocketError, AErrorCode, RSStackHostNotFound);
    return TIdStack::SocketErrorText(AErrorCode);
}

int TIdStackPosix::SockLastError() { return SocketLastError(); }

namespace {

// The address one of the name calls reports for ASocket.
template <class TNameCall>
void ReadName(TIdStackPosix& AStack, TNameCall ACall, TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP,
              int& APort) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Throws on failure, so the caller's family, address and port are not touched then.
    AStack.CheckSocketResult(ACall(ASocket, reinterpret_cast<sockaddr*>(&address), &length));
    AFamily = address.ss_family;
    ReadAddress(AStack, address, AIP, APort);
}

}  // namespace

void TIdStackPosix::SockPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) {
    ReadName(*this, SocketPeerName, ASocket, AFamily, AIP, APort);
}

void TIdStackPosix::SockLocalName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) {
    ReadName(*this, SocketLocalName, ASocket, AFamily, AIP, APort);
}

int TIdStackPosix::SockGetOption(TIdStackSocketHandle ASocket, int ALevel, int AOptionName, void* AValue,
                                 int& ALength) {
    // ALength goes in as the size of the buffer and comes back as the size of the value. The copy
    // is needed because the call expects a socklen_t.
    socklen_t length = static_cast<socklen_t>(ALength);
    const int result = SocketGetOption(ASocket, ALevel, AOptionName, AValue, &length);
    ALength = static_cast<int>(length);
    return result;
}

std::string TIdStackPosix::AddressToText(const TIdIPv4Address& AAddress) {
    return std::to_string(AAddress[0]) + "." + std::to_string(AAddress[1]) + "." + std::to_string(AAddress[2]) +
           "." + std::to_string(AAddress[3]);
}

void TIdStackPosix::TextToAddress(const std::string& AText, TIdIPv4Address& AAddress) {
    std::string rest = AText;
    // Takes four parts from the front and ignores anything after them. Parts are reduced to their
    // low byte without a range check, so 300 becomes 44; IsNumericIP is the test for 0 to 255.
    for (std::uint8_t& byte : AAddress) {
        const std::string part = SplitHead(rest, ".", true, true);
        if (!IsInteger(part)) throw EConvertError(Format(RSInvalidInteger, part));
        byte = static_cast<std::uint8_t>(StrToIntDef(part, 0) & 0xFF);
    }
}

// ---------------------------------------------------------------------------------------
// The shared stack
// ---------------------------------------------------------------------------------------

bool SocketsStarted() { return GSocketsStarted.load(); }

// NewStack creates through this pointer. Another stack type is put in place by assigning its
// factory before NewStack is called; existing stacks are not affected.
TIdStackFactory StackClass = &TIdStackPosix::NewInstance;

std::unique_ptr<TIdStack> NewStack() { return StackClass(); }

// Null until SetSharedStack has been given a stack. The acquire load pairs with the release store
// there, so a thread that sees the pointer also sees the finished object. Ownership stays with the
// process-wide owner.
TIdStack* SharedStack() { return GSharedStack.load(std::memory_order_acquire); }

void SetSharedStack(std::unique_ptr<TIdStack> AStack) {
    // The new pointer is published before the old stack is let go, so SharedStack does not hand
    // out one that is already freed. A pointer fetched before the change dies with the old stack
    // and must not be kept across it. Passing null withdraws the shared stack.
    GSharedStack.store(AStack.get(), std::memory_order_release);
    std::swap(GSharedStackOwner, AStack);
    // The previous stack (now in AStack) is freed here.
}

}  // namespace morva
