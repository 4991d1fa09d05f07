// Opening and closing a client connection against real listeners on 127.0.0.1: status
// order, the owned and external I/O handler, the intercept, and failed opens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "net/core/connection_peer.h"
#include "fixtures/recording_application.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "net/socket/io_handler.h"

namespace morva {
namespace {

using test::AnyErrorText;
using test::ErrorText;
using test::TEventRecorder;
using test::TLoopbackListener;

// Learns which watched components were destroyed.
class TFreeWatcher : public TComponent {
public:
    TFreeWatcher() : TComponent(nullptr) {}
    // Registers this watcher with the component, which then reports its removal through
    // Notification.
    void Watch(TComponent* AComponent) { FreeNotification(AComponent); }
    // These pointers serve only for identity checks, because the components behind them are
    // already being destroyed or gone.
    std::vector<TComponent*> Freed;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        TComponent::Notification(AComponent, AOperation);
        if (AOperation == opRemove) Freed.push_back(AComponent);
    }
};

// The read time-out of ten seconds makes a test whose expected bytes never come fail with an error
// instead of hanging.
void Target(TIdTCPClient& AClient, const std::string& AHost, int APort) {
    AClient.SetHost(AHost);
    AClient.SetPort(APort);
    AClient.SetReadTimeout(10000);
}

// Records status reports, OnConnected, OnDisconnected and the intercept's connect and
// disconnect in one order.
struct TOrderRecorder : TEventRecorder {
    void Attach(TIdTCPClient& AClient) {
        // The qualified name is needed: the Attach overloads declared here hide the inherited one,
        // and an unqualified call would pick this very method and recurse without end.
        TEventRecorder::Attach(AClient);
        AClient.OnConnected = [this](TComponent*) { Events.push_back("connected"); };
    }
    // Intercept events go into the same list as the client's events, which is what lets a test
    // compare their relative order.
    void Attach(TIdConnectionIntercept& AIntercept) {
        AIntercept.OnConnect = [this](TIdConnectionIntercept*) { Events.push_back("intercept connect"); };
        AIntercept.OnDisconnect = [this](TIdConnectionIntercept*) { Events.push_back("intercept disconnect"); };
    }
};

TEST(ClientLifecycle, ClosingANeverOpenedConnectionReportsTheCloseAndDoesNotFail) {
    TIdTCPClient client(nullptr);
    TOrderRecorder events;
    events.Attach(client);
    // The second close repeats the full sequence, so the reports do not depend on there having
    // been a connection. Neither close creates an I/O handler.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(AnyErrorText([&] { client.CloseConnection(); }), "no error");
    const std::vector<std::string> once{"status Disconnecting.", "disconnected", "status Disconnected."};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(events.Events, twice);
    EXPECT_EQ(client.IOHandler(), nullptr);
}

TEST(ClientLifecycle, OpeningReportsResolvingOnlyForHostNamesWithTheIOHandlerAsSender) {
    struct Case {
        std::string Host;
        std::vector<std::string> Events;
    };
    // A numeric address goes straight to connecting. The name localhost is resolved first, and the
    // connecting report then shows the resolved address instead of the name.
    const Case cases[] = {
        {"127.0.0.1", {"status Connecting to 127.0.0.1.", "status Connected.", "connected"}},
        {"localhost",
         {"status Resolving hostname localhost.", "status Connecting to 127.0.0.1.", "status Connected.", "connected"}},
    };
    TLoopbackListener listener;
    for (const auto& c : cases) {
        TIdTCPClient client(nullptr);
        TOrderRecorder events;
        events.Attach(client);
        Target(client, c.Host, listener.Port());
        client.OpenConnection();
        EXPECT_EQ(events.Events, c.Events) << c.Host;
        // OnConnected adds an event but no sender, hence one sender fewer than events. For
        // localhost that is four events and three senders.
        ASSERT_EQ(events.StatusSenders.size(), c.Events.size() - 1) << c.Host;
        // Every status before the last comes from the I/O handler, while the final "Connected."
        // comes from the client itself.
        for (std::size_t i = 0; i + 1 < events.StatusSenders.size(); ++i)
            EXPECT_EQ(events.StatusSenders[i], client.IOHandler()) << c.Host << " " << c.Events[i];
        EXPECT_EQ(events.StatusSenders.back(), &client) << c.Host;
        EXPECT_TRUE(client.IsConnectionOpen());
        EXPECT_TRUE(client.OwnsIOHandler());
        test::CloseFd(listener.Accept());
    }
}

TEST(ClientLifecycle, ASecondOpenRaisesAlreadyConnectedAndTheFirstStaysUsable) {
    TLoopbackListener listener;
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", listener.Port());
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The recorder is attached after the successful open, so anything it holds could only come
    // from the rejected second attempt.
    TOrderRecorder events;
    events.Attach(client);
    TIdIOHandler* handler = client.IOHandler();

    EXPECT_EQ(ErrorText<EIdAlreadyConnected>([&] { client.OpenConnection(); }), "Already connected.");
    EXPECT_TRUE(events.Events.empty());
    EXPECT_EQ(client.IOHandler(), handler);
    EXPECT_EQ(listener.Accept(200), -1);  // no second connection was made

    // Traffic in both directions shows that the rejected open did not disturb the first socket.
    ASSERT_TRUE(test::SendAllTo(peer, "still here\r\n"));
    EXPECT_EQ(client.ReadTextLine(), "still here");
    client.WriteTextLine("yes");
    client.CloseConnection();
    // ReadAll runs until the client's close, so this also shows that the line written just before
    // CloseConnection was delivered and that WriteTextLine appended CR and LF.
    EXPECT_EQ(test::ReadAll(peer), "yes\r\n");
    test::CloseFd(peer);
}

TEST(ClientLifecycle, CloseFreesTheOwnedIOHandlerAndAReopenStartsWithANewOneAndAnEmptyBuffer) {
    TLoopbackListener listener;
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", listener.Port());
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // This is 24 bytes: 11 for the complete line with its end and 13 for the partial one. The loop
    // below waits for all of them, since TCP may deliver them in pieces, so that the close happens
    // with a filled buffer.
    ASSERT_TRUE(test::SendAllTo(peer, "left over\r\nand a partial"));
    while (client.InputBuffer().UnreadCount() < 24) client.FillInputBuffer(true, -1, true);
    TFreeWatcher watcher;
    TIdIOHandler* first = client.IOHandler();
    watcher.Watch(first);

    client.CloseConnection();
    // The owned handler is destroyed during the close itself, and exactly once.
    EXPECT_EQ(watcher.Freed, std::vector<TComponent*>{first});
    EXPECT_EQ(client.IOHandler(), nullptr);
    EXPECT_FALSE(client.OwnsIOHandler());
    EXPECT_EQ(test::ReadAll(peer), "");  // the peer sees the close
    test::CloseFd(peer);

    client.OpenConnection();
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The new handler is not compared with the old pointer, because the allocator may reuse that
    // address.
    EXPECT_NE(client.IOHandler(), nullptr);
    EXPECT_TRUE(client.OwnsIOHandler());
    // None of the 24 bytes from the first connection may leak into the second, or the read of
    // "fresh" below would return "left over" first.
    EXPECT_EQ(client.InputBuffer().UnreadCount(), 0);
    EXPECT_FALSE(client.PeerClosed());
    ASSERT_TRUE(test::SendAllTo(peer, "fresh\r\n"));
    EXPECT_EQ(client.ReadTextLine(), "fresh");
    test::CloseFd(peer);
}

TEST(ClientLifecycle, AReopenAfterThePeerClosedReusesTheKeptIOHandler) {
    TLoopbackListener listener;
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", listener.Port());
    client.OpenConnection();
    test::CloseFd(listener.Accept());
    // The close is noticed only when the client reads. Unlike CloseConnection, a close by the peer
    // leaves the owned handler in place.
    EXPECT_THROW(client.ReadTextLine(), EIdConnClosedGracefully);
    TIdIOHandler* kept = client.IOHandler();
    ASSERT_NE(kept, nullptr);
    // No CloseConnection is needed in between: the socket is already closed, so this open does not
    // raise the already-connected error.
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(client.IOHandler(), kept);
    EXPECT_TRUE(client.IsConnectionOpen());
    ASSERT_TRUE(test::SendAllTo(peer, "again\r\n"));
    EXPECT_EQ(client.ReadTextLine(), "again");
    test::CloseFd(peer);
}

TEST(ClientLifecycle, AFailedOpenLeavesTheConnectionClosedWithoutDisconnectEventsAndKeepsTheHandler) {
    struct Case {
        std::string Name;
        int Port;
        std::int32_t Timeout;
        std::string Error;
    };
    test::TBlackHole hole;
    // One case fails at once because nothing listens on the port, the other after 300 milliseconds
    // because the connect is never answered. Both must leave the same state behind.
    const Case cases[] = {
        {"refused", test::UnusedPort(), -1, "Socket Error # 10061\r\nConnection refused."},
        {"timed out", hole.Port(), 300, "Connect timed out."},
    };
    for (const auto& c : cases) {
        TIdTCPClient client(nullptr);
        TOrderRecorder events;
        events.Attach(client);
        Target(client, "127.0.0.1", c.Port);
        EXPECT_EQ(AnyErrorText([&] { client.OpenConnection(c.Timeout); }), c.Error) << c.Name;
        // The connection was never established, so no disconnecting, disconnected or
        // OnDisconnected report may follow the connecting one.
        EXPECT_EQ(events.Events, std::vector<std::string>{"status Connecting to 127.0.0.1."}) << c.Name;
        EXPECT_FALSE(client.IsConnectionOpen()) << c.Name;
        TIdIOHandler* kept = client.IOHandler();
        ASSERT_NE(kept, nullptr) << c.Name;
        EXPECT_TRUE(client.OwnsIOHandler()) << c.Name;

        // The next attempt reuses the kept handler.
        TLoopbackListener listener;
        TFreeWatcher watcher;
        // Equal pointers alone could not tell a kept handler from one freed and recreated at the
        // same address. The watcher rules that out.
        watcher.Watch(kept);
        // Only the port changes. The client needs no explicit close after a failed open before it
        // can try again.
        client.SetPort(listener.Port());
        client.OpenConnection();
        EXPECT_EQ(client.IOHandler(), kept) << c.Name;
        EXPECT_TRUE(watcher.Freed.empty()) << c.Name;
        EXPECT_TRUE(client.IsConnectionOpen()) << c.Name;
        test::CloseFd(listener.Accept());
    }
}

TEST(ClientLifecycle, OpeningBindsTheBoundAddressAndPort) {
    TLoopbackListener listener;
    const int bound = test::UnusedPort();
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", listener.Port());
    client.SetBoundIP("127.0.0.1");
    client.SetBoundPort(bound);
    client.OpenConnection();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // A direct accept is used because the test needs the client's address, which the listener's
    // own Accept does not return.
    int fd = ::accept(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(fd, 0);
    // The port in sockaddr_in is in network byte order and must be converted before comparing.
    EXPECT_EQ(ntohs(peer.sin_port), bound);
    test::CloseFd(fd);
}

TEST(ClientLifecycle, AnExternalIOHandlerIsUsedUnchangedAndForgottenWhenDestroyed) {
    TLoopbackListener listener;
    auto external = std::make_unique<TIdIOHandlerSocket>(nullptr);
    std::vector<std::string> handlerStatus;
    // The external handler gets its own OnStatus before it is assigned, so the test can see
    // whether the client replaces it.
    external->OnStatus = [&](TComponent*, TIdStatus, const std::string& AText) { handlerStatus.push_back(AText); };
    TIdTCPClient client(nullptr);
    TOrderRecorder events;
    events.Attach(client);
    Target(client, "127.0.0.1", listener.Port());
    // The client refers to this handler without owning it, so the unique_ptr stays responsible for
    // destroying it.
    client.SetIOHandler(external.get());

    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(client.IOHandler(), external.get());
    EXPECT_FALSE(client.OwnsIOHandler());
    EXPECT_EQ(handlerStatus, std::vector<std::string>{"Connecting to 127.0.0.1."});  // its own handler kept
    // The connecting report went to the external handler's own callback and did not reach the
    // client's. Reports made by the client itself still arrive.
    EXPECT_EQ(events.Events, (std::vector<std::string>{"status Connected.", "connected"}));

    client.CloseConnection();  // keeps a handler it does not own
    EXPECT_EQ(client.IOHandler(), external.get());
    test::CloseFd(peer);

    client.OpenConnection();
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The client still refers to the handler at this point. It must drop the pointer when the
    // handler dies, so that the calls below raise "Not Connected" instead of using freed memory.
    external.reset();  // destroyed while assigned and open
    EXPECT_EQ(client.IOHandler(), nullptr);
    EXPECT_FALSE(client.IsConnectionOpen());
    EXPECT_EQ(ErrorText<EIdNotConnected>([&] { client.ReadTextLine(); }), "Not Connected");
    EXPECT_EQ(ErrorText<EIdNotConnected>([&] { client.WriteText("x"); }), "Not Connected");
    EXPECT_EQ(test::ReadAll(peer), "");  // the handler closed its socket on the way out
    test::CloseFd(peer);
}

TEST(ClientLifecycle, AssigningAnotherIOHandlerFreesTheOwnedOne) {
    TLoopbackListener listener;
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", listener.Port());
    client.OpenConnection();
    test::CloseFd(listener.Accept());
    TFreeWatcher watcher;
    TIdIOHandler* owned = client.IOHandler();
    watcher.Watch(owned);

    TIdIOHandlerSocket other(nullptr);
    // Taking a new handler destroys the one the client made for itself and passes no ownership of
    // the new one.
    client.SetIOHandler(&other);
    EXPECT_EQ(watcher.Freed, std::vector<TComponent*>{owned});
    EXPECT_EQ(client.IOHandler(), &other);
    EXPECT_FALSE(client.OwnsIOHandler());

    // The count of freed components stays at one, since the client must not destroy a handler that
    // belongs to someone else; here it lives on the stack.
    client.SetIOHandler(nullptr);  // an external one is only forgotten
    EXPECT_EQ(client.IOHandler(), nullptr);
    EXPECT_EQ(watcher.Freed.size(), 1u);
}

TEST(ClientLifecycle, AssigningTheOwnedIOHandlerAgainKeepsIt) {
    TLoopbackListener listener;
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", listener.Port());
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    TFreeWatcher watcher;
    TIdIOHandler* owned = client.IOHandler();
    watcher.Watch(owned);

    // Freeing the old handler before storing the new one would destroy the very object being
    // assigned. Assigning the same pointer must therefore change neither the handler, its
    // ownership nor the open socket.
    client.SetIOHandler(owned);
    EXPECT_TRUE(watcher.Freed.empty());
    EXPECT_EQ(client.IOHandler(), owned);
    EXPECT_TRUE(client.OwnsIOHandler());
    ASSERT_TRUE(client.IsConnectionOpen());
    client.WriteTextLine("still open");
    client.CloseConnection();
    // Ownership survived the reassignment, so the close still frees the handler, once.
    EXPECT_EQ(watcher.Freed, std::vector<TComponent*>{owned});
    EXPECT_EQ(test::ReadAll(peer), "still open\r\n");
    test::CloseFd(peer);
}

TEST(ClientLifecycle, TheInterceptSeesTheOpenBeforeConnectedAndEveryDropOfTheSocket) {
    struct Case {
        std::string Name;
        std::function<void(TIdTCPClient&, int& APeer)> Close;
        std::vector<std::string> Events;
    };
    // The order depends on who closes. CloseConnection raises OnDisconnected before the final
    // status, whereas a close found while reading reports the status first. DropSocket informs
    // only the intercept.
    const Case cases[] = {
        {"DropSocket", [](TIdTCPClient& C, int&) { C.DropSocket(); }, {"intercept disconnect"}},
        {"CloseConnection",
         [](TIdTCPClient& C, int&) { C.CloseConnection(); },
         {"status Disconnecting.", "intercept disconnect", "disconnected", "status Disconnected."}},
        {"peer close",
         [](TIdTCPClient& C, int& APeer) {
             test::CloseFd(APeer);
             // The caller closes APeer again afterwards. Without the reset it would close the same
             // number twice, and by then that number could belong to another descriptor.
             APeer = -1;
             EXPECT_THROW(C.ReadTextLine(), EIdConnClosedGracefully);
         },
         {"intercept disconnect", "status Disconnected.", "disconnected"}},
    };
    TLoopbackListener listener;
    for (const auto& c : cases) {
        TOrderRecorder events;  // outlives the client, whose destruction still tells the intercept
        TIdConnectionIntercept intercept(nullptr);
        TIdTCPClient client(nullptr);
        events.Attach(client);
        events.Attach(intercept);
        client.SetIntercept(&intercept);
        Target(client, "127.0.0.1", listener.Port());
        client.OpenConnection();
        int peer = listener.Accept();
        // The intercept is told about the connection before the client reports it as connected, so
        // it is in place when OnConnected handlers start to send or read.
        EXPECT_EQ(events.Events, (std::vector<std::string>{"status Connecting to 127.0.0.1.", "intercept connect",
                                                           "status Connected.", "connected"}))
            << c.Name;
        EXPECT_EQ(intercept.AttachedConnection(), &client);
        // Clearing the list leaves only what the close under test adds.
        events.Events.clear();
        c.Close(client, peer);
        EXPECT_EQ(events.Events, c.Events) << c.Name;
        // The link to the client exists only while the socket is open, although the intercept
        // stays assigned.
        EXPECT_EQ(intercept.AttachedConnection(), nullptr);
        EXPECT_FALSE(client.IsConnectionOpen()) << c.Name;
        test::CloseFd(peer);
    }
}

TEST(ClientLifecycle, AnInterceptDestroyedWhileAssignedIsForgotten) {
    TLoopbackListener listener;
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", listener.Port());
    auto intercept = std::make_unique<TIdConnectionIntercept>(nullptr);
    int sent = 0;
    intercept->OnSend = [&](TIdConnectionIntercept*, TStream&) { ++sent; };
    client.SetIntercept(intercept.get());
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    client.WriteText("a");
    // The client must forget the intercept here. The second write and the read that follow would
    // otherwise call into a destroyed object.
    intercept.reset();
    EXPECT_EQ(client.Intercept(), nullptr);
    client.WriteText("b");
    ASSERT_TRUE(test::SendAllTo(peer, "in\n"));
    EXPECT_EQ(client.ReadTextLine(), "in");
    client.CloseConnection();
    // Only "a" passed through the intercept, yet the peer receives "ab": without an intercept the
    // bytes go out directly.
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(test::ReadAll(peer), "ab");
    test::CloseFd(peer);
}

TEST(ClientLifecycle, AnErrorOfAHandlerDuringTheOpenDropsTheSocketAndPropagates) {
    struct Case {
        std::string Name;
        std::function<void(TIdTCPClient&, TIdConnectionIntercept&)> Arm;
    };
    // The three handlers fail at successive points of the open: when the intercept is connected,
    // at the connected status, and in OnConnected. The outcome has to be the same at each.
    const Case cases[] = {
        {"intercept", [](TIdTCPClient&, TIdConnectionIntercept& I) {
             I.OnConnect = [](TIdConnectionIntercept*) { throw std::runtime_error("refused by handler"); };
         }},
        {"status", [](TIdTCPClient& C, TIdConnectionIntercept&) {
             C.OnStatus = [](TComponent*, TIdStatus AStatus, const std::string&) {
                 // The handler must let other statuses pass. Throwing at the connecting report
                 // would end the open before the stage this case is about.
                 if (AStatus == hsConnected) throw std::runtime_error("refused by handler");
             };
         }},
        {"OnConnected", [](TIdTCPClient& C, TIdConnectionIntercept&) {
             C.OnConnected = [](TComponent*) { throw std::runtime_error("refused by handler"); };
         }},
    };
    TLoopbackListener listener;
    for (const auto& c : cases) {
        TIdConnectionIntercept intercept(nullptr);
        TIdTCPClient client(nullptr);
        client.SetIntercept(&intercept);
        Target(client, "127.0.0.1", listener.Port());
        c.Arm(client, intercept);
        bool disconnected = false;
        client.OnDisconnected = [&](TComponent*) { disconnected = true; };
        EXPECT_EQ(AnyErrorText([&] { client.OpenConnection(); }), "refused by handler") << c.Name;
        EXPECT_FALSE(client.IsConnectionOpen()) << c.Name;
        // An open that did not finish raises no OnDisconnected, even when the socket was already
        // connected.
        EXPECT_FALSE(disconnected) << c.Name;
        // The TCP connection was established before the handler threw, so it can still be
        // accepted. The empty read shows that the client closed it without sending.
        int peer = listener.Accept();
        EXPECT_EQ(test::ReadAll(peer), "") << c.Name;  // closed by the client
        test::CloseFd(peer);
    }
}

TEST(ClientLifecycle, AStatusHandlerAssignedAfterTheDefaultIOHandlerWasMadeMissesItsReportsUntilItIsRemade) {
    TIdTCPClient client(nullptr);
    Target(client, "127.0.0.1", test::UnusedPort());
    // The open fails after the default handler has been made, and no status callback is set at
    // that time. The handler is kept for the next attempt.
    EXPECT_THROW(client.OpenConnection(), EIdSocketError);  // makes and keeps the default handler
    TOrderRecorder events;
    events.Attach(client);

    TLoopbackListener listener;
    client.SetPort(listener.Port());
    client.OpenConnection();
    test::CloseFd(listener.Accept());
    // "Connecting to 127.0.0.1." is missing because the kept handler makes that report and knows
    // nothing of the callback assigned later.
    EXPECT_EQ(events.Events, (std::vector<std::string>{"status Connected.", "connected"}));

    client.CloseConnection();  // frees the handler; the next open makes a new one
    events.Events.clear();
    client.OpenConnection();
    test::CloseFd(listener.Accept());
    EXPECT_EQ(events.Events,
              (std::vector<std::string>{"status Connecting to 127.0.0.1.", "status Connected.", "connected"}));
}

TEST(ClientLifecycle, DestroyingAnOpenConnectionClosesItSilently) {
    TLoopbackListener listener;
    TOrderRecorder events;
    TIdConnectionIntercept intercept(nullptr);
    // The intercept and the recorder are declared before the client and so outlive it, which they
    // must, since the client's destructor still reports to them.
    events.Attach(intercept);
    int peer = -1;
    {
        TIdTCPClient client(nullptr);
        Target(client, "127.0.0.1", listener.Port());
        client.SetIntercept(&intercept);
        client.OpenConnection();
        peer = listener.Accept();
        ASSERT_GE(peer, 0);
        events.Attach(client);
        // The list is cleared after the open, so whatever it holds later was added by the
        // destruction at the end of this block.
        events.Events.clear();
    }
    EXPECT_EQ(events.Events, std::vector<std::string>{"intercept disconnect"});  // no status, no event
    EXPECT_EQ(test::ReadAll(peer), "");
    test::CloseFd(peer);
}

}  // namespace
}  // namespace morva

namespace morva {
namespace {

// A handler that closes the connection while a read or a connect of the same connection
// waits inside the message pump: the waiting call ends with an error, nothing is freed
// under it, and the connection is closed afterwards.
TEST(ClientLifecycle, ClosingFromThePumpEndsAWaitingCallWithoutFreeingItsHandler) {
    test::TRecordingApplication app;
    // With this object present, a waiting call keeps letting the application pump messages, and
    // that gives OnPump its chance to run in the middle of a read or connect.
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(10);
    pump.SetOnlyWhenIdle(false);

    {  // a read without time limit
        // Zero means no time limit, so nothing but the close from the pump can end the read.
        test::TClientAndPeer pair(0);
        TFreeWatcher watcher;
        watcher.Watch(pair.Client.IOHandler());
        bool forgottenInsideTheRead = false;
        app.OnPump = [&] {
            // Acting on the third call makes sure the read is already waiting, and the exact
            // comparison keeps the close from being repeated on later calls.
            if (app.PumpCalls != 3) return;
            pair.Client.CloseConnection();
            // This is taken while ReadTextLine is still on the call stack, so it tells a handler
            // forgotten immediately from one forgotten after the read.
            forgottenInsideTheRead = !watcher.Freed.empty();
        };
        // The test requires only that the read fails, and does not fix which error it raises.
        EXPECT_NE(AnyErrorText([&] { pair.Client.ReadTextLine(); }), "no error");
        // Those that refer to the handler forget it at once; it is destroyed only once the
        // read has left it (the sanitizer runs of this test would see a use after free).
        EXPECT_TRUE(forgottenInsideTheRead);
        EXPECT_EQ(watcher.Freed.size(), 1u);
        EXPECT_EQ(pair.Client.IOHandler(), nullptr);
        EXPECT_FALSE(pair.Client.IsConnectionOpen());
        // The lambda refers to pair and watcher, which end with this block while app lives on, so
        // it has to be removed first.
        app.OnPump = nullptr;
    }
    {  // a connect that is never answered
        test::TBlackHole hole;
        TIdTCPClient client(nullptr);
        Target(client, "127.0.0.1", hole.Port());
        // The counter carries on from the first block, so the third call of this connect is found
        // relative to its present value.
        int calls = app.PumpCalls;
        app.OnPump = [&] {
            if (app.PumpCalls == calls + 3) client.CloseConnection();
        };
        EXPECT_NE(AnyErrorText([&] { client.OpenConnection(-2); }), "no error");
        // A connect that fails by itself keeps the handler; one closed from the pump leaves none,
        // as CloseConnection does elsewhere.
        EXPECT_EQ(client.IOHandler(), nullptr);
        app.OnPump = nullptr;
    }
}

}  // namespace
}  // namespace morva
