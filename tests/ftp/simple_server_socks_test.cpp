// The one-shot listener waiting through a SOCKS proxy (BIND), against the scripted peer
// playing the proxy: the request, where the peer is to connect, the proxy's report of who
// came and its check, the proxy's refusal and the time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/scripted_ftp_peer.h"
#include "ftp/simple_server.h"
#include "net/socket/io_handler.h"

namespace morva::test {
namespace {

using Peer = TScriptedFtpPeer;
using namespace std::string_literals;

// SOCKS 5 without a login, BIND for 127.0.0.1:21, then the proxy waits at 0.0.0.0:40000.
std::vector<Peer::Step> Socks5Bind() {
    return {Peer::ExpectBytes("\x05\x01\x00"s), Peer::Raw("\x05\x00"s),
            Peer::ExpectBytes("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x15"s),
            Peer::Raw("\x05\x00\x00\x01\x00\x00\x00\x00\x9c\x40"s), Peer::Pause(100)};
}

struct TBindListener {
    TBindListener(int AProxyPort, TSocksVersion AVersion, int AAcceptTimeout = 5000) {
        TIdSocksInfo socks(nullptr);
        socks.SetVersion(AVersion);
        socks.SetHost("127.0.0.1");
        socks.SetPort(AProxyPort);
        socks.SetUsername(AVersion == svSocks5 ? "" : "morva");
        Listener.SetSocks(socks, "127.0.0.1", 21);
        Listener.SetAllowedPeerIP("127.0.0.1");
        Listener.SetAcceptTimeout(AAcceptTimeout);
    }
    TIdSimpleServer Listener{nullptr};
};

TEST(SimpleServerSocks, ThePeerThatTheProxyReportsIsCheckedAndTheDataFollows) {
    struct Case {
        const char* Name;
        TSocksVersion Version;
        std::vector<Peer::Step> Script;
        std::string ListenIP;  // what PORT is to announce
        std::string Error;     // "": the peer is taken
    };
    std::vector<Peer::Step> v5Ok = Socks5Bind();
    v5Ok.push_back(Peer::Raw("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x14"s + "data"));
    std::vector<Peer::Step> v5Stranger = Socks5Bind();
    v5Stranger.push_back(Peer::Raw("\x05\x00\x00\x01\x0a\x09\x08\x07\x00\x14"s));
    std::vector<Peer::Step> v5Refused = Socks5Bind();
    v5Refused.push_back(Peer::Raw("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s));
    const std::vector<Peer::Step> v4Ok = {Peer::ExpectBytes("\x04\x02\x00\x15\x7f\x00\x00\x01morva\x00"s),
                                          Peer::Raw("\x00\x5a\x9c\x40\x7f\x00\x00\x02"s), Peer::Pause(100),
                                          Peer::Raw("\x00\x5a\x00\x14\x7f\x00\x00\x01"s + "data")};
    const Case cases[] = {
        {"SOCKS 5, the server came", svSocks5, v5Ok, "127.0.0.1", ""},
        {"SOCKS 5, a stranger came", svSocks5, v5Stranger, "127.0.0.1",
         "The data connection through the SOCKS proxy came from 10.9.8.7, not from the server (127.0.0.1)."},
        {"SOCKS 5, the proxy refused the incoming connection", svSocks5, v5Refused, "127.0.0.1",
         RSSocksServerPermissionError},
        {"SOCKS 4, the server came", svSocks4, v4Ok, "127.0.0.2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer proxy(c.Script);
        TBindListener bind(proxy.Port(), c.Version);
        bind.Listener.OpenListener();
        // A proxy that waits on all its addresses is reached where we reached it.
        EXPECT_EQ(bind.Listener.ListenIP(), c.ListenIP);
        EXPECT_EQ(bind.Listener.ListenPort(), 40000);
        std::string error;
        try {
            EXPECT_TRUE(bind.Listener.AwaitPeer());
            // What the peer sends follows the report, untouched.
            ASSERT_TRUE(bind.Listener.IOHandler()->WaitReadable(5000));
            char data[16];
            const int count = bind.Listener.IOHandler()->ReceiveBytes(data, sizeof data);
            EXPECT_EQ(std::string(data, static_cast<std::size_t>(std::max(count, 0))), "data");
        } catch (const EIdException& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.Error);
        bind.Listener.DropSocket();
        proxy.WaitDone(5000);
        EXPECT_TRUE(proxy.Failures().empty()) << ::testing::PrintToString(proxy.Failures());
    }
}

TEST(SimpleServerSocks, AServerThatNeverComesEndsTheWaitInTime) {
    Peer proxy(Socks5Bind());
    TBindListener bind(proxy.Port(), svSocks5, 300);
    bind.Listener.OpenListener();
    EXPECT_THROW(bind.Listener.AwaitPeer(), EIdAcceptTimeout);
}

}  // namespace
}  // namespace morva::test
