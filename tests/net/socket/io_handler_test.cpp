/*
 * Connects a socket handler to loopback peers and checks the errors, status texts, timing and
 * addresses that come out. A connect runs either on the calling thread or on a worker: a
 * TIdAntiFreeze object that merely exists selects the worker, and the caller then waits in slices
 * and pumps the application between them. Many tests therefore run with and without such a pump.
 * TRecordingApplication counts the pump calls and can act inside one, and the slow resolver makes
 * lookups last a chosen time. OpenHandler has to come before ConnectHandler in each connect.
 */
#include "net/socket/io_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/loopback.h"
#include "net/core/connection_peer.h"
#include "fixtures/recording_application.h"
#include "net/observe/anti_freeze.h"
#include "platform/clock.h"
#include "platform/socket_binding.h"

namespace morva {
namespace {

using test::TBlackHole;
using test::TLoopbackListener;
using test::TRecordingApplication;

// This program's socket library answers lookups of "<ms>.slow.test" after <ms>
// milliseconds, as a slow name server would; everything else goes to the C library.
const bool GSlowLookups = (SetSocketLibraryName(MORVA_SLOW_RESOLVER), true);

// Attach stores a pointer to this object in the handler, so the log must not be moved or copied
// away afterwards.
struct StatusLog {
    std::vector<std::string> Texts;
    void Attach(TIdComponent& AComponent) {
        AComponent.OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Texts.push_back(AText); };
    }
};

// Opens and connects with no local address or port asked for. A timeout of -1 leaves the limit to
// the handler or the pump, -2 waits without a limit, 0 connects directly, and a positive number is
// a limit in milliseconds.
void Connect(TIdIOHandlerSocket& AHandler, const std::string& AHost, int APort, int ATimeout = -1) {
    AHandler.OpenHandler();
    AHandler.ConnectHandler(AHost, APort, "", 0, 0, 0, ATimeout);
}

// An address needs no lookup, so its first status is already "Connecting". A name is announced
// first and then again by the address it resolved to.
TEST(IOHandlerSocket, ConnectsAndReportsResolvingOnlyForNames) {
    struct Case {
        std::string Host;
        std::vector<std::string> Expected;
    };
    TLoopbackListener listener;
    const Case cases[] = {
        {"127.0.0.1", {"Connecting to 127.0.0.1."}},
        {"localhost", {"Resolving hostname localhost.", "Connecting to 127.0.0.1."}},
    };
    for (const auto& c : cases) {
        TIdIOHandlerSocket handler(nullptr);
        StatusLog log;
        log.Attach(handler);
        Connect(handler, c.Host, listener.Port());
        EXPECT_EQ(log.Texts, c.Expected);
        EXPECT_TRUE(handler.IsHandlerConnected());
        EXPECT_EQ(handler.SocketHandle()->RemoteIP(), "127.0.0.1");
        EXPECT_EQ(handler.SocketHandle()->RemotePort(), listener.Port());
        // No local port was asked for, so the system chose one; its number can't be known
        // beforehand.
        EXPECT_GT(handler.SocketHandle()->Port(), 0);
        // Takes the connection out of the listener's queue, so that the next round accepts its
        // own.
        test::CloseFd(listener.Accept());
    }
}

TEST(IOHandlerSocket, SendsAndReceivesAndFailsOnceClosed) {
    TLoopbackListener listener;
    TIdIOHandlerSocket handler(nullptr);
    Connect(handler, "127.0.0.1", listener.Port());
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(handler.SendBytes("ping", 4), 4);
    EXPECT_EQ(test::ReadAll(peer, 200), "ping");
    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    // The wait lets the bytes cross the loopback before the read. The read then returns the 4
    // bytes that are there and doesn't wait to fill the buffer of 8.
    ASSERT_TRUE(handler.WaitReadable(5000));
    char buffer[8];
    EXPECT_EQ(handler.ReceiveBytes(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    // After the close, reading and writing report a closed socket, whereas waiting reports a
    // graceful end of the connection. Callers that catch one of these classes depend on the
    // difference.
    handler.CloseHandler();
    EXPECT_FALSE(handler.IsHandlerConnected());
    EXPECT_THROW(handler.ReceiveBytes(buffer, 1), EIdClosedSocket);
    EXPECT_THROW(handler.SendBytes("x", 1), EIdClosedSocket);
    EXPECT_THROW(handler.WaitReadable(0), EIdConnClosedGracefully);
    EXPECT_EQ(handler.SocketHandle()->RemotePort(), listener.Port());  // addresses stay readable
    test::CloseFd(peer);
}

// The addresses outlast CloseHandler and are reset by the next OpenHandler, so a handler used
// again doesn't show its former peer.
TEST(IOHandlerSocket, OpenHandlerClearsTheAddressesOfTheLastConnection) {
    TLoopbackListener listener;
    TIdIOHandlerSocket handler(nullptr);
    Connect(handler, "127.0.0.1", listener.Port());
    handler.CloseHandler();
    handler.OpenHandler();
    EXPECT_EQ(handler.SocketHandle()->RemoteIP(), "");
    EXPECT_EQ(handler.SocketHandle()->Port(), 0);
}

// Without a pump and with a timeout of 0 the connect runs on the calling thread. The error then
// keeps its number in SocketErrorCode as well as in the text.
TEST(IOHandlerSocket, ARefusedDirectConnectRaisesTheSocketError) {
    TIdIOHandlerSocket handler(nullptr);
    try {
        Connect(handler, "127.0.0.1", test::UnusedPort(), 0);
        FAIL() << "connected";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.SocketErrorCode(), 10061);
        EXPECT_STREQ(error.what(), "Socket Error # 10061\r\nConnection refused.");
    }
}

// The same refusal on the worker arrives as EIdConnectException, with the number in the text.
// Compare the direct connect above, which raises EIdSocketError.
TEST(IOHandlerSocket, ARefusedConnectOnTheWorkerRaisesItsText) {
    TRecordingApplication app;
    // The pump isn't handed to the handler; its existence is what the handler reacts to. It is
    // declared after the application it pumps, so it is destroyed first.
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(20);
    TIdIOHandlerSocket handler(nullptr);
    try {
        Connect(handler, "127.0.0.1", test::UnusedPort(), -1);  // pump in use: worker path
        FAIL() << "connected";
    } catch (const EIdConnectException& error) {
        EXPECT_STREQ(error.what(), "Socket Error # 10061\r\nConnection refused.");
    }
}

// The limit of 300 is used up as 5 slices of 50 with a pump call each, 250 in all, and a closing
// sleep of 50 without one.
TEST(IOHandlerSocket, AnUnansweredConnectTimesOutAfterItsSlices) {
    TBlackHole hole;
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(50);
    TIdIOHandlerSocket handler(nullptr);
    std::int64_t start = MonotonicMs();
    try {
        Connect(handler, "127.0.0.1", hole.Port(), 300);
        FAIL() << "connected";
    } catch (const EIdConnectTimeout& error) {
        EXPECT_STREQ(error.what(), "Connect timed out.");
    }
    EXPECT_EQ(app.PumpCalls, 5);  // five slices of 50 with a pump call each, then a last sleep
    // The bound stays 5 ms below the limit to allow for clock rounding.
    EXPECT_GE(MonotonicMs() - start, 295);
    EXPECT_FALSE(handler.IsHandlerConnected());  // the socket was released on time-out
}

// A limit of 100 doesn't fill one slice of 125, so the whole wait is the closing sleep and the
// application isn't pumped.
TEST(IOHandlerSocket, ALimitBelowOneSliceSleepsOnceWithoutPumping) {
    TBlackHole hole;
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);  // IdleTimeOut 250: the slice stays 125
    TIdIOHandlerSocket handler(nullptr);
    EXPECT_THROW(Connect(handler, "127.0.0.1", hole.Port(), 100), EIdConnectTimeout);
    EXPECT_EQ(app.PumpCalls, 0);
}

// A worker that finishes at once ends the slice it is waited for in: the connect is done
// in a few milliseconds rather than after a whole slice of 50, and a slice still pumps
// once before the result is taken (a limit below one slice pumps none, as before).
TEST(IOHandlerSocket, AWorkerThatFinishesAtOnceIsNoticedBeforeTheSliceEnds) {
    struct Case {
        std::string Name;
        std::string Host;
        bool Listening;  // false: nothing listens, the connect is refused
        int Timeout;
        int IdleTimeOut;
        std::string Error;
        int PumpCalls;
    };
    // The expected text of a refusal, with the line break between number and message that the
    // error carries.
    const std::string refused = "Socket Error # 10061\r\nConnection refused.";
    const Case cases[] = {
        {"an address", "127.0.0.1", true, -1, 50, "no error", 1},
        {"a name the worker resolves", "0.slow.test", true, -1, 50, "no error", 1},
        {"a refused connect", "127.0.0.1", false, -1, 50, refused, 1},
        {"a limit below one slice of 125", "127.0.0.1", true, 100, 250, "no error", 0},
    };
    // Makes sure the resolver was set before names under slow.test are used.
    ASSERT_TRUE(GSlowLookups);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Listener, application and pump are new in each round, so the pump count starts at zero.
        TLoopbackListener listener;
        TRecordingApplication app;
        TIdAntiFreeze pump(nullptr);
        pump.SetIdleTimeOut(c.IdleTimeOut);
        TIdIOHandlerSocket handler(nullptr);
        // An unused port makes the refusal immediate, while the listener exists in either case and
        // is simply not the target.
        const int port = c.Listening ? listener.Port() : test::UnusedPort();
        const std::int64_t start = MonotonicMs();
        EXPECT_EQ(test::ErrorText<EIdConnectException>([&] { Connect(handler, c.Host, port, c.Timeout); }), c.Error);
        // Half of the shortest slice used here: a wait that slept through its slice of 50 would
        // fail this even if the connect itself took no time.
        EXPECT_LT(MonotonicMs() - start, 25);
        EXPECT_EQ(app.PumpCalls, c.PumpCalls);
    }
}

// The black hole doesn't answer, so the close made in the 30th pump call is what ends the wait.
// With slices of 10 that comes after about 300 ms.
TEST(IOHandlerSocket, WithoutALimitTheWaitPumpsUntilTheWorkerEnds) {
    TBlackHole hole;
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(10);
    TIdIOHandlerSocket handler(nullptr);
    // The user gives up after a while: the handler is closed under the worker.
    app.OnPump = [&] {
        // Compares for equality so that the close happens once, however many pump calls follow.
        if (app.PumpCalls == 30) handler.CloseHandler();
    };
    // Returns without raising anything. A caller has to ask IsHandlerConnected to learn that there
    // is no connection.
    Connect(handler, "127.0.0.1", hole.Port(), -2);
    // A connect closed under the worker ends silently; the handler is simply not connected.
    EXPECT_GE(app.PumpCalls, 30);
    EXPECT_FALSE(handler.IsHandlerConnected());
    char byte;
    EXPECT_THROW(handler.ReceiveBytes(&byte, 1), EIdClosedSocket);
}

// The posted callback throws inside a pump call, that is, in the middle of the wait for the
// worker. The exception must pass through the connect with its own class and leave the handler
// disconnected.
TEST(IOHandlerSocket, AnErrorOfAHandlerDuringTheConnectEndsItWithoutLeavingTheWorker) {
    TBlackHole hole;
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(10);
    TIdIOHandlerSocket handler(nullptr);
    app.Post([] { throw std::runtime_error("window closed"); });
    EXPECT_THROW(Connect(handler, "127.0.0.1", hole.Port(), -2), std::runtime_error);
    EXPECT_FALSE(handler.IsHandlerConnected());
}

// Keeps an application and a pump with slices of 50 alive for the whole test, so connects here
// resolve their names on the worker. FApp is declared first because the pump must go before the
// application does.
class SlowLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp also keeps GoogleTest from running the test body.
        ASSERT_TRUE(GSlowLookups);
        FPump.SetIdleTimeOut(50);
    }
    void TearDown() override {
        // A lookup left behind by a time-out must end before the library is released.
        SleepMs(FLingeringLookupMs);
    }
    // Zero unless a test gives up on a lookup that is still running; such a test sets it to the
    // time the lookup may still need.
    int FLingeringLookupMs = 0;
    TRecordingApplication FApp;
    TIdAntiFreeze FPump{nullptr};
};

// A lookup of 600 ms spans about 12 slices of 50. Asking for 8 pump calls leaves room for slices
// that run long on a busy machine.
TEST_F(SlowLookup, TheWindowIsServicedWhileAHostNameIsResolved) {
    TLoopbackListener listener;
    TIdIOHandlerSocket handler(nullptr);
    StatusLog log;
    log.Attach(handler);
    Connect(handler, "600.slow.test", listener.Port());
    EXPECT_EQ(log.Texts, (std::vector<std::string>{"Resolving hostname 600.slow.test.", "Connecting to 127.0.0.1."}));
    EXPECT_TRUE(handler.IsHandlerConnected());
    EXPECT_EQ(handler.SocketHandle()->RemoteIP(), "127.0.0.1");
    EXPECT_GE(FApp.PumpCalls, 8);  // 600 ms in slices of 50
    test::CloseFd(listener.Accept());
}

// The first host answers after 1500 ms but the limit is 300, so the connect must time out during
// the lookup. The second fails after 200 ms, and that failure must come through at once instead of
// after the limit of 5000. The bound of 1000 lies below both of the longer times.
TEST_F(SlowLookup, TheConnectLimitCoversTheLookupAndItsFailure) {
    struct Case {
        std::string Host;
        int Timeout;
        std::string Error;
        std::int64_t AtMostMs;
    };
    const Case cases[] = {
        {"1500.slow.test", 300, "Connect timed out.", 1000},
        {"200.fail.slow.test", 5000, "Socket Error # 11001\r\nHost not found.", 1000},
    };
    // After the time-out at 300 the first lookup has about 1200 ms to go; its full length of 1500
    // covers that.
    FLingeringLookupMs = 1500;
    TLoopbackListener listener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host);
        TIdIOHandlerSocket handler(nullptr);
        StatusLog log;
        log.Attach(handler);
        const std::int64_t start = MonotonicMs();
        // EIdException is asked for because the two cases raise different classes derived from it.
        EXPECT_EQ(test::ErrorText<EIdException>([&] { Connect(handler, c.Host, listener.Port(), c.Timeout); }), c.Error);
        EXPECT_LE(MonotonicMs() - start, c.AtMostMs);
        // No "Connecting to" line follows, because neither case got an address.
        EXPECT_EQ(log.Texts, std::vector<std::string>{"Resolving hostname " + c.Host + "."});
    }
}

// The third pump call comes after about 150 ms, far ahead of the answer at 4000. The bound of 3000
// separates a connect that ends with the close from one that waits for the lookup.
TEST_F(SlowLookup, AHandlerThatClosesDuringTheLookupEndsTheConnect) {
    TLoopbackListener listener;
    TIdIOHandlerSocket handler(nullptr);
    FApp.OnPump = [&] {
        if (FApp.PumpCalls == 3) handler.CloseHandler();
    };
    // The connect ends with the close, not with the lookup.
    const std::int64_t start = MonotonicMs();
    Connect(handler, "4000.slow.test", listener.Port());
    EXPECT_LT(MonotonicMs() - start, 3000);
    EXPECT_FALSE(handler.IsHandlerConnected());
    EXPECT_EQ(listener.Accept(300), -1);  // nothing reached the peer
}

// A failed lookup is the socket error it is, with its number and text, whichever thread
// resolved the name: the calling thread (no pump, no limit given) or the connect worker.
struct LookupFailureCase {
    std::string Host;
    int Timeout;
    int Number;
    std::string Text;
};

// The error has to be an EIdSocketError with the right number; any other exception falls into the
// second catch and is reported with its text. Failures are added without leaving the function, so
// the remaining cases still run.
void ExpectLookupFailures(const std::vector<LookupFailureCase>& ACases) {
    TLoopbackListener listener;
    for (const LookupFailureCase& c : ACases) {
        // Includes the timeout because the same host appears with several of them.
        SCOPED_TRACE(c.Host + " with " + std::to_string(c.Timeout));
        TIdIOHandlerSocket handler(nullptr);
        try {
            Connect(handler, c.Host, listener.Port(), c.Timeout);
            ADD_FAILURE() << "connected";
        } catch (const EIdSocketError& error) {
            EXPECT_EQ(error.SocketErrorCode(), c.Number);
            EXPECT_EQ(std::string(error.what()), c.Text);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "raised another class: " << error.what();
        }
    }
}

const std::string HostNotFound = "Socket Error # 11001\r\nHost not found.";

// The fixture's pump sends these cases through the worker, whatever their timeout. The number must
// survive the change of thread, unlike in a refused connect on the worker, where just the text
// arrives.
TEST_F(SlowLookup, AFailedLookupOnTheWorkerRaisesItsSocketErrorOnTheCallingThread) {
    ExpectLookupFailures({
        {"no-such-host.invalid", -1, 11001, HostNotFound},  // the pump's default limit
        {"no-such-host.invalid", -2, 11001, HostNotFound},
        {"100.fail.slow.test", 5000, 11001, HostNotFound},
        {"100.again.slow.test", -1, 11002, "Socket Error # 11002\r\n"},  // a number without a text
    });
}

// Stands outside the fixture so that no pump exists. The timeout then decides the thread: -1 and 0
// resolve here, while 5000 needs a worker to be able to give up.
TEST(IOHandlerSocket, AFailedLookupRaisesTheSameErrorWithoutAWorkerOrThroughOne) {
    ExpectLookupFailures({
        {"no-such-host.invalid", -1, 11001, HostNotFound},  // resolved on this thread
        {"no-such-host.invalid", 0, 11001, HostNotFound},
        {"no-such-host.invalid", 5000, 11001, HostNotFound},  // a limit: the worker, unpumped
        {"100.again.slow.test", -2, 11002, "Socket Error # 11002\r\n"},
    });
}

// A host's addresses are tried in the system's order, each announced; a refused one moves
// on to the next. The setting of the families narrows the list, and a host without an
// address of the family asked for fails before any connect, saying so. The same on the
// connect worker (the window's pump in use) and on the calling thread.
TEST(IOHandlerSocket, EachAddressOfTheHostIsTriedInTurn) {
    // ListenOnIPv6 chooses the one loopback address that answers; a connect to the other is
    // refused. Statuses is the complete list of announcements, so an extra or missing attempt
    // fails the case.
    struct Case {
        std::string Name;
        std::string Host;  // "0.both.slow.test" resolves to ::1, then 127.0.0.1
        TIdIPVersion Version;
        bool ListenOnIPv6;
        std::vector<std::string> Statuses;
        std::string Connected;  // the remote address, or empty
        std::string Error;
    };
    const std::string resolving = "Resolving hostname 0.both.slow.test.";
    const std::string refused = "Socket Error # 10061\r\nConnection refused.";
    const Case cases[] = {
        {"the first refuses, the second answers", "0.both.slow.test", ipAny, false,
         {resolving, "Connecting to ::1.", "Connecting to 127.0.0.1."}, "127.0.0.1", ""},
        {"the first answers", "0.both.slow.test", ipAny, true, {resolving, "Connecting to ::1."}, "::1", ""},
        {"IPv4 only", "0.both.slow.test", ipV4, false, {resolving, "Connecting to 127.0.0.1."}, "127.0.0.1", ""},
        {"IPv6 only, refused", "0.both.slow.test", ipV6, false, {resolving, "Connecting to ::1."}, "", refused},
        {"IPv4 only, refused", "0.both.slow.test", ipV4, true, {resolving, "Connecting to 127.0.0.1."}, "", refused},
        {"an IPv6 address", "::1", ipAny, true, {"Connecting to ::1."}, "::1", ""},
        {"an IPv6 address in brackets", "[::1]", ipAny, true, {"Connecting to ::1."}, "::1", ""},
        {"localhost over IPv6", "localhost", ipV6, true, {"Resolving hostname localhost.", "Connecting to ::1."},
         "::1", ""},
        {"an IPv4-only name over IPv6", "0.slow.test", ipV6, false, {"Resolving hostname 0.slow.test."}, "",
         "Socket Error # 11004\r\nNo IPv6 address for host 0.slow.test."},
    };
    ASSERT_TRUE(GSlowLookups);
    for (bool pumped : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name + (pumped ? ", on the worker" : ", on the calling thread"));
            TLoopbackListener listener(0, 16, c.ListenOnIPv6);
            TRecordingApplication app;
            // Held by pointer so that it can be absent: the handler takes the worker path because
            // a pump exists, not because of a setting.
            std::unique_ptr<TIdAntiFreeze> pump;
            if (pumped) pump = std::make_unique<TIdAntiFreeze>(nullptr);
            TIdIOHandlerSocket handler(nullptr);
            handler.SetIPVersion(c.Version);
            StatusLog log;
            log.Attach(handler);
            // Stays empty when the connect succeeds, so one comparison covers success and failure.
            std::string error;
            try {
                Connect(handler, c.Host, listener.Port());
            } catch (const EIdException& e) {
                error = e.what();
            }
            EXPECT_EQ(error, c.Error);
            EXPECT_EQ(log.Texts, c.Statuses);
            // The remaining checks need a connection, which the failing cases don't have.
            if (c.Connected.empty()) continue;
            EXPECT_EQ(handler.SocketHandle()->RemoteIP(), c.Connected);
            EXPECT_EQ(handler.SocketHandle()->IP(), c.Connected);  // loopback to loopback
            // The family must follow the address that was finally connected, not the one tried
            // first.
            EXPECT_EQ(handler.SocketHandle()->Family(), c.Connected == "::1" ? Id_PF_INET6 : Id_PF_INET4);
            const int peer = listener.Accept(1000);
            EXPECT_GE(peer, 0);
            EXPECT_EQ(handler.SendBytes("hi", 2), 2);
            EXPECT_EQ(test::ReadAll(peer, 200), "hi");
            test::CloseFd(peer);
        }
    }
}

// An address whose socket cannot be bound as asked (an IPv4 local address for an IPv6
// peer) is passed over without a connect.
TEST(IOHandlerSocket, AnAddressTheBindingDoesNotFitIsPassedOver) {
    // The name resolves to ::1 first, but a socket for it can't be bound to 127.0.0.1. The status
    // list shows that it was skipped before being announced, and the connect went on with the IPv4
    // address.
    ASSERT_TRUE(GSlowLookups);
    for (bool pumped : {true, false}) {
        SCOPED_TRACE(pumped ? "on the worker" : "on the calling thread");
        TLoopbackListener listener;
        TRecordingApplication app;
        std::unique_ptr<TIdAntiFreeze> pump;
        if (pumped) pump = std::make_unique<TIdAntiFreeze>(nullptr);
        TIdIOHandlerSocket handler(nullptr);
        StatusLog log;
        log.Attach(handler);
        // Calls the handler directly, because the Connect helper passes no local address.
        handler.OpenHandler();
        handler.ConnectHandler("0.both.slow.test", listener.Port(), "127.0.0.1", 0, 0, 0, -1);
        EXPECT_EQ(log.Texts,
                  (std::vector<std::string>{"Resolving hostname 0.both.slow.test.", "Connecting to 127.0.0.1."}));
        EXPECT_EQ(handler.SocketHandle()->RemoteIP(), "127.0.0.1");
        test::CloseFd(listener.Accept(1000));
    }
}

// A wait subtracts its slice from the time left. A slice of 0 would leave that unchanged and one
// of -5 would make it grow, so the setter raises both to 1. Connecting and reading both wait this
// way and are checked in turn.
TEST(IOHandlerSocket, ANonPositiveIdleTimeOutStillCountsWaitsDown) {
    for (int idle : {0, -5}) {
        SCOPED_TRACE(idle);
        TRecordingApplication app;
        TIdAntiFreeze pump(nullptr);
        pump.SetIdleTimeOut(idle);
        EXPECT_EQ(pump.IdleTimeOut(), 1);

        TBlackHole hole;
        TIdIOHandlerSocket connecting(nullptr);
        const std::int64_t start = MonotonicMs();
        EXPECT_THROW(Connect(connecting, "127.0.0.1", hole.Port(), 300), EIdConnectTimeout);
        // At 1 ms a slice the limit takes hundreds of short sleeps, each of which may overrun, so
        // the bound is ten times the limit.
        EXPECT_LT(MonotonicMs() - start, 3000);

        TLoopbackListener listener;
        TIdIOHandlerSocket reading(nullptr);
        Connect(reading, "127.0.0.1", listener.Port());
        const int peer = listener.Accept();
        const std::int64_t waitStart = MonotonicMs();
        EXPECT_FALSE(reading.WaitReadable(300));  // counted down in a loop, not a recursion
        EXPECT_LT(MonotonicMs() - waitStart, 3000);
        test::CloseFd(peer);
    }
}

// Checks the option on the operating system's own socket rather than the handler's setting.
TEST(IOHandlerSocket, NagleOffSetsNoDelayBeforeTheConnect) {
    TLoopbackListener listener;
    for (bool nagle : {true, false}) {
        TIdIOHandlerSocket handler(nullptr);
        handler.SetUseNagle(nagle);
        Connect(handler, "127.0.0.1", listener.Port());
        int value = -1, length = sizeof value;
        ASSERT_EQ(SharedStack()->SockGetOption(handler.SocketHandle()->OsSocket(), Id_IPPROTO_TCP, Id_TCP_NODELAY,
                                               &value, length),
                  0);
        // The system may report any nonzero number for an option that is on, so the value is
        // reduced to a yes or no.
        EXPECT_EQ(value != 0, !nagle);
        test::CloseFd(listener.Accept());
    }
}

// The local port is already taken by a listener. The target is a name on purpose: if the binding
// came after the lookup, a "Resolving" line would be in the list.
TEST(IOHandlerSocket, ABindFailureComesBeforeAnyStatus) {
    TLoopbackListener held, target;
    TIdIOHandlerSocket handler(nullptr);
    StatusLog log;
    log.Attach(handler);
    handler.OpenHandler();
    EXPECT_THROW(handler.ConnectHandler("localhost", target.Port(), "127.0.0.1", held.Port(), 0, 0, -1),
                 EIdCouldNotBindSocket);
    EXPECT_TRUE(log.Texts.empty());
}

// The handler begins with settings of its own. Settings without an owner are copied into them, so
// the caller's object may go away; settings owned by another component are referenced and stay
// shared with it.
TEST(IOHandlerSocket, SocksSettingsAreOwnedOrReferenced) {
    TIdIOHandlerSocket handler(nullptr);
    TIdSocksInfo* own = handler.SocksInfo();
    EXPECT_EQ(own->Owner(), &handler);
    EXPECT_EQ(own->NegotiationHandler(), &handler);

    TIdSocksInfo loose(nullptr);
    loose.SetHost("proxy.example.invalid");
    loose.SetVersion(svSocks4);
    handler.SetSocksInfo(&loose);  // no owner: copied into the handler's own object
    // The same object as before, now with the values of the loose one.
    EXPECT_EQ(handler.SocksInfo(), own);
    EXPECT_EQ(own->Host(), "proxy.example.invalid");
    EXPECT_EQ(own->Version(), svSocks4);

    {
        // The form owns the placed settings and destroys them at the closing brace, while the
        // handler still refers to them.
        TComponent form(nullptr);
        auto* placed = TComponent::Create<TIdSocksInfo>(&form);
        handler.SetSocksInfo(placed);  // owned elsewhere: referenced
        EXPECT_EQ(handler.SocksInfo(), placed);
        EXPECT_EQ(placed->NegotiationHandler(), &handler);
    }
    // The placed object was destroyed with its form; the handler made a fresh one.
    EXPECT_EQ(handler.SocksInfo()->Owner(), &handler);
    // The replacement starts from the defaults; the svSocks4 copied in earlier doesn't come back.
    EXPECT_EQ(handler.SocksInfo()->Version(), svNoSocks);
}

// The opposite order of destruction: the settings live on and must drop their pointer to the
// handler.
TEST(IOHandlerSocket, SocksSettingsThatOutliveTheirHandlerForgetIt) {
    TComponent form(nullptr);
    auto* placed = TComponent::Create<TIdSocksInfo>(&form);
    // A real protocol version is set, so the missing handler is the reason why the negotiation at
    // the end does nothing.
    placed->SetVersion(svSocks5);
    {
        TIdIOHandlerSocket handler(nullptr);
        handler.SetSocksInfo(placed);
        EXPECT_EQ(placed->NegotiationHandler(), &handler);
    }
    EXPECT_EQ(placed->NegotiationHandler(), nullptr);
    placed->NegotiateSocks("ftp.example.test", 21);  // no handler to negotiate through: nothing happens
}

}  // namespace
}  // namespace morva
