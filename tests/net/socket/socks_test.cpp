// The SOCKS exchange against the scripted peer playing the proxy: the requests byte by byte,
// the replies that hand the connection up, and every broken or refusing reply with its error.
#include "net/socket/socks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "common/errors.h"
#include "fixtures/scripted_ftp_peer.h"

namespace morva {
namespace {

using test::TScriptedFtpPeer;
using Peer = TScriptedFtpPeer;
using namespace std::string_literals;

// 16 characters, hence the length byte 0x10 in the request below. It must stay above
// Socks5Connect, which is built from it when the program starts. The s suffix on the byte strings
// keeps their zero bytes; a plain literal would end at the first one.
const std::string Target = "ftp.example.test";
// CONNECT to ftp.example.test:21 by name.
const std::string Socks5Connect = "\x05\x01\x00\x03\x10"s + Target + "\x00\x15"s;
// Version 5, code 0 for granted, a reserved zero, type 1 for an IPv4 address, four address bytes
// and the port with its high byte first: 0x9c40 is 40000.
const std::string Socks5Granted = "\x05\x00\x00\x01\x7f\x00\x00\x01\x9c\x40"s;  // 127.0.0.1:40000

// Left at its defaults it means SOCKS 5 without a login.
struct TProxySetting {
    TSocksVersion Version = svSocks5;
    std::string User;
    std::string Password;
};

void Configure(TIdIOHandlerSocket& AHandler, const TProxySetting& ASetting, int APort) {
    TIdSocksInfo& socks = *AHandler.SocksInfo();
    socks.SetVersion(ASetting.Version);
    socks.SetHost("127.0.0.1");
    socks.SetPort(APort);
    socks.SetUsername(ASetting.User);
    socks.SetPassword(ASetting.Password);
    // A user name alone switches the login on. SOCKS 4 has no password step, so there the name
    // only travels as the user id in the request.
    socks.SetAuthentication(ASetting.User.empty() ? saNoAuthentication : saUsernamePassword);
}

// The port is fixed at 21, which is the "\x00\x15" in every expected request. The handler has to
// be opened before it connects, and ATimeout also bounds the exchange with the proxy.
void Connect(TIdIOHandlerSocket& AHandler, const std::string& AHost, int ATimeout) {
    AHandler.OpenHandler();
    AHandler.ConnectHandler(AHost, 21, "", 0, 0, 0, ATimeout);
}

// The class and message of what AAction raises.
struct TRaised {
    // No exception has the type void, so a case in which nothing is raised fails on the type as
    // well as on the text.
    std::type_index Type = typeid(void);
    std::string Text = "no error";
};
// Catching by reference keeps the object's real class, so typeid gives the derived error and not
// std::exception. An exception outside that hierarchy passes through and fails the test.
template <class F>
TRaised Raised(F AAction) {
    try {
        AAction();
    } catch (const std::exception& error) {
        return {typeid(error), error.what()};
    }
    return {};
}

// Each case runs one whole exchange. The peer compares what it receives with its script and
// collects the differences, while the test checks what the handler made of the replies.
TEST(SocksNegotiation, RequestsAreSentAsTheProtocolWantsAndTheConnectionIsHandedUpIntact) {
    struct Case {
        const char* Name;
        TProxySetting Setting;
        std::string Host;
        std::vector<Peer::Step> Script;
        // The address and port named in the proxy's reply, not those of the target. They may be
        // zeros, as in the SOCKS 4 case, or a host name.
        std::string ReplyIP;
        int ReplyPort;
    };
    const Case cases[] = {
        {"SOCKS 4 sends the address and the user id",
         {svSocks4, "morva", ""},
         "127.0.0.1",
         {Peer::ExpectBytes("\x04\x01\x00\x15\x7f\x00\x00\x01morva\x00"s),
          Peer::Raw("\x00\x5a\x00\x00\x00\x00\x00\x00"s)},
         "0.0.0.0",
         0},
        {"SOCKS 4A hands the name to the proxy",
         {svSocks4A, "", ""},
         Target,
         {Peer::ExpectBytes("\x04\x01\x00\x15\x00\x00\x00\x01\x00"s + Target + "\x00"s),
          Peer::Raw("\x00\x5a\x04\x38\x0a\x00\x00\x02"s)},
         "10.0.0.2",
         1080},
        {"SOCKS 5 without authentication sends the name",
         {svSocks5, "", ""},
         Target,
         {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\x00"s), Peer::ExpectBytes(Socks5Connect),
          Peer::Raw(Socks5Granted)},
         "127.0.0.1",
         40000},
        {"SOCKS 5 offers the login, which the proxy may pass over",
         {svSocks5, "morva", "s3cret"},
         Target,
         {Peer::ExpectBytes("\x05\x02\x00\x02"s), Peer::Raw("\x05\x00"s), Peer::ExpectBytes(Socks5Connect),
          Peer::Raw(Socks5Granted)},
         "127.0.0.1",
         40000},
        {"SOCKS 5 logs in by user name and password (RFC 1929)",
         {svSocks5, "morva", "s3cret"},
         Target,
         {Peer::ExpectBytes("\x05\x02\x00\x02"s), Peer::Raw("\x05\x02"s), Peer::ExpectBytes("\x01\x05morva\x06s3cret"s),
          Peer::Raw("\x01\x00"s), Peer::ExpectBytes(Socks5Connect), Peer::Raw(Socks5Granted)},
         "127.0.0.1",
         40000},
        {"SOCKS 5 sends an address as an address and reads an IPv6 reply",
         {svSocks5, "", ""},
         "192.0.2.7",
         {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\x00"s),
          Peer::ExpectBytes("\x05\x01\x00\x01\xc0\x00\x02\x07\x00\x15"s),
          Peer::Raw("\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s)},
         "::1",
         80},
        {"SOCKS 5 reads a reply that names a host",
         {svSocks5, "", ""},
         Target,
         {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\x00"s), Peer::ExpectBytes(Socks5Connect),
          Peer::Raw("\x05\x00\x00\x03\x05proxy\x04\x00"s)},
         "proxy",
         1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A copy, because the case is const and one more step is added for the target's greeting.
        std::vector<Peer::Step> script = c.Script;
        // What the target says next reaches the layers above untouched.
        script.push_back(Peer::Raw("220 ready\r\n"));
        Peer peer(script);
        TIdIOHandlerSocket handler(nullptr);
        Configure(handler, c.Setting, peer.Port());
        // The handler must read exactly the proxy's replies here. If it took more, the start of
        // the greeting sent right after them would be missing below.
        Connect(handler, c.Host, 5000);
        EXPECT_EQ(handler.SocksReplyIP(), c.ReplyIP);
        EXPECT_EQ(handler.SocksReplyPort(), c.ReplyPort);
        ASSERT_TRUE(handler.WaitReadable(5000));
        char buffer[64];
        const int received = handler.ReceiveBytes(buffer, sizeof buffer);
        // The buffer has no closing zero, so the string is built from the count. A failed receive
        // may give a negative count, which would turn into a huge size without the max.
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(received, 0))), "220 ready\r\n");
        // The script has to be finished before its failures are read, or a late mismatch would be
        // missed.
        EXPECT_TRUE(peer.WaitDone(5000));
        EXPECT_TRUE(peer.Failures().empty()) << ::testing::PrintToString(peer.Failures());
    }
}

// Each case breaks the exchange at one step and expects both the class and the text of the error.
// The last script step is the reply under test, or a close or a silence in its place.
TEST(SocksNegotiation, BrokenAndRefusingProxiesRaiseTheirErrors) {
    struct Case {
        const char* Name;
        TProxySetting Setting;
        std::vector<Peer::Step> Script;
        std::type_index Type;
        std::string Text;
    };
    // Plays a proxy that accepts "no authentication" and receives the whole request, so AReply is
    // judged as the answer to the connect itself.
    const auto socks5 = [](std::string AReply) {
        return std::vector<Peer::Step>{Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\x00"s),
                                       Peer::ExpectBytes(Socks5Connect), Peer::Raw(std::move(AReply))};
    };
    // SOCKS 4A has no greeting: the first message is the request, and its answer is always eight
    // bytes long.
    const auto socks4 = [](std::string AReply) {
        return std::vector<Peer::Step>{Peer::ExpectBytes("\x04\x01\x00\x15\x00\x00\x00\x01\x00"s + Target + "\x00"s),
                                       Peer::Raw(std::move(AReply))};
    };
    // The three settings match the scripts: v5 offers one method, v4a sends an empty user id, and
    // login offers two methods and a password of five letters.
    const TProxySetting v5;
    const TProxySetting v4a{svSocks4A, "", ""};
    const TProxySetting login{svSocks5, "morva", "wrong"};
    // Too few bytes count as a proxy that does not respond, whether it closes or falls silent; one
    // byte too many counts as an unknown error. Codes 1 to 8 of SOCKS 5 and 0x5b to 0x5d of SOCKS
    // 4 have errors of their own, so 9 and 0x5e test the first values beyond them. The login reply
    // starts with version 1, which is why "\x05\x00" is wrong there.
    const Case cases[] = {
        // Proxies that fail to answer as the protocol asks.
        {"closes at once", v5, {Peer::CloseControl()}, typeid(EIdSocksServerRespondError), RSSocksServerRespondError},
        {"stays silent", v5, {Peer::Pause(2500)}, typeid(EIdSocksServerRespondError), RSSocksServerRespondError},
        {"short reply, then closes", v5, {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05"s), Peer::CloseControl()},
         typeid(EIdSocksServerRespondError), RSSocksServerRespondError},
        {"short reply, then silence", v5, {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05"s), Peer::Pause(2500)},
         typeid(EIdSocksServerRespondError), RSSocksServerRespondError},
        {"short SOCKS 4 reply", v4a, socks4("\x00\x5a\x00\x15"s), typeid(EIdSocksServerRespondError),
         RSSocksServerRespondError},
        {"long reply", v5, {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\x00\x00"s)},
         typeid(EIdSocksUnknownError), RSSocksUnknownError},
        {"wrong version byte", v5, {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x04\x00"s)},
         typeid(EIdSocksUnknownError), RSSocksUnknownError},
        {"wrong version byte in the request's reply", v5, socks5("\x04\x00\x00\x01\x7f\x00\x00\x01\x9c\x40"s),
         typeid(EIdSocksUnknownError), RSSocksUnknownError},
        {"wrong SOCKS 4 reply version", v4a, socks4("\x04\x5a\x00\x15\x7f\x00\x00\x01"s), typeid(EIdSocksUnknownError),
         RSSocksUnknownError},
        {"reserved byte set", v5, socks5("\x05\x00\x01\x01\x7f\x00\x00\x01\x9c\x40"s), typeid(EIdSocksUnknownError),
         RSSocksUnknownError},
        {"unknown address type", v5, socks5("\x05\x00\x00\x07\x7f\x00\x00\x01\x9c\x40"s), typeid(EIdSocksUnknownError),
         RSSocksUnknownError},
        {"unknown reply code", v5, socks5("\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksUnknownError),
         RSSocksUnknownError},
        {"unknown SOCKS 4 reply code", v4a, socks4("\x00\x5e\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksUnknownError),
         RSSocksUnknownError},
        // Authentication.
        {"no acceptable method", v5, {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\xff"s)},
         typeid(EIdSocksAuthMethodError), RSSocksAuthMethodError},
        {"a method that was not offered", v5,
         {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\x02"s)},
         typeid(EIdSocksAuthMethodError), RSSocksAuthMethodError},
        {"wrong password", login,
         {Peer::ExpectBytes("\x05\x02\x00\x02"s), Peer::Raw("\x05\x02"s), Peer::ExpectBytes("\x01\x05morva\x05wrong"s),
          Peer::Raw("\x01\x01"s), Peer::CloseControl()},
         typeid(EIdSocksAuthError), RSSocksAuthError},
        {"login reply of the wrong version", login,
         {Peer::ExpectBytes("\x05\x02\x00\x02"s), Peer::Raw("\x05\x02"s), Peer::ExpectBytes("\x01\x05morva\x05wrong"s),
          Peer::Raw("\x05\x00"s)},
         typeid(EIdSocksUnknownError), RSSocksUnknownError},
        // The proxy's refusals, SOCKS 5.
        {"general failure", v5, socks5("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksServerGeneralError),
         RSSocksServerGeneralError},
        {"ruleset", v5, socks5("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksServerPermissionError),
         RSSocksServerPermissionError},
        {"network unreachable", v5, socks5("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s),
         typeid(EIdSocksServerNetUnreachableError), RSSocksServerNetUnreachableError},
        {"host unreachable", v5, socks5("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s),
         typeid(EIdSocksServerHostUnreachableError), RSSocksServerHostUnreachableError},
        {"connection refused", v5, socks5("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s),
         typeid(EIdSocksServerConnectionRefusedError), RSSocksServerConnectionRefusedError},
        {"TTL expired", v5, socks5("\x05\x06\x00\x01\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksServerTTLExpiredError),
         RSSocksServerTTLExpiredError},
        {"command not supported", v5, socks5("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s),
         typeid(EIdSocksServerCommandError), RSSocksServerCommandError},
        {"address type not supported", v5, socks5("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00"s),
         typeid(EIdSocksServerAddressError), RSSocksServerAddressError},
        // The proxy's refusals, SOCKS 4.
        {"request rejected", v4a, socks4("\x00\x5b\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksRequestFailed),
         RSSocksRequestFailed},
        {"identd unreachable", v4a, socks4("\x00\x5c\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksRequestServerFailed),
         RSSocksRequestServerFailed},
        {"identd disagrees", v4a, socks4("\x00\x5d\x00\x00\x00\x00\x00\x00"s), typeid(EIdSocksRequestIdentFailed),
         RSSocksRequestIdentFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(c.Script);
        TIdIOHandlerSocket handler(nullptr);
        Configure(handler, c.Setting, peer.Port());
        // A steady clock, so a change of the system time cannot spoil the measurement.
        const auto start = std::chrono::steady_clock::now();
        // The limit of 1500 ms is shorter than the scripted silence of 2500 ms, so in those cases
        // it is the handler that gives up first.
        const TRaised raised = Raised([&] { Connect(handler, Target, 1500); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(raised.Text, c.Text);
        // Checked apart from the text, since callers catch these errors by class.
        EXPECT_EQ(raised.Type, c.Type) << raised.Type.name();
        // Silence ends with the connect's limit, not with the peer's.
        EXPECT_LT(took, std::chrono::milliseconds(3500));
        // Closes this end before waiting for the peer, so a peer still in its script is not left
        // with an open connection.
        handler.CloseHandler();
        // The result is not checked here: what counts is that the bytes received until then
        // matched the script.
        peer.WaitDone(5000);
        EXPECT_TRUE(peer.Failures().empty()) << ::testing::PrintToString(peer.Failures());
    }
}

}  // namespace
}  // namespace morva
