// The one-shot listener of active-mode uploads on loopback: binding, the accept, cancelling,
// the closed listening socket after the accept, the peer-address check and the time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/errors.h"
#include "fixtures/loopback.h"
#include "ftp/simple_server.h"

namespace morva::test {
namespace {

constexpr int LimitMs = 10000;

// Connects from AFromIP (a loopback address) to 127.0.0.1:APort; -1 when refused.
int ConnectFrom(const char* AFromIP, int APort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, AFromIP, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(APort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects again and again until the port accepts or the limit passes.
int ConnectWhenListening(int APort) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ConnectTo(APort);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// True when the other side closed the connection (orderly or by reset) within the limit.
bool ClosedByPeer(int AFd) {
    pollfd p{AFd, POLLIN, 0};
    if (poll(&p, 1, LimitMs) != 1) return false;
    char byte;
    ssize_t n = recv(AFd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(SimpleServer, BindsToTheGivenAddressOnAPortTheSystemChooses) {
    TIdSimpleServer listener(nullptr);
    listener.SetBoundIP("127.0.0.1");
    listener.OpenListener();
    ASSERT_NE(listener.Binding(), nullptr);
    EXPECT_EQ(listener.Binding()->IP(), "127.0.0.1");
    EXPECT_GT(listener.Binding()->Port(), 0);
    EXPECT_TRUE(listener.ListenerOpen());
    EXPECT_NE(listener.ListenSocket(), Id_INVALID_SOCKET);
}

// AwaitPeer opens the listener itself; after the accept the listening socket is closed, so
// a second client is refused, and the accepted connection carries data.
TEST(SimpleServer, AcceptsOnePeerAndRefusesTheNext) {
    const int port = UnusedPort();
    TIdSimpleServer listener(nullptr);
    listener.SetBoundIP("127.0.0.1");
    listener.SetBoundPort(port);
    listener.SetAcceptTimeout(LimitMs);
    int client = -1;
    std::thread connector([&] { client = ConnectWhenListening(port); });
    const bool accepted = listener.AwaitPeer();
    connector.join();
    ASSERT_TRUE(accepted);
    ASSERT_GE(client, 0);
    EXPECT_EQ(listener.ListenSocket(), Id_INVALID_SOCKET);
    EXPECT_EQ(listener.Binding()->RemoteIP(), "127.0.0.1");
    EXPECT_EQ(ConnectTo(port), -1);

    listener.WriteText("hello");
    listener.DropSocket();
    EXPECT_EQ(ReadAll(client, LimitMs), "hello");
    CloseFd(client);
}

TEST(SimpleServer, CancelBeforeTheWaitReturnsAtOnce) {
    TIdSimpleServer listener(nullptr);
    listener.SetBoundIP("127.0.0.1");
    listener.OpenListener();
    const int port = listener.Binding()->Port();
    listener.CancelAccept();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.AwaitPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LimitMs / 2));
    EXPECT_EQ(listener.ListenSocket(), Id_INVALID_SOCKET);
    EXPECT_EQ(ConnectTo(port), -1);
}

TEST(SimpleServer, CancelBeforeTheFirstOpenIsCleared) {
    TIdSimpleServer listener(nullptr);
    listener.SetBoundIP("127.0.0.1");
    listener.SetAcceptTimeout(LimitMs);
    listener.CancelAccept();
    listener.OpenListener();
    EXPECT_FALSE(listener.AcceptCancelled());
    int client = -1;
    const int port = listener.Binding()->Port();
    std::thread connector([&] { client = ConnectWhenListening(port); });
    EXPECT_TRUE(listener.AwaitPeer());
    connector.join();
    CloseFd(client);
}

// Only the allowed address may deliver the connection: a stranger is closed at once and the
// wait goes on for the expected peer.
TEST(SimpleServer, StrangerIsClosedAndTheWaitGoesOn) {
    TIdSimpleServer listener(nullptr);
    listener.SetBoundIP("127.0.0.1");
    listener.SetAllowedPeerIP("127.0.0.1");
    listener.SetAcceptTimeout(LimitMs);
    listener.OpenListener();
    const int port = listener.Binding()->Port();
    bool strangerClosed = false;
    int client = -1;
    std::thread peers([&] {
        int stranger = ConnectFrom("127.0.0.2", port);
        if (stranger < 0) return;
        strangerClosed = ClosedByPeer(stranger);
        CloseFd(stranger);
        client = ConnectFrom("127.0.0.1", port);
    });
    const bool accepted = listener.AwaitPeer();
    peers.join();
    EXPECT_TRUE(strangerClosed);
    ASSERT_TRUE(accepted);
    ASSERT_GE(client, 0);
    EXPECT_EQ(listener.Binding()->RemoteIP(), "127.0.0.1");
    listener.WriteText("for the peer");
    listener.DropSocket();
    EXPECT_EQ(ReadAll(client, LimitMs), "for the peer");
    CloseFd(client);
}

TEST(SimpleServer, WaitEndsWithATimeOut) {
    TIdSimpleServer listener(nullptr);
    listener.SetBoundIP("127.0.0.1");
    listener.SetAllowedPeerIP("127.0.0.1");
    listener.SetAcceptTimeout(300);
    listener.OpenListener();
    const int port = listener.Binding()->Port();
    // A stranger does not end the wait either.
    int stranger = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(stranger, 0);
    const auto start = std::chrono::steady_clock::now();
    try {
        listener.AwaitPeer();
        ADD_FAILURE() << "the wait did not time out";
    } catch (const EIdAcceptTimeout& error) {
        EXPECT_STREQ(error.what(), "Accept timed out.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LimitMs / 2));
    EXPECT_TRUE(ClosedByPeer(stranger));
    CloseFd(stranger);
    EXPECT_EQ(listener.ListenSocket(), Id_INVALID_SOCKET);
    EXPECT_EQ(ConnectTo(port), -1);
}

}  // namespace
}  // namespace morva::test
