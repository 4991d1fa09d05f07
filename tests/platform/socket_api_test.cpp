// The POSIX socket layer with the classic semantics, on real sockets on 127.0.0.1.
#include "platform/socket_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include "platform/socket_binding.h"

namespace morva {
namespace {

using namespace std::chrono_literals;

// Takes the port in host byte order and converts it, so callers pass plain numbers. Port 0 in a
// bind asks the system to choose a free port; the real one must then be read back with
// SocketLocalName.
sockaddr_in Loopback(std::uint16_t APort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(APort);
    return address;
}

const sockaddr* AsAddress(const sockaddr_in& AAddress) { return reinterpret_cast<const sockaddr*>(&AAddress); }

// Counts the entries Linux lists for this process. The iterator's own open directory is counted
// too, so a single result is one too high; only the difference between two calls means anything.
int OpenDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Fixture that has the socket library loaded before each test and closes the sockets recorded in
// FOpen afterwards. A test that gets a socket directly from SocketOpen or SocketAccept must close
// it itself or add it to FOpen.
class SocketApiTest : public ::testing::Test {
protected:
    // Runs before every test, although the library stays loaded between them: loading when loaded
    // returns 0 without a second start-up. If the assertion fails, the test body is not run.
    void SetUp() override {
        TSocketStartupData data;
        ASSERT_EQ(LoadAndStartup(SocketLayerVersion, data), 0);
    }

    // Results are ignored because a test may have closed some of these sockets already. That
    // second close fails with the not-a-socket number and can't hit a newer socket, since closed
    // values are not handed out again.
    void TearDown() override {
        for (TSocket socket : FOpen) SocketClose(socket);
    }

    // Uses EXPECT rather than ASSERT because an ASSERT can't return from a function with a result.
    // After a failure the test therefore goes on with InvalidSocket.
    TSocket Open() {
        const TSocket socket = SocketOpen(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(socket, InvalidSocket) << SocketLastError();
        FOpen.push_back(socket);
        return socket;
    }

    // A listening socket on 127.0.0.1 at a port the system chooses.
    TSocket Listen(int ABacklog, std::uint16_t& APort) {
        const TSocket socket = Open();
        const sockaddr_in any = Loopback(0);
        EXPECT_EQ(SocketBind(socket, AsAddress(any), sizeof any), 0) << SocketLastError();
        EXPECT_EQ(SocketListen(socket, ABacklog), 0) << SocketLastError();
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // The bind was to port 0, so only now is the chosen port known. It arrives in network byte
        // order and is handed to the caller in host order, ready for Loopback.
        EXPECT_EQ(SocketLocalName(socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        APort = ntohs(bound.sin_port);
        return socket;
    }

    // A connected pair: the client's socket and the accepted one.
    void Connect(TSocket& AClient, TSocket& AServer) {
        std::uint16_t port = 0;
        const TSocket listener = Listen(1, port);
        AClient = Open();
        const sockaddr_in target = Loopback(port);
        // Connecting before accepting works on one thread because the system completes the
        // connection in the listener's queue. The ASSERTs leave only this helper, not the calling
        // test, which then continues with the values it has.
        ASSERT_EQ(SocketConnect(AClient, AsAddress(target), sizeof target), 0) << SocketLastError();
        AServer = SocketAccept(listener, nullptr, nullptr);
        ASSERT_NE(AServer, InvalidSocket) << SocketLastError();
        FOpen.push_back(AServer);
    }

    // Sockets that TearDown closes, in the order they were opened. A plain vector without a lock:
    // a test that calls Open on another thread must join that thread before it touches the list
    // again.
    std::vector<TSocket> FOpen;
};

// ---------------------------------------------------------------------------------------
// Error numbers
// ---------------------------------------------------------------------------------------

TEST(SocketErrorNumbers, ErrnoValuesTranslateToTheClassicNumbers) {
    // Several errno values may share a number: ESHUTDOWN and EPIPE both give 10058. EAGAIN and
    // EWOULDBLOCK are the same value on Linux but are listed separately, so the table holds where
    // they differ.
    const struct {
        int Errno;
        int Number;
    } cases[] = {
        {EINTR, 10004},         {EBADF, 10009},        {EACCES, 10013},          {EFAULT, 10014},
        {EINVAL, 10022},        {EMFILE, 10024},       {EAGAIN, 10035},          {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10036},   {EALREADY, 10037},     {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},
        {EMSGSIZE, 10040},      {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043},
        {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
        {EADDRINUSE, 10048},    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},       {ENETUNREACH, 10051},
        {ENETRESET, 10052},     {ECONNABORTED, 10053}, {ECONNRESET, 10054},      {ENOBUFS, 10055},
        {EISCONN, 10056},       {ENOTCONN, 10057},     {ESHUTDOWN, 10058},       {EPIPE, 10058},
        {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},    {ELOOP, 10062},
        {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrnoToSocketError(c.Errno), c.Number) << "errno " << c.Errno;
}

// The second argument is an errno that counts only for EAI_SYSTEM, where the resolver leaves the
// reason in errno. The table rows pass 0 for it, while EAI_SYSTEM with ECONNREFUSED must give
// 10061, the same number as the direct translation.
TEST(SocketErrorNumbers, ResolverFailuresTranslateToTheLookupNumbers) {
    const struct {
        int Resolver;
        int Number;
    } cases[] = {
        {EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003}, {EAI_NODATA, 11004}, {EAI_ADDRFAMILY, 11004},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolverToSocketError(c.Resolver, 0), c.Number) << c.Resolver;
    EXPECT_EQ(ResolverToSocketError(EAI_SYSTEM, ECONNREFUSED), 10061);
}

// ---------------------------------------------------------------------------------------
// Socket values
// ---------------------------------------------------------------------------------------

TEST_F(SocketApiTest, ClosedValueFailsWithNotASocketEvenAfterNewSocketsWereOpened) {
    // Opened without the fixture's Open so that the value stays out of FOpen; the test closes it
    // at once and then uses it only as a stale value.
    const TSocket closed = SocketOpen(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(closed, InvalidSocket);
    ASSERT_EQ(SocketClose(closed), 0);
    // New sockets (and new descriptors, which the system may give the old number) never
    // take the closed value.
    for (int i = 0; i < 5; ++i) EXPECT_NE(Open(), closed);
    TSocket client = InvalidSocket, server = InvalidSocket;
    Connect(client, server);

    // The calls below get otherwise valid arguments, so the closed socket is the one thing they
    // can fail on. Nothing is meant to reach port 1.
    const sockaddr_in target = Loopback(1);
    sockaddr_in name{};
    socklen_t length = sizeof name;
    char buffer[4] = {};
    int option = 1;
    TSocketSet set;
    SocketSetAdd(set, closed);
    const std::vector<std::pair<const char*, std::function<std::intptr_t()>>> calls = {
        {"bind", [&] { return SocketBind(closed, AsAddress(target), sizeof target); }},
        {"connect", [&] { return SocketConnect(closed, AsAddress(target), sizeof target); }},
        {"listen", [&] { return SocketListen(closed, 1); }},
        {"accept", [&] { return SocketAccept(closed, nullptr, nullptr); }},
        {"recv", [&] { return SocketReceive(closed, buffer, sizeof buffer, 0); }},
        {"send", [&] { return SocketSend(closed, buffer, sizeof buffer, 0); }},
        {"shutdown", [&] { return SocketShutdown(closed, Id_SD_SEND); }},
        {"close", [&] { return SocketClose(closed); }},
        {"getsockname", [&] { return SocketLocalName(closed, reinterpret_cast<sockaddr*>(&name), &length); }},
        {"getpeername", [&] { return SocketPeerName(closed, reinterpret_cast<sockaddr*>(&name), &length); }},
        {"setsockopt", [&] { return SocketSetOption(closed, SOL_SOCKET, SO_KEEPALIVE, &option, sizeof option); }},
        {"select", [&] { return SocketSelect(&set, nullptr, nullptr, nullptr); }},
        {"unknown value", [&] { return SocketClose(closed + 1000000); }},
    };
    for (const auto& [name, call] : calls) {
        // Cleared before each call so that the number left by the previous failure can't satisfy
        // the check for this one.
        SetSocketLastError(0);
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(SocketLastError(), Id_WSAENOTSOCK) << name;
    }
    // The open sockets are untouched.
    EXPECT_EQ(SocketSend(client, "x", 1, 0), 1);
    // The buffer has room for 4 bytes but one was sent, so the receive returns 1: it hands over
    // what has arrived and does not wait to fill the buffer.
    EXPECT_EQ(SocketReceive(server, buffer, sizeof buffer, 0), 1);
}

// The main thread sets its error first, then the worker clears its own and provokes a different
// one. With a single shared variable, the main thread would find the worker's bad-address number
// at the end instead of not-a-socket.
TEST_F(SocketApiTest, LastErrorBelongsToTheCallingThread) {
    ASSERT_EQ(SocketClose(-5), -1);
    ASSERT_EQ(SocketLastError(), Id_WSAENOTSOCK);
    int workerError = 0;
    std::thread worker([&] {
        SetSocketLastError(0);
        char buffer[1];
        SocketReceive(Open(), buffer, -1, 0);  // a negative length: bad address
        workerError = SocketLastError();
    });
    worker.join();
    EXPECT_EQ(workerError, Id_WSAEFAULT);
    EXPECT_EQ(SocketLastError(), Id_WSAENOTSOCK);
}

// ---------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------

TEST_F(SocketApiTest, DataTravelsAndTheAcceptReportsThePeer) {
    // Written out instead of using Connect, because that helper passes no address to the accept
    // and this test checks the one reported.
    std::uint16_t port = 0;
    const TSocket listener = Listen(1, port);
    const TSocket client = Open();
    const sockaddr_in target = Loopback(port);
    ASSERT_EQ(SocketConnect(client, AsAddress(target), sizeof target), 0);
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const TSocket server = SocketAccept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_NE(server, InvalidSocket);
    FOpen.push_back(server);

    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    ASSERT_EQ(SocketLocalName(client, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // Both ports are in network byte order, so they are compared without conversion. The client
    // never bound a port; the system gave it one during the connect, and the accept must report
    // that same port.
    EXPECT_EQ(peer.sin_port, local.sin_port);

    EXPECT_EQ(SocketSend(client, "hello", 5, 0), 5);
    // Zeroed because the five bytes are sent without a terminator; the zeros after them let the
    // buffer be compared as a string.
    char buffer[16] = {};
    EXPECT_EQ(SocketReceive(server, buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "hello");
    // The peer closes: the receive reports the end with 0.
    ASSERT_EQ(SocketClose(client), 0);
    EXPECT_EQ(SocketReceive(server, buffer, sizeof buffer, 0), 0);
}

// The placeholder socket keeps the port occupied while the client connects. Using a port that
// merely looked free could fail if another process began listening on it in between.
TEST_F(SocketApiTest, ConnectToAPortWithoutListenerIsRefused) {
    const TSocket placeholder = Open();
    const sockaddr_in any = Loopback(0);
    ASSERT_EQ(SocketBind(placeholder, AsAddress(any), sizeof any), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(SocketLocalName(placeholder, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // Bound but not listening: nobody accepts on this port.
    const TSocket client = Open();
    EXPECT_EQ(SocketConnect(client, AsAddress(bound), sizeof bound), -1);
    EXPECT_EQ(SocketLastError(), Id_WSAECONNREFUSED);
}

// The first listener must still be open when the second bind runs. Its returned value can be
// dropped because FOpen keeps it for TearDown.
TEST_F(SocketApiTest, BindToAPortInUseReportsAddressInUse) {
    std::uint16_t port = 0;
    Listen(1, port);
    const TSocket second = Open();
    const sockaddr_in same = Loopback(port);
    EXPECT_EQ(SocketBind(second, AsAddress(same), sizeof same), -1);
    EXPECT_EQ(SocketLastError(), Id_WSAEADDRINUSE);
}

TEST_F(SocketApiTest, ReceiveOnAnUnconnectedSocketReportsNotConnected) {
    char buffer[4];
    EXPECT_EQ(SocketReceive(Open(), buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(SocketLastError(), Id_WSAENOTCONN);
}

TEST_F(SocketApiTest, SendToAPeerThatHasGoneFailsWithItsNumberAndNoSignal) {
    // The default action of SIGPIPE ends the process: the test only survives if the
    // layer never raises it.
    struct sigaction previous {};
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fatal, &previous);

    TSocket client = InvalidSocket, server = InvalidSocket;
    Connect(client, server);
    ASSERT_EQ(SocketClose(server), 0);
    // Gives the close time to reach the client's side, so that the sends below meet a connection
    // whose other end is gone.
    std::this_thread::sleep_for(50ms);

    const std::vector<char> block(4096, 'x');
    int result = 0;
    // The first send can still succeed, since the system accepts the bytes before the peer answers
    // with a reset. The loop goes on until a later send reports it, with 1000 blocks of 4096
    // bytes, about 4 MB, as the upper bound.
    for (int i = 0; i < 1000 && result != -1; ++i) result = SocketSend(client, block.data(), 4096, 0);
    // Read before the old signal action is restored, and that is restored before the assertions,
    // so a failing assertion can't leave the changed action to later tests.
    const int error = SocketLastError();
    sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_EQ(result, -1);
    // Which number appears depends on timing: a reset noticed by the send gives ECONNRESET, 10054,
    // while a send on a connection already known to be broken gives EPIPE, which translates to
    // 10058.
    EXPECT_TRUE(error == Id_WSAECONNRESET || error == Id_WSAESHUTDOWN) << error;
}

TEST_F(SocketApiTest, SendQueuesTheWholeBufferWhileThePeerReadsSlowly) {
    TSocket client = InvalidSocket, server = InvalidSocket;
    Connect(client, server);
    // Far more than the socket buffers hold: the send must wait for room, repeatedly.
    const int total = 8 * 1024 * 1024;
    std::vector<char> data(total);
    // A pattern that repeats every 256 bytes, for example index 37 gives 259, stored as 3. Bytes
    // lost or swapped inside a block therefore show up in the final comparison.
    for (int i = 0; i < total; ++i) data[i] = static_cast<char>(i * 7);
    int sent = 0;
    // The send needs its own thread: it blocks until the peer has read enough, and the reading is
    // done below by this one. The variable sent may be read only after the join.
    std::thread sender([&] { sent = SocketSend(client, data.data(), total, 0); });
    std::vector<char> received;
    std::vector<char> buffer(65536);
    while (static_cast<int>(received.size()) < total) {
        const int count = SocketReceive(server, buffer.data(), static_cast<int>(buffer.size()), 0);
        ASSERT_GT(count, 0) << SocketLastError();
        received.insert(received.end(), buffer.begin(), buffer.begin() + count);
    }
    sender.join();
    EXPECT_EQ(sent, total);
    // Compared through EXPECT_TRUE so that a mismatch does not print two 8 MB vectors.
    EXPECT_TRUE(received == data);
}

// ---------------------------------------------------------------------------------------
// Select
// ---------------------------------------------------------------------------------------

TEST_F(SocketApiTest, SelectReportsReadySocketsAndEmptiesTheSetsOnTimeout) {
    TSocket client = InvalidSocket, server = InvalidSocket;
    Connect(client, server);
    // Seconds and microseconds: 0 and 100000 make a tenth of a second.
    const timeval shortWait{0, 100000};

    TSocketSet read;
    SocketSetAdd(read, server);
    EXPECT_EQ(SocketSelect(&read, nullptr, nullptr, &shortWait), 0);
    EXPECT_EQ(read.Count, 0u);

    ASSERT_EQ(SocketSend(client, "x", 1, 0), 1);
    // Select rewrites the sets in place, leaving only the ready sockets, so a set must be filled
    // again before each call. Here the timeout above has emptied it.
    read = TSocketSet{};
    SocketSetAdd(read, client);
    SocketSetAdd(read, server);
    TSocketSet write;
    SocketSetAdd(write, client);
    // No limit: returns as soon as something is ready.
    EXPECT_EQ(SocketSelect(&read, &write, nullptr, nullptr), 2);
    // The result 2 is the sum over both sets: the server has a byte to read and the client has
    // room to send. The client was in the read set too but has nothing to read, so it is dropped.
    ASSERT_EQ(read.Count, 1u);
    EXPECT_EQ(read.Slots[0], server);
    ASSERT_EQ(write.Count, 1u);
    EXPECT_EQ(write.Slots[0], client);
}

TEST_F(SocketApiTest, SelectReportsAnIncomingConnectionAsReadable) {
    std::uint16_t port = 0;
    const TSocket listener = Listen(1, port);
    const TSocket client = Open();
    const sockaddr_in target = Loopback(port);
    // Succeeds without an accept, because the system queues the finished connection on the
    // listener. That queued connection is what makes the listener readable; the five seconds below
    // are only an upper limit.
    ASSERT_EQ(SocketConnect(client, AsAddress(target), sizeof target), 0);
    TSocketSet read;
    SocketSetAdd(read, listener);
    const timeval wait{5, 0};
    EXPECT_EQ(SocketSelect(&read, nullptr, nullptr, &wait), 1);
    EXPECT_EQ(read.Count, 1u);
}

TEST_F(SocketApiTest, SelectSetsHoldAtMost64Sockets) {
    TSocketSet set;
    for (int i = 0; i < SocketSetSize; ++i) EXPECT_TRUE(SocketSetAdd(set, Open()));
    EXPECT_TRUE(SocketSetAdd(set, set.Slots[0]));  // already in: no second slot
    EXPECT_EQ(set.Count, static_cast<std::uint32_t>(SocketSetSize));
    // The set is full, so the new socket is refused and the set stays as it was. The socket itself
    // is still in FOpen and gets closed.
    EXPECT_FALSE(SocketSetAdd(set, Open()));

    const timeval poll{0, 0};
    // Only success is checked, not a count, because the sockets are unconnected and how many of
    // them report ready is not what this test is about.
    EXPECT_GE(SocketSelect(nullptr, &set, nullptr, &poll), 0) << SocketLastError();
    // Forces a count of one more than the slots. Select must reject it with invalid argument
    // rather than read past the end of the array.
    set.Count = SocketSetSize + 1;
    EXPECT_EQ(SocketSelect(nullptr, &set, nullptr, &poll), -1);
    EXPECT_EQ(SocketLastError(), Id_WSAEINVAL);
}

// ---------------------------------------------------------------------------------------
// Closing wakes the calls blocked on a socket
// ---------------------------------------------------------------------------------------

// Runs ACall on another thread, makes sure it is blocked, closes ASocket and expects the
// call to return promptly with -1 and 10038 (or 10009). With AShutdownFirst the socket is
// first shut down for sending, as a release does; a call that is not on a connected
// socket must go on waiting through that.
void ExpectCloseWakes(TSocket ASocket, std::function<std::intptr_t()> ACall, bool AShutdownFirst = false) {
    struct TOutcome {
        std::atomic<bool> Done{false};
        std::intptr_t Result = 0;
        int Error = 0;
    };
    // Shared between both threads because the blocked one may be detached and outlive this
    // function. For the same reason the calls passed in must capture by value and keep their
    // buffers inside themselves.
    auto outcome = std::make_shared<TOutcome>();
    std::thread blocked([outcome, ACall] {
        outcome->Result = ACall();
        outcome->Error = SocketLastError();
        // Stored last, with release order: whoever sees Done as true through an acquire load also
        // sees the finished Result and Error.
        outcome->Done.store(true, std::memory_order_release);
    });
    std::this_thread::sleep_for(300ms);
    // A call that has already returned would prove nothing about the close, so the test fails
    // here. The thread must be joined first, since destroying a joinable std::thread ends the
    // process.
    if (outcome->Done.load(std::memory_order_acquire)) {
        blocked.join();
        FAIL() << "the call did not block (result " << outcome->Result << ", error " << outcome->Error << ")";
    }
    if (AShutdownFirst) {
        // Expected to fail with not connected, since the flag is for sockets without a connection.
        // The pause after it gives a wrongly woken call time to finish and be noticed.
        EXPECT_EQ(SocketShutdown(ASocket, Id_SD_SEND), -1);
        EXPECT_EQ(SocketLastError(), Id_WSAENOTCONN);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(outcome->Done.load(std::memory_order_acquire)) << "the shutdown ended the call";
    }
    ASSERT_EQ(SocketClose(ASocket), 0);
    // Generous so that a slow machine does not fail the test; the loop normally ends within 10 ms
    // of the call returning.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!outcome->Done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!outcome->Done.load(std::memory_order_acquire)) {
        blocked.detach();  // still blocked: the close did not wake it
        FAIL() << "the close did not wake the blocked call";
    }
    blocked.join();
    EXPECT_EQ(outcome->Result, -1);
    EXPECT_TRUE(outcome->Error == Id_WSAENOTSOCK || outcome->Error == Id_WSAEBADF) << outcome->Error;
}

TEST_F(SocketApiTest, CloseWakesABlockedAccept) {
    // Taken before the listener is opened, so the count at the end must match exactly. A
    // descriptor kept by the woken accept would make it higher.
    const int before = OpenDescriptorCount();
    std::uint16_t port = 0;
    const TSocket listener = Listen(1, port);
    ExpectCloseWakes(listener, [listener] { return SocketAccept(listener, nullptr, nullptr); });
    // The listener was closed by ExpectCloseWakes, so dropping its value leaks nothing and leaves
    // TearDown with nothing to do.
    FOpen.clear();
    // The last user out closed the descriptors.
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(SocketApiTest, CloseWakesABlockedReceive) {
    TSocket client = InvalidSocket, server = InvalidSocket;
    Connect(client, server);
    // The buffer lives inside the call, not in the test, so a receive that is never woken can't
    // write to a stack frame that has gone.
    ExpectCloseWakes(client, [client] {
        char buffer[16];
        return SocketReceive(client, buffer, sizeof buffer, 0);
    });
    // The peer sees the connection end.
    char buffer[16];
    EXPECT_EQ(SocketReceive(server, buffer, sizeof buffer, 0), 0);
}

TEST_F(SocketApiTest, CloseWakesABlockedSelect) {
    TSocket client = InvalidSocket, server = InvalidSocket;
    Connect(client, server);
    // Called without a time limit, so only the close can end the select; a timeout would return 0
    // and be mistaken for a wake-up.
    ExpectCloseWakes(client, [client] {
        TSocketSet read;
        SocketSetAdd(read, client);
        return SocketSelect(&read, nullptr, nullptr, nullptr);
    });
}

TEST_F(SocketApiTest, CloseWakesAConnectThatHangsOnAFullAcceptQueue) {
    const int before = OpenDescriptorCount();
    std::uint16_t port = 0;
    // A backlog of 0 keeps the accept queue as short as possible, so a few connections are enough
    // to fill it. Nothing in this test accepts.
    const TSocket listener = Listen(0, port);
    // Fill the accept queue; with the queue full the system drops further SYNs, so a
    // connect to this listener hangs (it would retry for minutes).
    const sockaddr_in target = Loopback(port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Plain system sockets, non-blocking so that the connects which find no room return at
        // once instead of hanging the test. They are not in FOpen and have to be closed by hand.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ::connect(fd, AsAddress(target), sizeof target);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);

    const TSocket client = SocketOpen(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(client, InvalidSocket);
    ExpectCloseWakes(client, [client, target] { return SocketConnect(client, AsAddress(target), sizeof target); },
                     true);

    // Everything opened since the first count has to be closed before the second: the fillers and
    // the listener here, the client already by ExpectCloseWakes.
    for (int fd : fillers) ::close(fd);
    SocketClose(listener);
    FOpen.clear();
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// ---------------------------------------------------------------------------------------
// Names and services
// ---------------------------------------------------------------------------------------

TEST_F(SocketApiTest, HostLookupGivesTheFirstIPv4AddressOrTheLookupNumber) {
    in_addr address{};
    ASSERT_EQ(SocketLookupHost("localhost", address), 0);
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(SocketLookupHost("127.0.0.1", address), 0);
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));

    // The top-level name invalid is reserved and never registered, so the lookup fails whatever
    // the network. It must report a lookup number, 11001, not a translated errno.
    EXPECT_EQ(SocketLookupHost("no-such-host.invalid", address), -1);
    EXPECT_EQ(SocketLastError(), Id_WSAHOST_NOT_FOUND);
}

TEST_F(SocketApiTest, ServiceDatabaseKnowsFtp) {
    std::uint16_t port = 0;
    ASSERT_TRUE(SocketServiceByName("ftp", port));
    // Expected in host byte order. The system's service database returns network order, where an
    // unconverted 21 would read as 5376 on a little-endian machine.
    EXPECT_EQ(port, 21);
    EXPECT_FALSE(SocketServiceByName("no-such-service", port));
    // A port can have several names, so a list comes back; the check needs the main name to be
    // first. The test relies on the machine's service database having an entry for ftp.
    const std::vector<std::string> names = SocketServiceByPort(21);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "ftp");
}

}  // namespace
}  // namespace morva
