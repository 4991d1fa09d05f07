#include "net/socket/socket_handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/errors.h"
#include "fixtures/loopback.h"
#include "fixtures/recording_application.h"
#include "net/core/component.h"
#include "net/observe/anti_freeze.h"

namespace morva {
namespace {

using test::TLoopbackListener;
using test::TRecordingApplication;

// A stack that records the time-out of every select, to see how waits are sliced.
std::vector<int> GSelectTimeouts;

// Notes each time-out and then runs the real select, so waits last as long as they would without
// the recording.
class TRecordingStack : public TIdStackPosix {
public:
    int SockSelect(TIdSocketList* ARead, TIdSocketList* AWrite, TIdSocketList* AError, int ATimeout) override {
        GSelectTimeouts.push_back(ATimeout);
        return TIdStackPosix::SockSelect(ARead, AWrite, AError, ATimeout);
    }
};

// Holds the shared stack (made of the recording class) for the test's lifetime.
class SocketHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        FSaved = StackClass;
        // Must be set before the component below is created: the shared stack is made by whatever
        // factory StackClass holds at that moment.
        StackClass = [] { return std::unique_ptr<TIdStack>(std::make_unique<TRecordingStack>()); };
        FStackUser = std::make_unique<TIdComponent>(nullptr);
        GSelectTimeouts.clear();
    }
    void TearDown() override {
        // The component goes first, so the recording stack is given up before the old factory is
        // put back for later tests.
        FStackUser.reset();
        StackClass = FSaved;
    }

    std::unique_ptr<TIdSocketHandle> NewBoundHandle(int APort = 0) {
        auto handle = std::make_unique<TIdSocketHandle>();
        handle->OpenSocket(Id_SOCK_STREAM, 0);
        handle->SetIP("127.0.0.1");
        handle->SetPort(APort);
        handle->BindLocal();
        return handle;
    }

private:
    TIdStackFactory FSaved = nullptr;
    std::unique_ptr<TIdComponent> FStackUser;
};

TEST_F(SocketHandleTest, ABindWithoutPortTakesTheSystemsChoice) {
    TIdSocketHandle handle;
    handle.OpenSocket(Id_SOCK_STREAM, 0);
    handle.BindLocal();
    EXPECT_EQ(handle.IP(), "0.0.0.0");
    // Port() was 0 before the bind, so a positive value shows that the chosen port was read back
    // into the handle.
    EXPECT_GT(handle.Port(), 0);
}

TEST_F(SocketHandleTest, BindingAHeldPortFails) {
    TLoopbackListener held;
    TIdSocketHandle handle;
    handle.OpenSocket(Id_SOCK_STREAM, 0);
    handle.SetIP("127.0.0.1");
    handle.SetPort(held.Port());
    handle.SetClientPortMin(1);  // a non-zero port ignores the range
    handle.SetClientPortMax(2);
    try {
        handle.BindLocal();
        FAIL() << "bind succeeded";
    } catch (const EIdCouldNotBindSocket& error) {
        EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_TRUE(handle.HasSocket());  // the socket stays until its owner releases it
}

TEST_F(SocketHandleTest, APortRangeIsTriedFromTheTop) {
    // Find three consecutive free ports, then hold the top two.
    int low = 0;
    std::unique_ptr<TLoopbackListener> top, middle;
    for (int attempt = 0; attempt < 20 && !top; ++attempt) {
        low = test::UnusedPort();
        try {
            top = std::make_unique<TLoopbackListener>(low + 2);
            middle = std::make_unique<TLoopbackListener>(low + 1);
        } catch (const std::exception&) {
            // If the middle port is taken, the top one is already held; dropping it lets the loop
            // try another triple. A failure on the top port leaves both pointers null.
            top.reset();
        }
    }
    ASSERT_TRUE(top && middle);
    TIdSocketHandle handle;
    handle.OpenSocket(Id_SOCK_STREAM, 0);
    handle.SetIP("127.0.0.1");
    // With low = 30000 the range is 30000 to 30002. The handle tries 30002 and 30001, finds both
    // held, and ends on 30000.
    handle.SetClientPortMin(low);
    handle.SetClientPortMax(low + 2);
    handle.BindLocal();
    EXPECT_EQ(handle.Port(), low);
}

TEST_F(SocketHandleTest, AFullRangeAndAnInvertedRangeFail) {
    TLoopbackListener held;
    TIdSocketHandle handle;
    handle.OpenSocket(Id_SOCK_STREAM, 0);
    handle.SetIP("127.0.0.1");
    // A range of a single held port: it is used up after one attempt, which gives the range error
    // and not the plain bind error of the test above.
    handle.SetClientPortMin(held.Port());
    handle.SetClientPortMax(held.Port());
    try {
        handle.BindLocal();
        FAIL() << "bind succeeded";
    } catch (const EIdCanNotBindPortInRange& error) {
        EXPECT_EQ(error.Message(), Format("Can not bind in port range (%d - %d)", held.Port(), held.Port()));
    }
    // The failed attempt leaves its port number in the handle, so the port must be set back to 0
    // before a range counts again.
    EXPECT_EQ(handle.Port(), held.Port());

    handle.SetPort(0);
    handle.SetClientPortMin(5000);
    handle.SetClientPortMax(4000);
    try {
        handle.BindLocal();
        FAIL() << "bind succeeded";
    } catch (const EIdInvalidPortRange& error) {
        EXPECT_STREQ(error.what(), "Invalid Port Range (5000 - 4000)");
    }
}

TEST_F(SocketHandleTest, ABindErrorOtherThanInUseEndsTheRangeAtOnce) {
    TIdSocketHandle handle;
    handle.OpenSocket(Id_SOCK_STREAM, 0);
    handle.SetIP("192.0.2.1");  // not an address of this host: never bindable, never contacted
    handle.SetClientPortMin(40000);
    handle.SetClientPortMax(40005);
    try {
        handle.BindLocal();
        FAIL() << "bind succeeded";
    } catch (const EIdSocketError& error) {
        // 10049 is "address not available". Only a port in use makes the handle go on to the next
        // one, because another port cannot cure a wrong address.
        EXPECT_EQ(error.SocketErrorCode(), 10049);
    }
    EXPECT_EQ(handle.Port(), 40005);  // the first port tried, no other
}

TEST_F(SocketHandleTest, ListenAcceptAndTheAcceptedAddresses) {
    auto listener = NewBoundHandle();
    listener->StartListening(15);
    int client = test::ConnectTo(listener->Port());
    ASSERT_GE(client, 0);
    // A listening socket turns readable when a connection waits to be accepted, so the accept
    // below does not block.
    ASSERT_TRUE(listener->PollReadable(5000));

    TIdSocketHandle accepted;
    ASSERT_TRUE(accepted.AcceptIncoming(listener->OsSocket()));
    EXPECT_TRUE(accepted.HasSocket());
    EXPECT_EQ(accepted.IP(), "127.0.0.1");
    EXPECT_EQ(accepted.Port(), listener->Port());
    EXPECT_EQ(accepted.RemoteIP(), "127.0.0.1");
    EXPECT_GT(accepted.RemotePort(), 0);
    // The accepted connection has a socket of its own; the listener keeps its socket and can
    // accept again.
    EXPECT_NE(accepted.OsSocket(), listener->OsSocket());

    EXPECT_EQ(accepted.SendData("hi", 2, 0), 2);
    EXPECT_EQ(test::ReadAll(client, 200).substr(0, 2), "hi");
    test::CloseFd(client);
}

TEST_F(SocketHandleTest, AcceptOnAClosedListenerReturnsFalseWithTheHandleCleared) {
    auto listener = NewBoundHandle();
    listener->StartListening(15);
    // The number is copied before the release, so that the accept is tried on a socket that is
    // already closed.
    TIdStackSocketHandle listenSocket = listener->OsSocket();
    listener->ReleaseSocket();
    TIdSocketHandle accepted;
    // Plants an old peer address, so the empty values checked below prove that a failed accept
    // clears it.
    accepted.SetRemoteAddress("10.1.1.1", 99);
    EXPECT_FALSE(accepted.AcceptIncoming(listenSocket));
    EXPECT_FALSE(accepted.HasSocket());
    EXPECT_EQ(accepted.OsSocket(), Id_INVALID_SOCKET);
    EXPECT_EQ(accepted.RemoteIP(), "");
    EXPECT_EQ(accepted.RemotePort(), 0);
}

TEST_F(SocketHandleTest, ReleaseKeepsTheAddressesAndASecondReleaseDoesNothing) {
    auto handle = NewBoundHandle();
    int port = handle->Port();
    TIdStackSocketHandle socket = handle->OsSocket();
    handle->ReleaseSocket();
    handle->ReleaseSocket();
    EXPECT_FALSE(handle->HasSocket());
    // The old number stays readable after a release, so HasSocket() and not OsSocket() tells
    // whether a socket is held.
    EXPECT_EQ(handle->OsSocket(), socket);
    EXPECT_EQ(handle->Port(), port);
    EXPECT_EQ(handle->IP(), "127.0.0.1");
}

TEST_F(SocketHandleTest, OpeningAgainClosesTheSocketStillHeld) {
    auto handle = NewBoundHandle();
    handle->StartListening(1);
    int port = handle->Port();
    handle->OpenSocket(Id_SOCK_STREAM, 0);
    EXPECT_LT(test::ConnectTo(port), 0);  // the old listener is gone
}

TEST_F(SocketHandleTest, AssignCopiesTheAddressesOnly) {
    auto source = NewBoundHandle();
    source->SetRemoteAddress("127.0.0.9", 2121);
    source->SetClientPortMin(7);
    TIdSocketHandle copy;
    copy.Assign(*source);
    EXPECT_EQ(copy.IP(), "127.0.0.1");
    EXPECT_EQ(copy.Port(), source->Port());
    EXPECT_EQ(copy.RemoteIP(), "127.0.0.9");
    EXPECT_EQ(copy.RemotePort(), 2121);
    EXPECT_FALSE(copy.HasSocket());
    // The range minimum of 7 and the socket stay with the source; two handles owning one socket
    // would both close it.
    EXPECT_EQ(copy.ClientPortMin(), 0);
}

TEST_F(SocketHandleTest, PollingWithoutASocketIsAGracefulClose) {
    TIdSocketHandle handle;
    EXPECT_THROW(handle.PollReadable(0), EIdConnClosedGracefully);
}

TEST_F(SocketHandleTest, WithThePumpAWaitRunsInSlicesRemainderFirst) {
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(50);
    auto handle = NewBoundHandle();
    handle->StartListening(1);  // nothing connects: never readable
    GSelectTimeouts.clear();
    EXPECT_FALSE(handle->PollReadable(120));
    // 120 ms in slices of 50 leaves a remainder of 20, which is waited first, then two full
    // slices. The application is pumped once for each slice.
    EXPECT_EQ(GSelectTimeouts, (std::vector<int>{20, 50, 50}));
    EXPECT_EQ(app.PumpCalls, 3);
}

TEST_F(SocketHandleTest, WithoutThePumpAWaitIsOneSelect) {
    auto handle = NewBoundHandle();
    handle->StartListening(1);
    GSelectTimeouts.clear();
    EXPECT_FALSE(handle->PollReadable(120));
    EXPECT_FALSE(handle->PollReadable(0));
    // A limit of 0 still makes one select, which returns at once.
    EXPECT_EQ(GSelectTimeouts, (std::vector<int>{120, 0}));
}

TEST_F(SocketHandleTest, AnUnlimitedPumpedWaitEndsWhenAHandlerReleasesTheSocket) {
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(20);
    auto handle = NewBoundHandle();
    handle->StartListening(1);
    app.OnPump = [&] {
        if (app.PumpCalls == 3) handle->ReleaseSocket();
    };
    // -2 means no limit. The handler drops the socket on the third pump, and the wait has to
    // notice this between slices, or it would go on with a socket that is gone.
    EXPECT_THROW(handle->PollReadable(-2), EIdConnClosedGracefully);
    EXPECT_EQ(app.PumpCalls, 3);
}

TEST_F(SocketHandleTest, AnUnlimitedPumpedWaitReturnsWhenDataArrives) {
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(20);
    auto handle = NewBoundHandle();
    handle->StartListening(1);
    int client = -1;
    app.OnPump = [&] {
        // Connects on the second pump only, so a single client is made even if more slices follow.
        if (app.PumpCalls == 2) client = test::ConnectTo(handle->Port());
    };
    EXPECT_TRUE(handle->PollReadable(-2));
    // A lower bound, because the new connection may be seen only in a later slice.
    EXPECT_GE(app.PumpCalls, 2);
    test::CloseFd(client);
}

}  // namespace
}  // namespace morva
