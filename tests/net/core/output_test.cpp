// Output of a connection against a real peer on 127.0.0.1: text writes, stream transfer in
// blocks with write work events, partial sends, intercepts, a peer reset, sources that fail
// or end early, and the message pump between send calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "fixtures/recording_application.h"
#include "net/core/connection_peer.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "net/socket/io_handler.h"

namespace morva {
namespace {

using test::ErrorText;
using test::TClientAndPeer;
using test::TEventRecorder;
using test::TPeerReader;

// A memory stream of ASize bytes of a pattern that shows misplaced or repeated blocks.
std::unique_ptr<TMemoryStream> PatternStream(std::int64_t ASize) {
    auto stream = std::make_unique<TMemoryStream>();
    std::string bytes(static_cast<std::size_t>(ASize), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    stream->WriteBuffer(bytes.data(), ASize);
    stream->SetPosition(0);
    return stream;
}

std::string Contents(TMemoryStream& AStream) { return AStream.ToString(); }

// Records the size of every block the connection is about to send.
struct TSendRecorder {
    TIdConnectionIntercept Intercept{nullptr};
    std::vector<std::int64_t> Blocks;
    explicit TSendRecorder(TIdTCPConnection& AConnection) {
        Intercept.OnSend = [this](TIdConnectionIntercept*, TStream& AStream) { Blocks.push_back(AStream.Size()); };
        AConnection.SetIntercept(&Intercept);
    }
};

TEST(Output, TextWritesSendTheBytesOfTheStringAndLinesEndInCRLF) {
    struct Case {
        std::string Name;
        std::function<void(TIdTCPConnection&)> Write;
        std::string Wire;
        std::size_t Blocks;
    };
    const Case cases[] = {
        {"WriteTextLine empty", [](TIdTCPConnection& C) { C.WriteTextLine(""); }, "\r\n", 1},
        {"WriteText empty", [](TIdTCPConnection& C) { C.WriteText(""); }, "", 0},
        {"WriteTextLine", [](TIdTCPConnection& C) { C.WriteTextLine("NOOP"); }, "NOOP\r\n", 1},
        {"WriteText", [](TIdTCPConnection& C) { C.WriteText("a b\r\n"); }, "a b\r\n", 1},
        {"WriteText 8-bit", [](TIdTCPConnection& C) { C.WriteText(std::string("\xFF\0\x80", 3)); },
         std::string("\xFF\0\x80", 3), 1},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        TSendRecorder sends(pair.Client);
        c.Write(pair.Client);
        pair.Client.CloseConnection();
        EXPECT_EQ(pair.Received(), c.Wire) << c.Name;
        EXPECT_EQ(sends.Blocks.size(), c.Blocks) << c.Name;  // a line goes out as one write
    }
}

TEST(Output, AnEmptyWriteTextDoesNotCheckTheConnection) {
    TIdTCPClient never(nullptr);
    EXPECT_EQ(ErrorText<EIdException>([&] { never.WriteText(""); }), "no error");
    EXPECT_EQ(ErrorText<EIdException>([&] { never.WriteRaw("abc", 0); }), "no error");
    EXPECT_EQ(ErrorText<EIdException>([&] { never.WriteRaw(nullptr, 3); }), "no error");
    EXPECT_EQ(ErrorText<EIdNotConnected>([&] { never.WriteText("x"); }), "Not Connected");
    EXPECT_EQ(ErrorText<EIdNotConnected>([&] { never.WriteTextLine(""); }), "Not Connected");
    EXPECT_EQ(ErrorText<EIdNotConnected>([&] {
                  auto stream = PatternStream(10);
                  never.SendStream(*stream);
              }),
              "Not Connected");
}

TEST(Output, WritingAfterThePeerClosedRaisesClosedGracefullyEvenWithUnreadInput) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    pair.Send("unread\r\n");
    ASSERT_GT(pair.Client.FillInputBuffer(true, 5000, true), 0);
    pair.ClosePeer();
    // Once the close has been noticed, a write fails although input is still buffered.
    EXPECT_EQ(pair.Client.FillInputBuffer(false, 5000, true), 0);
    EXPECT_EQ(ErrorText<EIdConnClosedGracefully>([&] { pair.Client.WriteTextLine("QUIT"); }),
              "Connection Closed Gracefully.");
    EXPECT_EQ(pair.Client.ReadTextLine(), "unread");
    EXPECT_EQ(events.Count("disconnected"), 1);
}

TEST(Output, SendStreamCutsTheStreamIntoBlocksWithRunningTotals) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    TSendRecorder sends(pair.Client);
    pair.Client.SetSendBufferSize(4096);
    auto stream = PatternStream(10000);
    pair.Client.SendStream(*stream);
    EXPECT_EQ(stream->Position(), 10000);
    pair.Client.CloseConnection();
    EXPECT_EQ(pair.Received(), Contents(*stream));
    EXPECT_EQ(sends.Blocks, (std::vector<std::int64_t>{4096, 4096, 1808}));
    std::vector<std::string> work(events.Events.begin(), events.Events.begin() + 5);
    EXPECT_EQ(work, (std::vector<std::string>{"begin 1 10000", "work 1 4096", "work 1 8192", "work 1 10000", "end 1"}));
}

TEST(Output, AnEmptyStreamRaisesBeginAndEndAndSendsNothing) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    TMemoryStream empty;
    pair.Client.SendStream(empty);
    EXPECT_EQ(events.Events, (std::vector<std::string>{"begin 1 0", "end 1"}));
    pair.Client.CloseConnection();
    EXPECT_EQ(pair.Received(), "");
}

TEST(Output, SendStreamTakesItsRangeFromThePositionAndSize) {
    struct Case {
        std::int64_t StreamSize;
        std::int64_t Position;
        bool FromStart;
        std::int64_t Size;
        std::int64_t First, Last;  // the bytes that reach the peer: [First, Last)
        std::string Error;         // of a stream that ends before the size it was sent with
    };
    const Case cases[] = {
        {1000, 250, false, 100, 250, 350, "no error"},
        {1000, 250, false, 0, 250, 1000, "no error"},
        {1000, 500, true, 100, 0, 100, "no error"},
        {1000, 500, true, 0, 0, 1000, "no error"},
        {300, 250, false, 100, 250, 300, "No data to read: the source ended after 50 of its 100 bytes."},
        // runs out after several blocks
        {10000, 9000, false, 5000, 9000, 10000, "No data to read: the source ended after 1000 of its 5000 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.StreamSize) + " at " + std::to_string(c.Position) + " take " +
                     std::to_string(c.Size));
        TClientAndPeer pair;
        TEventRecorder events;
        events.Attach(pair.Client);
        pair.Client.SetSendBufferSize(256);
        auto stream = PatternStream(c.StreamSize);
        stream->SetPosition(c.Position);
        std::string error = ErrorText<EIdNoDataToRead>([&] { pair.Client.SendStream(*stream, c.FromStart, c.Size); });
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(stream->Position(), c.Last);
        ASSERT_FALSE(events.Events.empty());
        const std::int64_t total = c.Size != 0 ? c.Size : c.StreamSize - (c.FromStart ? 0 : c.Position);
        EXPECT_EQ(events.Events.front(), "begin 1 " + std::to_string(total));
        EXPECT_EQ(events.Events.back(), "end 1");  // also after the error
        pair.Client.CloseConnection();
        std::string all = Contents(*stream);
        EXPECT_EQ(pair.Received(), all.substr(static_cast<std::size_t>(c.First), static_cast<std::size_t>(c.Last - c.First)));
    }
}

// A file that fails to read ends the transfer with the system's reason and the file's
// name; a file that ends early (cut short while it is sent) says how far it got. Either way
// only what was read reaches the peer, and the unit of work is closed.
TEST(Output, ASourceThatFailsOrEndsEarlyEndsTheTransferSayingWhy) {
    char path[] = "/tmp/morva-cut-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Large enough that the cut lies well beyond what the first read takes in.
    const std::string contents = PatternStream(1 << 20)->ToString();
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
    constexpr std::int64_t cut = 601000;  // not a whole number of blocks
    struct Case {
        std::string Name;
        std::string File;
        std::int64_t Size;  // as given to SendStream
        std::string Error;
        std::string Sent;
    };
    const Case cases[] = {
        // Every read of /proc/self/mem at address 0 fails with EIO.
        {"unreadable", "/proc/self/mem", 4096, "Cannot read file \"/proc/self/mem\". Input/output error", ""},
        // The first block's progress event cuts the file short.
        {"cut short", path, 0, "No data to read: the source ended after 601000 of its 1048576 bytes.",
         contents.substr(0, cut)},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        TEventRecorder events;
        events.Attach(pair.Client);
        pair.Client.SetSendBufferSize(4096);
        TFileStream source(c.File, fmOpenRead);
        pair.Client.OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) {
            if (ACount == 4096) {
                ASSERT_EQ(::truncate(path, cut), 0);
            }
        };
        std::string error, lastEvent, received;
        {
            TPeerReader reader(pair.Peer, 20000);
            error = test::AnyErrorText([&] { pair.Client.SendStream(source, false, c.Size); });
            lastEvent = events.Events.back();
            pair.Client.CloseConnection();
            received = reader.Join();
        }
        EXPECT_EQ(error, c.Error) << c.Name;
        EXPECT_EQ(lastEvent, "end 1") << c.Name;
        EXPECT_TRUE(received == c.Sent) << c.Name << ": " << received.size() << " bytes arrived";
    }
    std::remove(path);
}

// A memory stream that hands out at most FLimit bytes per read, as a pipe or a slow device
// may.
class TTrickleStream : public TMemoryStream {
public:
    explicit TTrickleStream(std::int64_t ALimit) : FLimit(ALimit) {}
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
        return TMemoryStream::Read(ABuffer, std::min(ACount, FLimit));
    }

private:
    std::int64_t FLimit;
};

// However the source hands out its bytes, they arrive whole and in order, no send is longer
// than SendBufferSize, and the work events follow the sends. A source that gives what it is
// asked for, over many times the size of a block and not a whole number of blocks, is sent
// in whole blocks but the last.
TEST(Output, SendStreamSendsASourceWholeHoweverItHandsOutItsBytes) {
    constexpr std::int64_t size = 3 * (1 << 20) + 1000;
    const std::string contents = PatternStream(size)->ToString();
    struct Case {
        std::int64_t ReadLimit;  // bytes per read of the source
        bool WholeBlocks;        // every send but the last is SendBufferSize long
    };
    const Case cases[] = {{size, true}, {3000, false}, {5000, false}, {3 * 4096 + 7, false}, {4096, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("reads of at most " + std::to_string(c.ReadLimit));
        TClientAndPeer pair;
        TSendRecorder sends(pair.Client);
        std::vector<std::int64_t> totals;
        pair.Client.OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) { totals.push_back(ACount); };
        pair.Client.SetSendBufferSize(4096);
        TTrickleStream stream(c.ReadLimit);
        stream.WriteBuffer(contents.data(), size);
        std::string received;
        {
            TPeerReader reader(pair.Peer, 20000);
            pair.Client.SendStream(stream);
            pair.Client.CloseConnection();
            received = reader.Join();
        }
        EXPECT_TRUE(received == contents) << received.size() << " bytes arrived";
        EXPECT_EQ(stream.Position(), size);
        ASSERT_FALSE(sends.Blocks.empty());
        std::int64_t running = 0;
        std::vector<std::int64_t> expectedTotals;
        for (std::int64_t block : sends.Blocks) expectedTotals.push_back(running += block);
        EXPECT_EQ(totals, expectedTotals);
        EXPECT_LE(*std::max_element(sends.Blocks.begin(), sends.Blocks.end()), 4096);
        if (c.WholeBlocks) {
            std::vector<std::int64_t> whole(static_cast<std::size_t>(size / 4096), 4096);
            whole.push_back(size % 4096);
            EXPECT_EQ(sends.Blocks, whole);
        }
    }
}

TEST(Output, WriteLengthFirstSendsTheTotalBigEndianCountedOnlyInsideAnOpenUnit) {
    struct Case {
        bool OuterUnit;
        std::vector<std::string> Events;
    };
    const Case cases[] = {
        {false, {"begin 1 10000", "work 1 4096", "work 1 8192", "work 1 10000", "end 1"}},
        {true, {"begin 1 0", "work 1 4", "work 1 4100", "work 1 8196", "work 1 10004", "end 1"}},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        TEventRecorder events;
        events.Attach(pair.Client);
        pair.Client.SetSendBufferSize(4096);
        auto stream = PatternStream(10000);
        if (c.OuterUnit) pair.Client.StartWork(wmWrite, 0);
        pair.Client.SendStream(*stream, true, 0, true);
        if (c.OuterUnit) pair.Client.FinishWork(wmWrite);
        EXPECT_EQ(events.Events, c.Events) << "outer unit " << c.OuterUnit;
        pair.Client.CloseConnection();
        EXPECT_EQ(pair.Received(), std::string("\x00\x00\x27\x10", 4) + Contents(*stream));
    }
}

// A socket I/O handler that sends at most Cap bytes per call, as a socket with little room
// does, and records the length offered to each call.
class TPartialSendIOHandler : public TIdIOHandlerSocket {
public:
    TPartialSendIOHandler(TComponent* AOwner, int ACap) : TIdIOHandlerSocket(AOwner), Cap(ACap) {}
    int SendBytes(const void* ABuffer, int ALength) override {
        Offered.push_back(ALength);
        return TIdIOHandlerSocket::SendBytes(ABuffer, std::min(ALength, Cap));
    }
    int Cap;
    std::vector<int> Offered;
};

TEST(Output, PartialSendsLeadToFurtherCallsForTheRestEachWithItsTotal) {
    test::TLoopbackListener listener;
    TPartialSendIOHandler handler(nullptr, 1000);
    TIdTCPClient client(nullptr);
    client.SetIOHandler(&handler);
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    TEventRecorder events;
    events.Attach(client);
    client.SetSendBufferSize(4096);
    auto stream = PatternStream(10000);
    client.SendStream(*stream);
    // The whole rest of a block is offered to every call.
    EXPECT_EQ(handler.Offered,
              (std::vector<int>{4096, 3096, 2096, 1096, 96, 4096, 3096, 2096, 1096, 96, 1808, 808}));
    std::vector<std::string> expected{"begin 1 10000"};
    for (std::int64_t total : {1000, 2000, 3000, 4000, 4096, 5096, 6096, 7096, 8096, 8192, 9192, 10000})
        expected.push_back("work 1 " + std::to_string(total));
    expected.push_back("end 1");
    EXPECT_EQ(events.Events, expected);
    client.CloseConnection();
    EXPECT_EQ(test::ReadAll(peer), Contents(*stream));
    test::CloseFd(peer);
}

TEST(Output, ALargeBlockThroughASlowlyReadingPeerArrivesIntact) {
    test::TLoopbackListener listener;
    int small = 4096;
    ::setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the peer
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(client.IOHandler());
    ASSERT_NE(handler, nullptr);
    SharedStack()->SockSetOption(handler->SocketHandle()->OsSocket(), Id_SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    constexpr std::int64_t size = 8 << 20;
    auto stream = PatternStream(size);
    TEventRecorder events;
    events.Attach(client);
    client.SetSendBufferSize(static_cast<std::int32_t>(size));
    std::vector<std::string> work;
    {
        TPeerReader reader(peer, 60000, 16384, 1);
        client.SendStream(*stream);
        work = events.Events;
        client.CloseConnection();
        std::string received = reader.Join();
        EXPECT_EQ(received.size(), static_cast<std::size_t>(size));
        EXPECT_TRUE(received == Contents(*stream));
    }
    ASSERT_GE(work.size(), 3u);
    EXPECT_EQ(work.front(), "begin 1 " + std::to_string(size));
    EXPECT_EQ(work[work.size() - 2], "work 1 " + std::to_string(size));
    EXPECT_EQ(work.back(), "end 1");
    test::CloseFd(peer);
}

TEST(Output, AnInterceptThatDoublesEveryBlockDoublesTheWireAndTheTotals) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    TIdConnectionIntercept intercept(nullptr);
    intercept.OnSend = [](TIdConnectionIntercept*, TStream& AStream) {
        std::string block(static_cast<std::size_t>(AStream.Size()), '\0');
        AStream.ReadBuffer(block.data(), AStream.Size());
        AStream.WriteBuffer(block.data(), AStream.Size());
    };
    pair.Client.SetIntercept(&intercept);
    pair.Client.SetSendBufferSize(4096);
    auto stream = PatternStream(10000);
    pair.Client.SendStream(*stream);
    EXPECT_EQ(std::vector<std::string>(events.Events.begin(), events.Events.begin() + 5),
              (std::vector<std::string>{"begin 1 10000", "work 1 8192", "work 1 16384", "work 1 20000", "end 1"}));
    pair.Client.CloseConnection();
    std::string all = Contents(*stream), expected;
    for (std::size_t at = 0; at < all.size(); at += 4096) {
        std::string block = all.substr(at, 4096);
        expected += block + block;
    }
    EXPECT_EQ(pair.Received(), expected);
}

TEST(Output, APeerResetDuringALongSendRaisesASocketErrorAndClosesTheConnection) {
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
    test::TLoopbackListener listener;
    TIdTCPClient client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.OpenConnection();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    TEventRecorder events;
    events.Attach(client);
    client.SetSendBufferSize(65536);
    // The peer takes some of the data, then resets the connection.
    std::thread resetter([peer] {
        std::size_t taken = 0;
        char buffer[65536];
        while (taken < 200000) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            taken += static_cast<std::size_t>(n);
        }
        test::SetResetOnClose(peer);
        test::CloseFd(peer);
    });
    auto stream = PatternStream(32 << 20);
    // The send's own error, not what closing the dead socket afterwards reports.
    std::string error = ErrorText<EIdSocketError>([&] { client.SendStream(*stream); });
    resetter.join();
    EXPECT_EQ(error, "Socket Error # 10054\r\nConnection reset by peer.");
    EXPECT_FALSE(client.IsConnectionOpen());
    EXPECT_LT(stream->Position(), 32 << 20);
    EXPECT_EQ(events.Events.back(), "end 1");
    EXPECT_EQ(ErrorText<EIdException>([&] { client.CloseConnection(); }), "no error");
}

TEST(Output, ThePumpRunsAfterEverySendCallWhenItDoesNotWaitForIdle) {
    for (bool onlyWhenIdle : {false, true}) {
        TClientAndPeer pair;
        test::TRecordingApplication app;
        TIdAntiFreeze pump(nullptr);
        pump.SetOnlyWhenIdle(onlyWhenIdle);
        std::vector<int> pumpsAtWork;
        pair.Client.OnWork = [&](TComponent*, TWorkMode, std::int64_t) { pumpsAtWork.push_back(app.PumpCalls); };
        pair.Client.SetSendBufferSize(4096);
        auto stream = PatternStream(10000);
        pair.Client.SendStream(*stream);
        const std::vector<int> expected = onlyWhenIdle ? std::vector<int>{0, 0, 0} : std::vector<int>{1, 2, 3};
        EXPECT_EQ(pumpsAtWork, expected) << "only when idle " << onlyWhenIdle;
    }
}

TEST(Output, AnAbortFromInsideThePumpEndsTheTransferWithAnError) {
    struct Case {
        std::string Name;
        std::function<void(TIdTCPClient&)> Abort;
        std::string Error;
    };
    const Case cases[] = {
        {"drop socket", [](TIdTCPClient& C) { C.DropSocket(); }, "Connection Closed Gracefully."},
        {"close connection", [](TIdTCPClient& C) { C.CloseConnection(); }, "Not Connected"},
        {"handler error", [](TIdTCPClient&) { throw std::runtime_error("aborted by the user"); },
         "aborted by the user"},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        TEventRecorder events;
        events.Attach(pair.Client);
        test::TRecordingApplication app;
        TIdAntiFreeze pump(nullptr);
        pump.SetOnlyWhenIdle(false);
        app.OnPump = [&] {
            if (app.PumpCalls == 2) app.Post([&] { c.Abort(pair.Client); });
        };
        pair.Client.SetSendBufferSize(4096);
        auto stream = PatternStream(40000);
        std::string error = test::AnyErrorText([&] { pair.Client.SendStream(*stream); });
        EXPECT_EQ(error, c.Error) << c.Name;
        EXPECT_EQ(events.Events.back(), "end 1") << c.Name;
        // The transfer ends at the next block: nothing is sent after the abort.
        std::string lastWork;
        for (const std::string& event : events.Events)
            if (event.rfind("work 1 ", 0) == 0) lastWork = event;
        ASSERT_FALSE(lastWork.empty()) << c.Name;
        EXPECT_LE(std::stoll(lastWork.substr(7)), 3 * 4096) << c.Name;
        if (c.Name != "handler error") {
            EXPECT_FALSE(pair.Client.IsConnectionOpen()) << c.Name;
        }
    }
}

}  // namespace
}  // namespace morva

namespace morva {
namespace {

TEST(Output, APeerThatStopsReadingLeavesTheWindowServicedUntilAnAbortEndsTheSend) {
    struct Case {
        std::string Name;
        std::function<void(TIdTCPClient&)> Abort;
    };
    const Case cases[] = {
        {"drop socket", [](TIdTCPClient& C) { C.DropSocket(); }},
        {"close connection", [](TIdTCPClient& C) { C.CloseConnection(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TClientAndPeer pair;  // the peer never reads: the socket buffers fill up
        test::TRecordingApplication app;
        TIdAntiFreeze pump(nullptr);
        pump.SetIdleTimeOut(20);
        pump.SetOnlyWhenIdle(false);
        app.OnPump = [&] {
            if (app.PumpCalls == 10) app.Post([&] { c.Abort(pair.Client); });
        };
        const std::string block(64 << 20, 'x');  // far more than the socket buffers hold
        const std::int64_t start = MonotonicMs();
        EXPECT_NE(test::AnyErrorText([&] { pair.Client.WriteRaw(block.data(), std::ssize(block)); }), "no error");
        EXPECT_GE(app.PumpCalls, 10);
        EXPECT_LT(MonotonicMs() - start, 5000);
        EXPECT_FALSE(pair.Client.IsConnectionOpen());
    }
}

TEST(Output, ASendToASlowReaderWithThePumpArrivesWhole) {
    TClientAndPeer pair;
    test::TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(10);
    TPeerReader reader(pair.Peer, 30000, 65536, 2);
    auto stream = PatternStream(8 << 20);
    pair.Client.SetSendBufferSize(1 << 20);
    pair.Client.SendStream(*stream);
    pair.Client.CloseConnection();
    EXPECT_EQ(reader.Join(), Contents(*stream));
    EXPECT_GT(app.PumpCalls, 0);  // the sends waited for room in pumped slices
}

}  // namespace
}  // namespace morva
