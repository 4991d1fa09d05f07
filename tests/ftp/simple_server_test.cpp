// The one-shot listener of active-mode uploads on loopback: binding, the accept, cancelling,
// the closed listening socket after the accept, opening again after a failure or a close, the
// peer-address check and the time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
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

// A listener whose port another socket takes between its bind and its listen, as another
// program could (our socket allows the shared bind, the rival listens first): that listen
// fails with "address in use". Only the first bind is contested.
class TContestedListener : public TIdSimpleServer {
public:
    using TIdSimpleServer::TIdSimpleServer;
    ~TContestedListener() override { CloseFd(FRival); }
    TContestedListener(const TContestedListener&) = delete;
    TContestedListener& operator=(const TContestedListener&) = delete;

    bool Contest = false;

    void BindListener() override {
        TIdSimpleServer::BindListener();
        if (!Contest) return;
        Contest = false;
        const int one = 1;
        Binding()->SetSocketOption(Id_SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        FRival = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(FRival, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(Binding()->Port()));
        if (bind(FRival, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FRival, 1) != 0)
            throw std::runtime_error("the rival could not take the port");
    }

private:
    int FRival = -1;
};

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

// After a failed listen, and after CloseListener, the listener opens again on a new socket
// and accepts its peer: the listening socket that went with its I/O handler is not kept.
TEST(SimpleServer, OpensAgainAfterAFailedListenOrAClose) {
    for (bool failedListen : {true, false}) {
        SCOPED_TRACE(failedListen ? "failed listen" : "closed");
        TContestedListener listener(nullptr);
        listener.SetBoundIP("127.0.0.1");
        listener.SetAcceptTimeout(LimitMs);
        if (failedListen) {
            listener.Contest = true;
            try {
                listener.OpenListener();
                ADD_FAILURE() << "the contested listen succeeded";
            } catch (const EIdSocketError& error) {
                EXPECT_EQ(error.SocketErrorCode(), Id_WSAEADDRINUSE);
            }
            EXPECT_EQ(listener.Binding(), nullptr);  // the I/O handler went with the failure
        } else {
            listener.OpenListener();
            listener.CloseListener();
        }
        EXPECT_EQ(listener.ListenSocket(), Id_INVALID_SOCKET);
        EXPECT_FALSE(listener.ListenerOpen());

        listener.OpenListener();
        ASSERT_TRUE(listener.ListenerOpen());
        const int port = listener.Binding()->Port();
        int client = -1;
        std::thread connector([&] { client = ConnectWhenListening(port); });
        const bool accepted = listener.AwaitPeer();
        connector.join();
        ASSERT_TRUE(accepted);
        ASSERT_GE(client, 0);
        listener.WriteText("hello");
        listener.DropSocket();
        EXPECT_EQ(ReadAll(client, LimitMs), "hello");
        CloseFd(client);
    }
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
