// The socket stack over real sockets on 127.0.0.1.
#include "net/socket/stack.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "platform/socket_binding.h"

namespace morva {
namespace {

// Gives each test a stack of its own, not the shared one, and closes the sockets noted in FOpen
// afterwards. Sockets a test closes itself are made with NewSocket and kept out of that list.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        FStack = NewStack();
        // A test below may have released the library; the stack does not start it again.
        if (!LibraryHandle()) {
            TSocketStartupData data;
            // ASSERT ends the set-up here, and the test body is then skipped, since without the
            // library every socket call would fail.
            ASSERT_EQ(LoadAndStartup(SocketLayerVersion, data), 0);
        }
    }

    void TearDown() override {
        // The numbers belong to the process and not to one stack object, so a stack that a test
        // made in place of the first can close them too. Results are ignored, as there is nothing
        // left to check.
        for (TIdStackSocketHandle socket : FOpen) FStack->SockClose(socket);
    }

    // Makes IPv4 stream sockets only; tests that need IPv6 or datagrams call NewSocket and add the
    // result to FOpen themselves.
    TIdStackSocketHandle Open() {
        const TIdStackSocketHandle socket = FStack->NewSocket(Id_SOCK_STREAM, 0);
        FOpen.push_back(socket);
        return socket;
    }

    // A listener on 127.0.0.1 at a port the system chooses.
    TIdStackSocketHandle Listen(int& APort) {
        const TIdStackSocketHandle socket = Open();
        FStack->CheckSocketResult(FStack->SockBind(socket, Id_PF_INET4, "127.0.0.1", 0));
        FStack->CheckSocketResult(FStack->SockListen(socket, 5));
        int family = 0;
        std::string ip;
        // Binding to port 0 does not report the choice, so the port is read back from the socket's
        // local name.
        FStack->SockLocalName(socket, family, ip, APort);
        return socket;
    }

    // Gives both ends of one connection. A single thread is enough: the system completes the
    // connection in the listener's queue, so the connect returns before the accept is called.
    void Connect(TIdStackSocketHandle& AClient, TIdStackSocketHandle& AServer) {
        int port = 0;
        const TIdStackSocketHandle listener = Listen(port);
        AClient = Open();
        FStack->CheckSocketResult(FStack->SockConnect(AClient, Id_PF_INET4, "127.0.0.1", port));
        std::string ip;
        int peerPort = 0;
        AServer = FStack->SockAccept(listener, ip, peerPort);
        // Checked before it is stored, so a failed accept does not leave an invalid number in
        // FOpen.
        FStack->CheckSocketResult(AServer);
        FOpen.push_back(AServer);
    }

    // A port on 127.0.0.1 where nobody listens.
    int RefusingPort() {
        // Bound but never listening, and kept open until TearDown: connects to the port are
        // refused, and no other program can take it meanwhile.
        const TIdStackSocketHandle placeholder = Open();
        FStack->CheckSocketResult(FStack->SockBind(placeholder, Id_PF_INET4, "127.0.0.1", 0));
        int family = 0, port = 0;
        std::string ip;
        FStack->SockLocalName(placeholder, family, ip, port);
        return port;
    }

    std::unique_ptr<TIdStack> FStack;
    std::vector<TIdStackSocketHandle> FOpen;
};

// ---------------------------------------------------------------------------------------
// Checking results
// ---------------------------------------------------------------------------------------

TEST_F(StackTest, CheckSocketResultPassesSuccessAndRecordsOrRaisesFailures) {
    // Not made with Open(), because TearDown would then close the number once more, when it might
    // already belong to another socket.
    const TIdStackSocketHandle closed = FStack->NewSocket(Id_SOCK_STREAM, 0);
    FStack->SockClose(closed);
    // NewSocket and SockClose alone record nothing; the number changes when a result is checked.
    EXPECT_EQ(FStack->LastErrorCode(), 0);

    // A tolerated failure: true, and the number is recorded.
    EXPECT_TRUE(FStack->CheckSocketResult(FStack->SockClose(closed), {Id_WSAESHUTDOWN, Id_WSAENOTSOCK}));
    EXPECT_EQ(FStack->LastErrorCode(), Id_WSAENOTSOCK);

    // Success (any result but -1): false, the recorded number stays.
    EXPECT_FALSE(FStack->CheckSocketResult(0));
    EXPECT_FALSE(FStack->CheckSocketResult(5, {Id_WSAENOTSOCK}));
    EXPECT_EQ(FStack->LastErrorCode(), Id_WSAENOTSOCK);

    // An untolerated failure raises with the number and its text.
    const TIdStackSocketHandle client = Open();
    const int result = FStack->SockConnect(client, Id_PF_INET4, "127.0.0.1", RefusingPort());
    try {
        // The list tolerates a different number, so the refusal (10061) still raises.
        FStack->CheckSocketResult(result, {Id_WSAENOTSOCK});
        FAIL() << "a refused connect passed the check";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.SocketErrorCode(), Id_WSAECONNREFUSED);
        EXPECT_STREQ(error.what(), "Socket Error # 10061\r\nConnection refused.");
    }
    // The number is recorded on the raising path too, so it can be read after the exception was
    // caught.
    EXPECT_EQ(FStack->LastErrorCode(), Id_WSAECONNREFUSED);

    // Without arguments the check raises the current error.
    EXPECT_THROW(FStack->CheckSocketResult(), EIdSocketError);
}

TEST_F(StackTest, LastErrorCodeIsKeptPerThreadAndPerStack) {
    // -7 is no socket, so the close fails and leaves a known number on the main thread.
    FStack->CheckSocketResult(FStack->SockClose(-7), {Id_WSAENOTSOCK});
    ASSERT_EQ(FStack->LastErrorCode(), Id_WSAENOTSOCK);

    // The worker's failed check does not overwrite the main thread's number.
    const int port = RefusingPort();
    // A plain int is enough, since the main thread reads it only after the join.
    int workerCode = 0;
    std::thread worker([&] {
        const TIdStackSocketHandle client = FStack->NewSocket(Id_SOCK_STREAM, 0);
        // A tolerated failure is recorded without raising. An exception leaving the thread's
        // function would end the whole program.
        FStack->CheckSocketResult(FStack->SockConnect(client, Id_PF_INET4, "127.0.0.1", port),
                                  {Id_WSAECONNREFUSED});
        workerCode = FStack->LastErrorCode();
        FStack->SockClose(client);
    });
    worker.join();
    EXPECT_EQ(workerCode, Id_WSAECONNREFUSED);
    // Both threads used the same stack object, so the number must be stored for each thread and
    // not once in the stack.
    EXPECT_EQ(FStack->LastErrorCode(), Id_WSAENOTSOCK);

    // A stack made again starts with no error.
    FStack = NewStack();
    EXPECT_EQ(FStack->LastErrorCode(), 0);
}

TEST_F(StackTest, RaiseSocketFailureCarriesTheNumber) {
    try {
        // Raises the number it is given, with no failed socket call before it.
        FStack->RaiseSocketFailure(Id_WSAECONNABORTED);
        FAIL();
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.SocketErrorCode(), Id_WSAECONNABORTED);
        EXPECT_STREQ(error.what(), "Socket Error # 10053\r\nSoftware caused connection abort.");
    }
}

TEST_F(StackTest, NewSocketRaisesWhenNoSocketCanBeMade) {
    try {
        FStack->NewSocket(12345, 0);  // no such socket type
        FAIL();
    } catch (const EIdInvalidSocket& error) {
        // A different class from EIdSocketError, with a fixed text that carries no error number.
        EXPECT_STREQ(error.what(), "Cannot allocate socket.");
    }
}

// ---------------------------------------------------------------------------------------
// Error texts
// ---------------------------------------------------------------------------------------

TEST_F(StackTest, SocketErrorTextGivesNumberAndText) {
    // The number and line break come even when no text is known, as for 11004, 12345 and 0. The
    // texts are compared exactly, including the blank after "block." and the missing full stop of
    // 10066.
    const struct {
        int Number;
        const char* Message;
    } cases[] = {
        {10004, "Socket Error # 10004\r\nInterrupted system call."},
        {10035, "Socket Error # 10035\r\nOperation would block. "},
        {10038, "Socket Error # 10038\r\nSocket operation on non-socket."},
        {10047, "Socket Error # 10047\r\nAddress family not supported by protocol family."},
        {10058, "Socket Error # 10058\r\nCannot send or receive after socket is closed."},
        {10066, "Socket Error # 10066\r\nDirectory not empty"},
        {11001, "Socket Error # 11001\r\nHost not found."},
        {11004, "Socket Error # 11004\r\n"},
        {12345, "Socket Error # 12345\r\n"},
        {0, "Socket Error # 0\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FStack->SocketErrorText(c.Number), c.Message) << c.Number;
    // The host-not-found text is the POSIX stack's own; the common table has none.
    EXPECT_EQ(FStack->TIdStack::SocketErrorText(11001), "Socket Error # 11001\r\n");
}

// ---------------------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------------------

TEST_F(StackTest, IsNumericIPWantsFourPartsFrom0To255) {
    // The rejected texts each break one rule: too few or too many parts, a part above 255, an
    // empty part, letters, a sign, a closing dot or a blank.
    const struct {
        const char* Text;
        bool Numeric;
    } cases[] = {
        {"10.0.0.1", true},    {"0.0.0.0", true},      {"255.255.255.255", true}, {"127.0.0.1", true},
        {"10.0.0", false},     {"10.0.0.256", false},  {"10.0.0.1.5", false},     {"10..0.1", false},
        {"a.b.c.d", false},    {"", false},            {"10.0.0.-1", false},      {"localhost", false},
        {"10.0.0.1.", false},  {"1 .2.3.4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FStack->IsNumericIP(c.Text), c.Numeric) << c.Text;
}

TEST_F(StackTest, AddressToTextAndBack) {
    EXPECT_EQ(FStack->AddressToText({192, 168, 0, 10}), "192.168.0.10");
    EXPECT_EQ(FStack->AddressToText({0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(FStack->AddressToText({255, 1, 2, 3}), "255.1.2.3");

    // TextToAddress is looser than IsNumericIP: it takes numbers outside 0 to 255 and keeps their
    // low byte. 256 becomes 0, 300 becomes 300 - 256 = 44, and -1 becomes 255. Callers that need a
    // strict check must ask IsNumericIP first.
    const struct {
        const char* Text;
        TIdIPv4Address Address;
    } cases[] = {
        {"192.168.0.10", {192, 168, 0, 10}},
        {"1.2.3.256", {1, 2, 3, 0}},  // the low 8 bits of each part
        {"1.2.3.4.5", {1, 2, 3, 4}},  // beyond the fourth "." is ignored
        {"300.2.3.-1", {44, 2, 3, 255}},
    };
    for (const auto& c : cases) {
        TIdIPv4Address address{};
        FStack->TextToAddress(c.Text, address);
        EXPECT_EQ(address, c.Address) << c.Text;
    }
    EXPECT_EQ(FStack->ParseIPv4("127.0.0.1"), (TIdIPv4Address{127, 0, 0, 1}));

    // An empty part, letters or fewer than four parts cannot be converted and raise, in place of
    // giving a partly filled address.
    for (const char* bad : {"10..0.1", "a.b.c.d", "1.2.3", ""}) {
        TIdIPv4Address address{};
        EXPECT_THROW(FStack->TextToAddress(bad, address), EConvertError) << bad;
    }
}

// Looks at the bytes in memory, because the value of net16 itself depends on the machine. In
// network order the high byte 0x12 comes first on any processor, and converting back gives the
// number again.
TEST_F(StackTest, ByteOrderConversions) {
    const std::uint16_t net16 = FStack->SockHostToNetShort(0x1234);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&net16)[0], 0x12);
    EXPECT_EQ(FStack->SockNetToHostShort(net16), 0x1234);
    const std::uint32_t net32 = FStack->SockHostToNetLong(0x01020304);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&net32)[0], 0x01);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&net32)[3], 0x04);
    EXPECT_EQ(FStack->SockNetToHostLong(net32), 0x01020304u);
}

// ---------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------

TEST_F(StackTest, LocalhostAndDottedAddressesResolveWithoutALookup) {
    // With the library released any lookup would fail with the stub error.
    UnloadLibrary();
    // Upper and lower case make no difference to the name.
    for (const char* host : {"localhost", "LocalHost", "LOCALHOST", "lOcAlHoSt"})
        EXPECT_EQ(FStack->ResolveHostToIP(host), "127.0.0.1") << host;
    EXPECT_EQ(FStack->ResolveHostToIP("10.0.0.1"), "10.0.0.1");
    // Only the whole name is special. A longer one that merely starts with "localhost" goes to the
    // lookup, which fails because the library is gone; the next SetUp loads it again.
    EXPECT_THROW(FStack->ResolveHostToIP("localhost.localdomain.invalid"), EIdWS2StubError);
}

TEST_F(StackTest, HostNamesResolveToTheirFirstAddress) {
    EXPECT_EQ(FStack->SockHostByName("localhost"), "127.0.0.1");
    // A dotted text that is not numeric goes to the lookup.
    EXPECT_EQ(FStack->ResolveHostToIP("127.1"), "127.0.0.1");
}

TEST_F(StackTest, UnknownHostRaisesHostNotFound) {
    try {
        // The ending .invalid is reserved and never registered, so the lookup has no address to
        // find.
        FStack->ResolveHostToIP("no-such-host.invalid");
        FAIL() << "an unknown host resolved";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.SocketErrorCode(), Id_WSAHOST_NOT_FOUND);
        EXPECT_STREQ(error.what(), "Socket Error # 11001\r\nHost not found.");
    }
}

TEST_F(StackTest, LocalAddressesAreTheHostNamesAddresses) {
    const std::string name = FStack->SockHostName();
    ASSERT_FALSE(name.empty());
    const std::vector<std::string>& list = FStack->ListLocalAddresses();
    ASSERT_FALSE(list.empty());
    // IsNumericIP accepts only four-part addresses, so an IPv6 address in the list would fail
    // here.
    for (const std::string& address : list) EXPECT_TRUE(FStack->IsNumericIP(address)) << address;
    EXPECT_EQ(list.front(), FStack->SockHostByName(name));
    // The first entry has to agree with both the lookup of the host's own name and the short call
    // for one address.
    EXPECT_EQ(FStack->FirstLocalAddress(), list.front());
}

// The addresses to try for a host and a choice of families: localhost and addresses of
// either family without a lookup; a host without an address of the family asked for is an
// error that says so.
TEST_F(StackTest, HostAddressesForAFamily) {
    struct Case {
        std::string Host;
        TIdIPVersion Version;
        std::vector<std::string> Addresses;
        std::string Error;
    };
    const Case cases[] = {
        {"localhost", ipAny, {"127.0.0.1"}, ""},
        {"localhost", ipV4, {"127.0.0.1"}, ""},
        {"LocalHost", ipV6, {"::1"}, ""},
        {"::1", ipAny, {"::1"}, ""},
        {"[::1]", ipV6, {"::1"}, ""},
        {"2001:db8::7", ipAny, {"2001:db8::7"}, ""},
        {"10.0.0.1", ipV4, {"10.0.0.1"}, ""},
        {"10.0.0.1", ipV6, {}, "Socket Error # 11004\r\nNo IPv6 address for host 10.0.0.1."},
        {"2001:db8::7", ipV4, {}, "Socket Error # 11004\r\nNo IPv4 address for host 2001:db8::7."},
        {"no-such-host.invalid", ipAny, {}, "Socket Error # 11001\r\nHost not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host + " " + std::to_string(c.Version));
        std::vector<std::string> addresses;
        std::string error;
        try {
            addresses = FStack->ResolveHostToIPs(c.Host, c.Version);
        } catch (const EIdSocketError& e) {
            error = e.what();
        }
        // When the call raises, the list stays empty, so both values can be compared in every
        // case.
        EXPECT_EQ(addresses, c.Addresses);
        EXPECT_EQ(error, c.Error);
        // Only the unknown name needs the resolver; localhost and addresses of both families are
        // answered without it.
        EXPECT_EQ(FStack->NeedsLookup(c.Host), c.Host == "no-such-host.invalid");
        // Not the opposite of NeedsLookup: localhost needs no lookup and yet is a name, not an
        // address.
        EXPECT_EQ(FStack->IsIPAddress(c.Host), c.Host != "no-such-host.invalid" && c.Host != "localhost" &&
                                                   c.Host != "LocalHost");
    }
    EXPECT_EQ(AddressFamilyOf("::1"), Id_PF_INET6);
    EXPECT_EQ(AddressFamilyOf("127.0.0.1"), Id_PF_INET4);
    // An empty text counts as IPv4.
    EXPECT_EQ(AddressFamilyOf(""), Id_PF_INET4);
}

// Stream and datagram sockets over IPv6 carry their addresses as text, as IPv4 ones do.
TEST_F(StackTest, IPv6SocketsCarryTheirAddresses) {
    // The third argument picks the family; calls that leave it out get an IPv4 socket.
    const TIdStackSocketHandle listener = FStack->NewSocket(Id_SOCK_STREAM, 0, Id_PF_INET6);
    FOpen.push_back(listener);
    FStack->CheckSocketResult(FStack->SockBind(listener, Id_PF_INET6, "::1", 0));
    FStack->CheckSocketResult(FStack->SockListen(listener, 5));
    int family = 0, port = 0;
    std::string ip;
    FStack->SockLocalName(listener, family, ip, port);
    EXPECT_EQ(family, Id_PF_INET6);
    EXPECT_EQ(ip, "::1");
    ASSERT_GT(port, 0);

    const TIdStackSocketHandle client = FStack->NewSocket(Id_SOCK_STREAM, 0, Id_PF_INET6);
    FOpen.push_back(client);
    FStack->CheckSocketResult(FStack->SockConnect(client, Id_PF_INET6, "::1", port));
    std::string peerIP;
    int peerPort = 0;
    const TIdStackSocketHandle server = FStack->SockAccept(listener, peerIP, peerPort);
    FStack->CheckSocketResult(server);
    FOpen.push_back(server);
    int clientPort = 0;
    FStack->SockLocalName(client, family, ip, clientPort);
    EXPECT_EQ(peerIP, "::1");
    // The port the listener sees for its peer is the one the system gave the client when it
    // connected.
    EXPECT_EQ(peerPort, clientPort);
    FStack->SockPeerName(client, family, ip, peerPort);
    EXPECT_EQ(family, Id_PF_INET6);
    EXPECT_EQ(ip, "::1");
    EXPECT_EQ(peerPort, port);

    const TIdStackSocketHandle receiver = FStack->NewSocket(Id_SOCK_DGRAM, 0, Id_PF_INET6);
    FOpen.push_back(receiver);
    FStack->CheckSocketResult(FStack->SockBind(receiver, Id_PF_INET6, "::1", 0));
    // Reuses port, which now holds the receiver's number and no longer the listener's.
    FStack->SockLocalName(receiver, family, ip, port);
    const TIdStackSocketHandle sender = FStack->NewSocket(Id_SOCK_DGRAM, 0, Id_PF_INET6);
    FOpen.push_back(sender);
    // The sender was never bound; the system gives it an address and port on the first send. Its
    // port is therefore unknown here, and only the address is compared below.
    EXPECT_EQ(FStack->SockSendTo(sender, "ping", 4, 0, "::1", port), 4);
    // Filled with zeros and larger than the four bytes received, so the text has an end and can be
    // compared as a string.
    char buffer[8] = {};
    std::string fromIP;
    int fromPort = 0;
    EXPECT_EQ(FStack->SockReceiveFrom(receiver, buffer, sizeof buffer, 0, fromIP, fromPort), 4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(fromIP, "::1");

    // A text that is no IPv6 address fails the call with "Invalid argument." (10022).
    const TIdStackSocketHandle other = FStack->NewSocket(Id_SOCK_STREAM, 0, Id_PF_INET6);
    FOpen.push_back(other);
    // An IPv4 address, a letter that is no hexadecimal digit, and nine groups where eight are
    // allowed.
    for (const char* text : {"127.0.0.1", "::g", "1:2:3:4:5:6:7:8:9"}) {
        EXPECT_EQ(FStack->SockBind(other, Id_PF_INET6, text, 0), Id_SOCKET_ERROR) << text;
        // Read straight after the failed bind, before another socket call can replace the last
        // error.
        EXPECT_EQ(FStack->SockLastError(), Id_WSAEINVAL) << text;
    }
}

TEST_F(StackTest, AddressLookupGivesAName) {
    // The name depends on the machine's configuration, so the test asks only that there is one.
    EXPECT_FALSE(FStack->SockHostByAddress("127.0.0.1").empty());
}

TEST_F(StackTest, ServicesByNameAndPort) {
    EXPECT_EQ(FStack->SockServiceByName("ftp"), 21);
    // A text of digits is taken as the port number itself, so it need not be a listed service.
    EXPECT_EQ(FStack->SockServiceByName("2121"), 2121);
    try {
        FStack->SockServiceByName("no-such-service");
        FAIL();
    } catch (const EIdInvalidServiceName& error) {
        EXPECT_STREQ(error.what(), "no-such-service is not a valid service.");
    }
    const std::vector<std::string> names = FStack->SockServiceByPort(21);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "ftp");
    // A port without a service gives an empty list, not an exception.
    EXPECT_TRUE(FStack->SockServiceByPort(0).empty());
}

// ---------------------------------------------------------------------------------------
// Connections and select
// ---------------------------------------------------------------------------------------

TEST_F(StackTest, AcceptAndNamesReportBothEnds) {
    int port = 0;
    const TIdStackSocketHandle listener = Listen(port);
    const TIdStackSocketHandle client = Open();
    // The connection is completed by the system while the listener has not accepted yet, so one
    // thread can play both ends.
    ASSERT_EQ(FStack->SockConnect(client, Id_PF_INET4, "127.0.0.1", port), 0);
    std::string peerIP;
    int peerPort = 0;
    const TIdStackSocketHandle server = FStack->SockAccept(listener, peerIP, peerPort);
    ASSERT_NE(server, Id_INVALID_SOCKET);
    FOpen.push_back(server);

    int family = 0, localPort = 0, remotePort = 0;
    std::string localIP, remoteIP;
    FStack->SockLocalName(client, family, localIP, localPort);
    EXPECT_EQ(family, Id_PF_INET4);
    EXPECT_EQ(localIP, "127.0.0.1");
    EXPECT_EQ(peerIP, "127.0.0.1");
    // What the accept reports about its peer must be the client's own local end.
    EXPECT_EQ(peerPort, localPort);
    FStack->SockPeerName(client, family, remoteIP, remotePort);
    EXPECT_EQ(remoteIP, "127.0.0.1");
    EXPECT_EQ(remotePort, port);

    const int one = 1;
    EXPECT_EQ(FStack->SockSetOption(client, Id_IPPROTO_TCP, Id_TCP_NODELAY, &one, sizeof one), 0);
    // length goes in as the size of the buffer and comes back as the number of bytes written.
    int value = 0, length = sizeof value;
    EXPECT_EQ(FStack->SockGetOption(client, Id_IPPROTO_TCP, Id_TCP_NODELAY, &value, length), 0);
    // Systems may report a switched-on option as any non-zero value, so it is not compared with 1.
    EXPECT_NE(value, 0);
    EXPECT_EQ(length, static_cast<int>(sizeof value));

    EXPECT_EQ(FStack->SockSend(client, "PASV\r\n", 6, 0), 6);
    // The zeros after the six bytes received end the string for the comparison.
    char buffer[16] = {};
    EXPECT_EQ(FStack->SockReceive(server, buffer, sizeof buffer, 0), 6);
    EXPECT_STREQ(buffer, "PASV\r\n");
    EXPECT_EQ(FStack->SockShutdown(client, Id_SD_SEND), 0);
    // Receiving 0 bytes means that the other side has finished sending; it is not an error. The
    // server's own sending direction is still open.
    EXPECT_EQ(FStack->SockReceive(server, buffer, sizeof buffer, 0), 0);
}

TEST_F(StackTest, PeerNameOfAnUnconnectedSocketRaises) {
    int family = 0, port = 0;
    std::string ip;
    try {
        // Reading a name raises by itself, unlike calls such as SockBind, which return -1 and
        // leave the check to the caller.
        FStack->SockPeerName(Open(), family, ip, port);
        FAIL();
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.SocketErrorCode(), Id_WSAENOTCONN);
    }
}

TEST_F(StackTest, BindToAnAddressOfNoLocalInterfaceFails) {
    // Only the number matters: nothing is sent anywhere.
    const TIdStackSocketHandle socket = Open();
    // The plain call returns the error and raises nothing; its number has to be fetched with
    // SockLastError.
    EXPECT_EQ(FStack->SockBind(socket, Id_PF_INET4, "192.0.2.1", 0), Id_SOCKET_ERROR);
    EXPECT_EQ(FStack->SockLastError(), Id_WSAEADDRNOTAVAIL);
}

TEST_F(StackTest, DatagramsCarryTheSendersAddress) {
    const TIdStackSocketHandle receiver = FStack->NewSocket(Id_SOCK_DGRAM, 0);
    FOpen.push_back(receiver);
    FStack->CheckSocketResult(FStack->SockBind(receiver, Id_PF_INET4, "127.0.0.1", 0));
    int family = 0, port = 0;
    std::string ip;
    FStack->SockLocalName(receiver, family, ip, port);

    const TIdStackSocketHandle sender = FStack->NewSocket(Id_SOCK_DGRAM, 0);
    FOpen.push_back(sender);
    // Bound beforehand, so the sender's port is known and can be compared with the one the
    // receiver reports.
    FStack->CheckSocketResult(FStack->SockBind(sender, Id_PF_INET4, "127.0.0.1", 0));
    int senderPort = 0;
    FStack->SockLocalName(sender, family, ip, senderPort);
    EXPECT_EQ(FStack->SockSendTo(sender, "ping", 4, 0, "127.0.0.1", port), 4);

    char buffer[8] = {};
    std::string fromIP;
    int fromPort = 0;
    EXPECT_EQ(FStack->SockReceiveFrom(receiver, buffer, sizeof buffer, 0, fromIP, fromPort), 4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(fromIP, "127.0.0.1");
    EXPECT_EQ(fromPort, senderPort);
}

TEST_F(StackTest, SelectTimeOutEmptiesTheListAndDataFillsIt) {
    TIdStackSocketHandle client = Id_INVALID_SOCKET, server = Id_INVALID_SOCKET;
    Connect(client, server);
    // The lists go in as the sockets to watch and come back with only those that are ready. They
    // have to be filled again before every call, as read is below.
    TIdSocketList read{server};
    EXPECT_EQ(FStack->SockSelect(&read, nullptr, nullptr, 150), 0);
    EXPECT_TRUE(read.empty());
    read = {server};
    EXPECT_EQ(FStack->SockSelect(&read, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(read.empty());

    ASSERT_EQ(FStack->SockSend(client, "x", 1, 0), 1);
    // Both ends are watched, but only the server has data waiting, so the client must drop out of
    // the list.
    read = {client, server};
    TIdSocketList write{client};
    TIdSocketList error{client, server};
    // The result counts ready entries over all lists: server in read and client in write make 2.
    EXPECT_EQ(FStack->SockSelect(&read, &write, &error, -2), 2);  // no limit: data waits
    EXPECT_EQ(read, TIdSocketList{server});
    EXPECT_EQ(write, TIdSocketList{client});
    EXPECT_TRUE(error.empty());
}

TEST_F(StackTest, SelectListsHoldAtMost64Sockets) {
    TIdSocketList many;
    // One more than the limit. They are real open sockets, so the size of the list is the only
    // thing wrong with it.
    for (int i = 0; i < 65; ++i) many.push_back(Open());
    TIdSocketList sixtyFour(many.begin(), many.begin() + 64);

    // Puts the long list in each of the three places in turn, with the other two empty, so that
    // each list's own check is tested.
    for (int which = 0; which < 3; ++which) {
        TIdSocketList lists[3];
        lists[which] = many;
        try {
            // A long time-out: raising must come before any wait.
            FStack->SockSelect(&lists[0], &lists[1], &lists[2], 10000);
            ADD_FAILURE() << "65 sockets accepted in list " << which;
        } catch (const EIdStackSetSizeExceeded& error) {
            EXPECT_STREQ(error.what(), "Set Size Exceeded.");
        }
    }
    // Exactly 64: accepted.
    TIdSocketList write = sixtyFour;
    const int ready = FStack->SockSelect(nullptr, &write, nullptr, 0);
    EXPECT_NE(ready, Id_SOCKET_ERROR) << FStack->SockLastError();
    // How many unconnected sockets count as writable is left to the system; the list only has to
    // be cut down to the number returned.
    EXPECT_EQ(write.size(), static_cast<std::size_t>(ready));
}

TEST_F(StackTest, SelectOnAClosedSocketFails) {
    // Closed by the test itself and not noted in FOpen. No socket is opened before the select, so
    // the number is not handed out again.
    const TIdStackSocketHandle closed = FStack->NewSocket(Id_SOCK_STREAM, 0);
    FStack->SockClose(closed);
    TIdSocketList read{closed};
    EXPECT_EQ(FStack->SockSelect(&read, nullptr, nullptr, 0), Id_SOCKET_ERROR);
    EXPECT_EQ(FStack->SockLastError(), Id_WSAENOTSOCK);
    // The list is emptied on failure as well, so a caller that overlooks the error finds no socket
    // marked as ready.
    EXPECT_TRUE(read.empty());
}

// ---------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------

TEST_F(StackTest, LibraryStartsOnlyOnceAcrossStackRecreation) {
    ASSERT_TRUE(SocketsStarted());
    // Destroys the old stack before the next is made. Assigning directly would create the new one
    // while the old still lived, and would not show that the started state outlasts the last
    // stack.
    FStack.reset();
    FStack = NewStack();
    // Release the library and point its name at nothing: a stack made now would fail if
    // it tried to load and start the library again.
    const std::string name = SocketLibraryName();
    UnloadLibrary();
    SetSocketLibraryName("libmorva-no-such-socket-library.so.7");
    FStack.reset();
    EXPECT_NO_THROW(FStack = NewStack());
    // Still null: making the stack did not try to load the library again.
    EXPECT_EQ(LibraryHandle(), nullptr);
    // The name must be back before the next test, whose SetUp loads the library by that name
    // because the handle is null.
    SetSocketLibraryName(name);
}

TEST_F(StackTest, StackClassMakesPosixStacksAndTheSharedStackIsSetAndCleared) {
    // Holds only while tests that replace StackClass put the old factory back, as SocketHandleTest
    // does in its TearDown.
    EXPECT_EQ(StackClass, &TIdStackPosix::NewInstance);
    EXPECT_NE(dynamic_cast<TIdStackPosix*>(FStack.get()), nullptr);
    // The fixture's stack is a private one; nothing has been shared so far.
    ASSERT_EQ(SharedStack(), nullptr);
    auto stack = NewStack();
    // The pointer is taken before the move, which leaves stack empty; it is only compared
    // afterwards.
    TIdStack* raw = stack.get();
    SetSharedStack(std::move(stack));
    EXPECT_EQ(SharedStack(), raw);
    // Clears the shared stack again, so that no later test starts with one left over from here.
    SetSharedStack(nullptr);
    EXPECT_EQ(SharedStack(), nullptr);
}

}  // namespace
}  // namespace morva
