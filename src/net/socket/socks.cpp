/*
 * Speaks the client side of the SOCKS dialogue and turns the proxy's answer into an address or an
 * exception. SocksRequest picks the dialect from the configured version; that dialect builds its
 * message in a byte vector, hands it to Send and parses the answer with Receive. In version 5 the
 * authentication exchange has to finish before the request goes out. Both replies of a BIND have
 * the same form, so SocksBindReply reuses the readers of the first. No state is kept between
 * calls: progress lives in the connection itself, and one deadline is passed down to every read.
 */
#include "net/socket/socks.h"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "common/errors.h"
#include "net/socket/stack.h"

namespace morva {

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr std::uint8_t Socks4Version = 4;
// A SOCKS 4 reply opens with 0, not with the 4 of the request, so the two constants cannot be
// merged.
constexpr std::uint8_t Socks4ReplyVersion = 0;
constexpr std::uint8_t Socks4Granted = 90;
constexpr std::uint8_t Socks5Version = 5;
constexpr std::uint8_t Socks5NoAuthentication = 0x00;
constexpr std::uint8_t Socks5UsernamePassword = 0x02;
// The user name and password step carries its own version number, apart from the 5 of the messages
// around it.
constexpr std::uint8_t Socks5PasswordVersion = 1;
constexpr std::uint8_t Socks5IPv4 = 1;
constexpr std::uint8_t Socks5DomainName = 3;
constexpr std::uint8_t Socks5IPv6 = 4;

// Both helpers throw and are [[noreturn]], which is why the switches below can end in a bare
// Malformed() without a break or return.
[[noreturn]] void NoResponse() { throw EIdSocksServerRespondError(RSSocksServerRespondError); }
[[noreturn]] void Malformed() { throw EIdSocksUnknownError(RSSocksUnknownError); }

// One SendBytes may take only part of the data. If 20 of 30 bytes go out, the next pass starts at
// offset 20 with 10 left.
void Send(TIdIOHandler& AHandler, const TBytes& AData) {
    std::size_t sent = 0;
    while (sent < AData.size()) {
        const int result = AHandler.SendBytes(AData.data() + sent, static_cast<int>(AData.size() - sent));
        if (result <= 0) NoResponse();  // the proxy has gone
        sent += static_cast<std::size_t>(result);
    }
}

// Exactly ACount bytes: never more, for what follows a reply belongs to the target.
TBytes Receive(TIdIOHandler& AHandler, std::size_t ACount, const TDeadline& ALimit) {
    TBytes data(ACount);
    std::size_t received = 0;
    while (received < ACount) {
        // The remaining time is asked anew before each read, so a reply that trickles in uses up
        // one limit instead of restarting it.
        if (!AHandler.WaitReadable(ALimit.Remaining())) NoResponse();
        const int result = AHandler.ReceiveBytes(data.data() + received, static_cast<int>(ACount - received));
        if (result <= 0) NoResponse();
        received += static_cast<std::size_t>(result);
    }
    return data;
}

// A reply the proxy sends before the client speaks again has nothing after it; bytes that
// are already waiting make it longer than its form.
void ExpectNothingMore(TIdIOHandler& AHandler) {
    // The poll does not wait, so only bytes that have already arrived count.
    if (!AHandler.WaitReadable(TDeadline::Poll())) return;
    std::uint8_t extra = 0;
    // A socket also turns readable when the peer closes. If no byte comes, the check passes and
    // the next Send or Receive reports the loss.
    if (AHandler.ReceiveBytes(&extra, 1) > 0) Malformed();
}

// High byte first, as the protocol wants it: 1080 is 0x0438 and goes out as 4, 56.
void AppendPort(TBytes& AData, int APort) {
    AData.push_back(static_cast<std::uint8_t>((APort >> 8) & 0xFF));
    AData.push_back(static_cast<std::uint8_t>(APort & 0xFF));
}

// The inverse of AppendPort: 4 and 56 give 4 * 256 + 56 = 1080. Both bytes must lie inside AData.
int PortAt(const TBytes& AData, std::size_t AAt) { return AData[AAt] << 8 | AData[AAt + 1]; }

std::string IPv4At(const TBytes& AData, std::size_t AAt) {
    return SharedStack()->AddressToText({AData[AAt], AData[AAt + 1], AData[AAt + 2], AData[AAt + 3]});
}

// --- SOCKS 4 and 4A ---

TSocksAddress Socks4Reply(TIdIOHandler& AHandler, const TDeadline& ALimit) {
    // The reply has a fixed size: version, result code, two port bytes, four address bytes. Hence
    // the offsets 2 and 4 below.
    const TBytes reply = Receive(AHandler, 8, ALimit);
    if (reply[0] != Socks4ReplyVersion) Malformed();
    switch (reply[1]) {
        case Socks4Granted: break;
        case 91: throw EIdSocksRequestFailed(RSSocksRequestFailed);
        case 92: throw EIdSocksRequestServerFailed(RSSocksRequestServerFailed);
        case 93: throw EIdSocksRequestIdentFailed(RSSocksRequestIdentFailed);
        default: Malformed();
    }
    return {IPv4At(reply, 4), PortAt(reply, 2)};
}

TSocksAddress Socks4Request(TIdIOHandler& AHandler, const TIdSocksInfo& AInfo, TSocksCommand ACommand,
                            const std::string& AHost, int APort, const TDeadline& ALimit) {
    TIdStack& stack = *SharedStack();
    // SOCKS 4A hands a name to the proxy: the address 0.0.0.1 and the name after the user id.
    const bool byName = AInfo.Version() == svSocks4A && !stack.IsNumericIP(AHost);
    // ResolveHostToIP returns a numeric address unchanged, so a numeric host needs no lookup even
    // under 4A.
    const TIdIPv4Address address = byName ? TIdIPv4Address{0, 0, 0, 1} : stack.ParseIPv4(stack.ResolveHostToIP(AHost));
    // The values of TSocksCommand are the protocol's own codes and are sent as they are;
    // renumbering the enum would change the request.
    TBytes request{Socks4Version, static_cast<std::uint8_t>(ACommand)};
    AppendPort(request, APort);
    request.insert(request.end(), address.begin(), address.end());
    request.insert(request.end(), AInfo.Username().begin(), AInfo.Username().end());
    // The zero ends the user id and is sent even when that is empty, because the message holds no
    // length for it.
    request.push_back(0);
    if (byName) {
        request.insert(request.end(), AHost.begin(), AHost.end());
        request.push_back(0);
    }
    Send(AHandler, request);
    return Socks4Reply(AHandler, ALimit);
}

// --- SOCKS 5 ---

void Socks5Authenticate(TIdIOHandler& AHandler, const TIdSocksInfo& AInfo, const TDeadline& ALimit) {
    const bool withPassword = AInfo.Authentication() == saUsernamePassword;
    // Version, number of methods, then the methods: 5, 1, 0 without a password and 5, 2, 0, 2 with
    // one.
    TBytes greeting{Socks5Version, 1, Socks5NoAuthentication};
    if (withPassword) {
        greeting[1] = 2;
        greeting.push_back(Socks5UsernamePassword);
    }
    Send(AHandler, greeting);
    const TBytes choice = Receive(AHandler, 2, ALimit);
    if (choice[0] != Socks5Version) Malformed();
    const std::uint8_t method = choice[1];
    // Only a method that was offered is accepted. A proxy that refuses them all answers 0xFF and
    // ends up here too.
    if (method != Socks5NoAuthentication && !(withPassword && method == Socks5UsernamePassword))
        throw EIdSocksAuthMethodError(RSSocksAuthMethodError);
    ExpectNothingMore(AHandler);
    // The proxy may pick no authentication although a password was offered; the login is then
    // never sent.
    if (method == Socks5NoAuthentication) return;

    const std::string& user = AInfo.Username();
    const std::string& password = AInfo.Password();
    // Each length travels in one byte, so 256 would be sent as 0 and shift everything after it.
    if (user.size() > 255 || password.size() > 255) throw EIdSocksAuthError(RSSocksAuthError);
    TBytes login{Socks5PasswordVersion, static_cast<std::uint8_t>(user.size())};
    login.insert(login.end(), user.begin(), user.end());
    login.push_back(static_cast<std::uint8_t>(password.size()));
    login.insert(login.end(), password.begin(), password.end());
    Send(AHandler, login);
    const TBytes status = Receive(AHandler, 2, ALimit);
    if (status[0] != Socks5PasswordVersion) Malformed();
    if (status[1] != 0) throw EIdSocksAuthError(RSSocksAuthError);
    ExpectNothingMore(AHandler);
}

// Tries IPv4, then IPv6, and takes whatever is left as a name for the proxy to resolve. A
// ten-letter name is appended as 3, 10 and its letters.
void AppendSocks5Address(TBytes& ARequest, const std::string& AHost) {
    TIdStack& stack = *SharedStack();
    in6_addr ipv6{};
    if (stack.IsNumericIP(AHost)) {
        const TIdIPv4Address address = stack.ParseIPv4(AHost);
        ARequest.push_back(Socks5IPv4);
        ARequest.insert(ARequest.end(), address.begin(), address.end());
    } else if (inet_pton(AF_INET6, AHost.c_str(), &ipv6) == 1) {
        // in6_addr already holds its bytes in network order, so they are copied without
        // conversion.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv6);
        ARequest.push_back(Socks5IPv6);
        ARequest.insert(ARequest.end(), bytes, bytes + sizeof ipv6);
    } else {
        if (AHost.empty() || AHost.size() > 255) throw EIdSocksServerAddressError(RSSocksServerAddressError);
        ARequest.push_back(Socks5DomainName);
        ARequest.push_back(static_cast<std::uint8_t>(AHost.size()));
        ARequest.insert(ARequest.end(), AHost.begin(), AHost.end());
    }
}

TSocksAddress Socks5Reply(TIdIOHandler& AHandler, const TDeadline& ALimit) {
    // The head is read alone because its last byte, the address type, decides how many bytes
    // follow. The result code is judged first, so a refusal is reported without waiting for an
    // address.
    const TBytes head = Receive(AHandler, 4, ALimit);
    if (head[0] != Socks5Version) Malformed();
    switch (head[1]) {
        case 0: break;
        case 1: throw EIdSocksServerGeneralError(RSSocksServerGeneralError);
        case 2: throw EIdSocksServerPermissionError(RSSocksServerPermissionError);
        case 3: throw EIdSocksServerNetUnreachableError(RSSocksServerNetUnreachableError);
        case 4: throw EIdSocksServerHostUnreachableError(RSSocksServerHostUnreachableError);
        case 5: throw EIdSocksServerConnectionRefusedError(RSSocksServerConnectionRefusedError);
        case 6: throw EIdSocksServerTTLExpiredError(RSSocksServerTTLExpiredError);
        case 7: throw EIdSocksServerCommandError(RSSocksServerCommandError);
        case 8: throw EIdSocksServerAddressError(RSSocksServerAddressError);
        default: Malformed();
    }
    if (head[2] != 0) Malformed();
    TSocksAddress result;
    switch (head[3]) {
        case Socks5IPv4: {
            const TBytes rest = Receive(AHandler, 4 + 2, ALimit);
            result = {IPv4At(rest, 0), PortAt(rest, 4)};
            break;
        }
        case Socks5IPv6: {
            const TBytes rest = Receive(AHandler, 16 + 2, ALimit);
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, rest.data(), text, sizeof text);
            result = {text, PortAt(rest, 16)};
            break;
        }
        case Socks5DomainName: {
            const TBytes length = Receive(AHandler, 1, ALimit);
            // The length does not count the port: for a 10-byte name 12 bytes are read and the
            // port starts at offset 10. A length of 0 still reads the port.
            const TBytes rest = Receive(AHandler, length[0] + 2u, ALimit);
            // Here the IP field receives a name, which is passed on unresolved.
            result = {std::string(rest.begin(), rest.end() - 2), PortAt(rest, length[0])};
            break;
        }
        default: Malformed();
    }
    return result;
}

TSocksAddress Socks5Request(TIdIOHandler& AHandler, const TIdSocksInfo& AInfo, TSocksCommand ACommand,
                            const std::string& AHost, int APort, const TDeadline& ALimit) {
    Socks5Authenticate(AHandler, AInfo, ALimit);
    TBytes request{Socks5Version, static_cast<std::uint8_t>(ACommand), 0};
    AppendSocks5Address(request, AHost);
    AppendPort(request, APort);
    Send(AHandler, request);
    return Socks5Reply(AHandler, ALimit);
}

}  // namespace

std::string SocksVersionName(TSocksVersion AVersion) {
    switch (AVersion) {
        case svNoSocks: return std::string();
        case svSocks4: return "SOCKS4";
        case svSocks4A: return "SOCKS4A";
        case svSocks5: return "SOCKS5";
    }
    return std::string();
}

TSocksAddress SocksRequest(TIdIOHandler& AHandler, const TIdSocksInfo& AInfo, TSocksCommand ACommand,
                           const std::string& AHost, int APort, TDeadline ALimit) {
    switch (AInfo.Version()) {
        // Without a proxy nothing is sent or read; the result is an empty IP and port 0.
        case svNoSocks: return {};
        case svSocks4:
        case svSocks4A: return Socks4Request(AHandler, AInfo, ACommand, AHost, APort, ALimit);
        case svSocks5: return Socks5Request(AHandler, AInfo, ACommand, AHost, APort, ALimit);
    }
    return {};
}

// AVersion must be the one the BIND was requested with: everything except svSocks5 is read in the
// 8-byte form of version 4.
TSocksAddress SocksBindReply(TIdIOHandler& AHandler, TSocksVersion AVersion, TDeadline ALimit) {
    if (AVersion == svSocks5) return Socks5Reply(AHandler, ALimit);
    return Socks4Reply(AHandler, ALimit);
}

}  // namespace morva
