// Buffered input of a connection against a real peer on 127.0.0.1: filling the input
// buffer, the line reader, close and time-out detection, and read work events.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "fixtures/recording_application.h"
#include "net/core/connection_peer.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "platform/clock.h"

namespace morva {
namespace {

using test::AnyErrorText;
using test::ErrorText;
using test::TClientAndPeer;
using test::TEventRecorder;

// Counts the blocks the connection receives.
struct TReceiveCounter {
    TIdConnectionIntercept Intercept{nullptr};
    int Blocks = 0;
    explicit TReceiveCounter(TIdTCPConnection& AConnection) {
        // The lambda captures this, and the connection is given the address of Intercept, so a
        // counter has to stay where it was built.
        Intercept.OnReceive = [this](TIdConnectionIntercept*, TStream&) { ++Blocks; };
        // A connection holds a single intercept, so attaching a counter replaces one set earlier.
        AConnection.SetIntercept(&Intercept);
    }
};

TEST(LineReading, TwoLinesInOneBlockAreReadWithOneReceive) {
    TClientAndPeer pair;
    TReceiveCounter counter(pair.Client);
    pair.Send("a\r\nb\r\n");
    EXPECT_EQ(pair.Client.ReadTextLine(), "a");
    // The peer stays silent: a second wait for data would run out at once.
    pair.Client.SetReadTimeout(1);
    // This line has to come from the buffer, where the first receive already put it. One block for
    // two lines confirms that no second receive took place.
    EXPECT_EQ(pair.Client.ReadTextLine(), "b");
    EXPECT_EQ(counter.Blocks, 1);
    EXPECT_EQ(pair.Client.InputBuffer().UnreadCount(), 0);
}

TEST(LineReading, ALineSplitOverSeveralReceivesComesWholeOnceItsLFArrives) {
    struct Case {
        std::vector<std::string> Pieces;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {{"hel", "lo wo", "rld\r\n"}, {"hello world"}},
        {{"ab\r", "\n"}, {"ab"}},  // CR and LF in different receives
        {{"x", "y\nz", "\n"}, {"xy", "z"}},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        // Each receive makes the peer send the next piece, so every piece is a receive of its own.
        std::size_t next = 1;
        TReceiveCounter counter(pair.Client);
        // This replaces the callback set by the counter's constructor, so it has to count the
        // block itself.
        counter.Intercept.OnReceive = [&](TIdConnectionIntercept*, TStream&) {
            ++counter.Blocks;
            // The next piece is sent only after the previous block has been taken from the socket,
            // so the two cannot merge. The index starts at 1 because the first piece is sent by
            // hand below.
            if (next < c.Pieces.size()) pair.Send(c.Pieces[next++]);
        };
        pair.Send(c.Pieces[0]);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < c.Lines.size(); ++i) lines.push_back(pair.Client.ReadTextLine());
        EXPECT_EQ(lines, c.Lines) << c.Pieces[0];
        // In the third case "y\nz" completes "xy" and leaves "z" buffered, so three receives give
        // two lines.
        EXPECT_EQ(counter.Blocks, static_cast<int>(c.Pieces.size())) << c.Pieces[0];
    }
}

TEST(LineReading, LineEndsAreRemovedAndALoneCRStays) {
    struct Case {
        std::string Wire;
        std::string Line;
    };
    // Only a single CR directly before the LF belongs to the line end. "two\r\r\n" therefore keeps
    // its first CR, and a CR in the middle of a line is plain data.
    const Case cases[] = {
        {"crlf\r\n", "crlf"},
        {"lf\n", "lf"},
        {"a\rb\r\n", "a\rb"},
        {"a\rb\n", "a\rb"},
        {"two\r\r\n", "two\r"},
        {"\r\n", ""},
        {"\n", ""},
        {"\r\r\n", "\r"},
        {" spaced \r\n", " spaced "},
    };
    TClientAndPeer pair;
    std::string wire;
    // All cases travel as one stream over one connection, so a line cut at the wrong place would
    // also spoil the ones after it.
    for (const auto& c : cases) wire += c.Wire;
    pair.Send(wire);
    for (const auto& c : cases) EXPECT_EQ(pair.Client.ReadTextLine(), c.Line) << "wire: " << c.Wire;
    EXPECT_EQ(pair.Client.InputBuffer().UnreadCount(), 0);
}

TEST(LineReading, EmptyLinesAreReturnedByReadTextLineAndSkippedByReadNonEmptyLine) {
    const std::string wire = "\r\n\n \t \r\n  x  \r\nlast\r\n";
    {
        TClientAndPeer pair;
        pair.Send(wire);
        std::vector<std::string> lines;
        for (int i = 0; i < 5; ++i) lines.push_back(pair.Client.ReadTextLine());
        EXPECT_EQ(lines, (std::vector<std::string>{"", "", " \t ", "  x  ", "last"}));
    }
    {
        TClientAndPeer pair;
        pair.Send(wire);
        // Lines are trimmed before they are judged: the third one, a space, a tab and a space,
        // counts as blank. "x" is thus found at the fourth attempt.
        EXPECT_EQ(pair.Client.ReadNonEmptyLine(100), "x");  // blank lines skipped, then trimmed
        EXPECT_EQ(pair.Client.ReadNonEmptyLine(100), "last");
    }
    {
        // Out of attempts: the result is empty and the following lines stay buffered.
        TClientAndPeer pair;
        pair.Send(wire);
        // The two attempts use up the two empty lines at the front. The next read therefore
        // returns the third line, untrimmed.
        EXPECT_EQ(pair.Client.ReadNonEmptyLine(2), "");
        EXPECT_EQ(pair.Client.ReadTextLine(), " \t ");
    }
}

TEST(LineReading, MaxLineLengthIsEnforcedBySplittingOrRaising) {
    struct Case {
        std::int32_t MaxLength;
        TIdMaxLineAction Action;
        std::size_t Length;
        std::vector<std::size_t> LineLengths;  // empty: raises
    };
    // The limit is inclusive: 16384 characters pass, and one more raises or is split off. With
    // splitting, 40000 gives 16384 + 16384 + 7232. A limit of 0 switches the check off.
    const Case cases[] = {
        {16384, maException, 16384, {16384}},
        {16384, maException, 16385, {}},
        {16384, maSplit, 16384, {16384}},
        {16384, maSplit, 16385, {16384, 1}},
        {16384, maSplit, 40000, {16384, 16384, 7232}},
        {0, maException, 100000, {100000}},
        {10, maException, 10, {10}},
        {10, maException, 11, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.MaxLength) + (c.Action == maSplit ? " split " : " raise ") +
                     std::to_string(c.Length));
        TClientAndPeer pair;
        pair.Client.SetMaxLineLength(c.MaxLength);
        pair.Client.SetMaxLineAction(c.Action);
        std::string line;
        // The repeating alphabet makes lost, doubled or swapped bytes at a split visible when the
        // pieces are joined again.
        for (std::size_t i = 0; i < c.Length; ++i) line += static_cast<char>('a' + i % 26);
        // LF alone ends the line: a CR before it would count as the line's last character
        // until the line has been taken.
        const std::string wire = line + "\nnext\n";
        std::thread sender([&] { test::SendAllTo(pair.Peer, wire); });  // may exceed what the socket buffers hold
        // Joins the sender on every way out of the loop body, including the continue below and a
        // failed ASSERT, which returns. Destroying a thread that is still joinable would end the
        // program. Being declared last, it joins before wire and pair are destroyed.
        struct TJoin {
            std::thread& Thread;
            ~TJoin() { Thread.join(); }
        } join{sender};
        if (c.LineLengths.empty()) {
            EXPECT_EQ(ErrorText<EIdReadLnMaxLineLengthExceeded>([&] { pair.Client.ReadTextLine(); }),
                      "Max line length exceeded.");
            // Nothing was taken: the whole line is still buffered (what has arrived of it).
            TIdManagedBuffer& buffer = pair.Client.InputBuffer();
            ASSERT_GT(buffer.UnreadCount(), c.MaxLength);
            // The sender may still be writing, so the buffer is compared with the beginning of the
            // wire text, as long as what has arrived.
            EXPECT_EQ(std::string(buffer.UnreadMemory(), static_cast<std::size_t>(buffer.UnreadCount())),
                      wire.substr(0, static_cast<std::size_t>(buffer.UnreadCount())));
            continue;
        }
        std::string joined;
        for (std::size_t expected : c.LineLengths) {
            std::string piece = pair.Client.ReadTextLine();
            EXPECT_EQ(piece.size(), expected);
            joined += piece;
        }
        EXPECT_EQ(joined, line);
        // The LF was taken together with the last piece. If it had been left behind, an empty line
        // would come before "next".
        EXPECT_EQ(pair.Client.ReadTextLine(), "next");
    }
}

TEST(LineReading, APartialLineThenCloseGivesAnEmptyLineThenClosedGracefully) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    pair.Send("partial");
    pair.ClosePeer();
    // The read that discovers the close returns an empty string and does not raise, because unread
    // bytes are still in the buffer. Only the following read raises.
    EXPECT_EQ(pair.Client.ReadTextLine(), "");
    EXPECT_EQ(pair.Client.InputBuffer().UnreadCount(), 7);  // the partial line stays buffered
    EXPECT_EQ(events.Events, (std::vector<std::string>{"status Disconnected.", "disconnected"}));
    EXPECT_FALSE(pair.Client.IsConnectionOpen());
    EXPECT_EQ(ErrorText<EIdConnClosedGracefully>([&] { pair.Client.ReadTextLine(); }),
              "Connection Closed Gracefully.");
    EXPECT_EQ(events.Events.size(), 2u);  // the close is reported once
}

TEST(LineReading, ACloseAfterACompleteLineStillDeliversTheLineAndReportsTheCloseOnce) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    pair.Send("complete\r\n");
    pair.ClosePeer();
    // The complete line is delivered even though the peer has already closed; the close surfaces
    // at the next read, when the buffer is empty.
    EXPECT_EQ(pair.Client.ReadTextLine(), "complete");
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(ErrorText<EIdConnClosedGracefully>([&] { pair.Client.ReadTextLine(); }),
                  "Connection Closed Gracefully.");
    // Status first, then the event, each once although the read failed three times.
    EXPECT_EQ(events.Events, (std::vector<std::string>{"status Disconnected.", "disconnected"}));
    EXPECT_FALSE(pair.Client.IsConnectionOpen());
    EXPECT_NE(pair.Client.IOHandler(), nullptr);  // a close by the peer keeps the I/O handler
}

TEST(LineReading, APeerResetRaisesTheSocketErrorAndLeavesTheSocketOpen) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    // The peer closes with a linger time of zero, which sends a reset instead of an orderly end of
    // stream.
    pair.ResetPeer();
    try {
        pair.Client.ReadTextLine();
        ADD_FAILURE() << "read a line";
    } catch (const EIdSocketError& error) {
        // The code is checked as well as the text, which is why the exception is caught here
        // instead of going through ErrorText.
        EXPECT_EQ(error.SocketErrorCode(), 10054);
        EXPECT_STREQ(error.what(), "Socket Error # 10054\r\nConnection reset by peer.");
    }
    EXPECT_TRUE(pair.Client.IsConnectionOpen());  // only a close or a tolerated error drops the socket
    EXPECT_TRUE(events.Events.empty());
    // After the reset the socket still counts as open, so closing it is left to the caller and
    // must not raise a second error.
    EXPECT_EQ(AnyErrorText([&] { pair.Client.CloseConnection(); }), "no error");
}

TEST(LineReading, ASocketDroppedFromInsideThePumpEndsAWaitingReadWithoutLimit) {
    // The read has no time limit, so only the drop, or the guard in the pump below, can end it.
    TClientAndPeer pair(0);
    test::TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    pump.SetIdleTimeOut(20);
    app.OnPump = [&] {
        // The drop is posted to the application instead of being made directly in this callback,
        // and it happens once, at the third pump call, when the read is already waiting.
        if (app.PumpCalls == 3) app.Post([&] { pair.Client.DropSocket(); });
        // With no time-out to bound the read, this exception stops a read that ignores the drop.
        // Its text differs from the expected one, so the test then fails.
        if (app.PumpCalls > 500) throw std::runtime_error("the read went on after the drop");
    };
    EXPECT_EQ(AnyErrorText([&] { pair.Client.ReadTextLine(); }), "Connection Closed Gracefully.");
    EXPECT_FALSE(pair.Client.IsConnectionOpen());
}

TEST(LineReading, ASilentPeerMakesTheReadTimeOutAndKeepsBufferedBytes) {
    TClientAndPeer pair(300);
    pair.Send("part");
    std::int64_t start = MonotonicMs();
    EXPECT_EQ(ErrorText<EIdReadTimeout>([&] { pair.Client.ReadTextLine(); }), "Read Timeout");
    // The lower bound shows that the read really waited. It lies 50 milliseconds under the
    // time-out to allow for coarse timers.
    EXPECT_GE(MonotonicMs() - start, 250);
    EXPECT_EQ(pair.Client.InputBuffer().UnreadCount(), 4);
    EXPECT_TRUE(pair.Client.IsConnectionOpen());
    // The time-out took nothing from the buffer, so "part" joins with "ial" to give the whole
    // line.
    pair.Send("ial\r\n");  // the line completes later and reads whole
    EXPECT_EQ(pair.Client.ReadTextLine(), "partial");
}

TEST(LineReading, AnExplicitTimeoutWithoutRaisingReturnsMinusOne) {
    TClientAndPeer pair;
    // The last argument decides how a time-out is told: false gives the result -1, true raises. On
    // success the result is the number of bytes added, 3 for "xyz" below.
    EXPECT_EQ(pair.Client.FillInputBuffer(true, 50, false), -1);
    EXPECT_EQ(ErrorText<EIdReadTimeout>([&] { pair.Client.FillInputBuffer(true, 50, true); }), "Read Timeout");
    pair.Send("xyz");
    EXPECT_EQ(pair.Client.FillInputBuffer(true, 5000, true), 3);
}

TEST(LineReading, ReadingManySmallLinesPacksTheConsumedFrontAndKeepsTheUnreadBytes) {
    TClientAndPeer pair;
    pair.Client.SetRecvBufferSize(65536);
    auto lineText = [](int ANumber) {
        // The padding fills any line number up to 99 characters. With its LF each line is 100
        // bytes, so 500 lines make the 50000 bytes awaited below.
        std::string text = "line " + std::to_string(ANumber) + " ";
        return text + std::string(99 - text.size(), '.');  // 99 characters and LF: 100 bytes
    };
    std::string wire;
    for (int i = 0; i < 500; ++i) wire += lineText(i) + "\n";
    // Everything is sent before the client reads, so the socket buffers have to hold all 50000
    // bytes; a blocking send on this thread would otherwise never return.
    pair.Send(wire);
    TIdManagedBuffer& buffer = pair.Client.InputBuffer();
    while (buffer.UnreadCount() < 50000) pair.Client.FillInputBuffer(true, -1, true);
    ASSERT_EQ(buffer.UnreadCount(), 50000);

    for (int i = 0; i < 400; ++i) ASSERT_EQ(pair.Client.ReadTextLine(), lineText(i));
    // 40000 bytes were read: without packing the consumed front would hold all of them.
    EXPECT_LT(buffer.ConsumedCount(), TIdManagedBuffer::PackThreshold);
    ASSERT_EQ(buffer.UnreadCount(), 10000);
    // Packing moves the unread bytes to the front of the storage. Comparing all 10000 of them with
    // the tail of the wire text shows that the move kept them intact.
    EXPECT_EQ(std::string(buffer.UnreadMemory(), 10000), wire.substr(40000));
    for (int i = 400; i < 500; ++i) ASSERT_EQ(pair.Client.ReadTextLine(), lineText(i));
    EXPECT_EQ(buffer.UnreadCount(), 0);
}

TEST(LineReading, ASCIIFilterClearsTheTopBitBeforeBytesEnterTheBuffer) {
    struct Case {
        bool Filter;
        std::string Wire;
        std::vector<std::string> Lines;
    };
    // Clearing the top bit turns 0xC1 into 0x41, "A", and 0xE9 into 0x69, "i". 0x80 becomes a NUL
    // that stays in the line, hence the strings with explicit lengths. The literals are split
    // before "b" because it would otherwise be read as another hex digit.
    const Case cases[] = {
        {true, "\xC1\xE9z\n", {"Aiz"}},
        {false, "\xC1\xE9z\n", {"\xC1\xE9z"}},
        {true, std::string("a\x80" "b\n", 4), {std::string("a\0b", 3)}},
        {true, "a\x8A" "b\n", {"a", "b"}},  // 0x8A becomes LF and ends a line
        {false, "a\x8A" "b\n", {"a\x8A" "b"}},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        pair.Client.SetASCIIFilter(c.Filter);
        pair.Send(c.Wire);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < c.Lines.size(); ++i) lines.push_back(pair.Client.ReadTextLine());
        EXPECT_EQ(lines, c.Lines) << "filter " << c.Filter;
    }
}

TEST(LineReading, AnInterceptThatEnlargesReceivedBlocksFillsTheBufferWithTheEnlargedBytes) {
    TClientAndPeer pair;
    TIdConnectionIntercept intercept(nullptr);
    std::vector<std::string> seen;
    intercept.OnReceive = [&](TIdConnectionIntercept*, TStream& AStream) {
        seen.push_back(std::to_string(AStream.Position()) + "/" + std::to_string(AStream.Size()));
        // The stream stands at its start, so writing without this seek would overwrite received
        // bytes instead of appending to them.
        AStream.Seek(0, soEnd);
        AStream.Write("+X", 2);
    };
    pair.Client.SetIntercept(&intercept);
    pair.Send("hello");
    // The result counts what entered the buffer, not what came from the socket: 5 received bytes
    // plus the 2 added ones.
    EXPECT_EQ(pair.Client.FillInputBuffer(true, 5000, true), 7);
    TIdManagedBuffer& buffer = pair.Client.InputBuffer();
    EXPECT_EQ(std::string(buffer.UnreadMemory(), static_cast<std::size_t>(buffer.UnreadCount())), "hello+X");
    pair.Send("bye\n");
    // The first "+X" now lies inside the line, ahead of "bye". The second was added after the LF
    // and so stays in the buffer.
    EXPECT_EQ(pair.Client.ReadTextLine(), "hello+Xbye");
    EXPECT_EQ(std::string(buffer.UnreadMemory(), static_cast<std::size_t>(buffer.UnreadCount())), "+X");
    // The intercept got each block at its start, holding exactly the bytes received.
    EXPECT_EQ(seen, (std::vector<std::string>{"0/5", "0/4"}));
}

TEST(LineReading, ReadingWithoutAnIOHandlerRaisesNotConnected) {
    auto check = [](TIdTCPClient& AClient, const std::string& AWhen) {
        EXPECT_EQ(ErrorText<EIdNotConnected>([&] { AClient.ReadTextLine(); }), "Not Connected") << AWhen;
        EXPECT_EQ(ErrorText<EIdNotConnected>([&] { AClient.ReadNonEmptyLine(3); }), "Not Connected") << AWhen;
        EXPECT_EQ(ErrorText<EIdNotConnected>([&] { AClient.FillInputBuffer(true, 100, true); }), "Not Connected")
            << AWhen;
        // With false as the first argument, a fill without a handler gives 0 instead of raising.
        EXPECT_EQ(AClient.FillInputBuffer(false, 100, true), 0) << AWhen;
        EXPECT_FALSE(AClient.IsConnectionOpen()) << AWhen;
    };
    {
        TIdTCPClient never(nullptr);
        check(never, "never opened");
    }
    {
        TClientAndPeer pair;
        pair.Send("no line end");
        // Leaves 11 bytes in the buffer before the close, so the checks also cover a client that
        // had unread input when its handler went away.
        ASSERT_EQ(pair.Client.FillInputBuffer(true, 5000, true), 11);
        pair.Client.CloseConnection();  // frees the owned I/O handler
        ASSERT_EQ(pair.Client.IOHandler(), nullptr);
        check(pair.Client, "closed");
    }
}

TEST(LineReading, AfterTheSocketWasDroppedBufferedBytesStayReadable) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    // These are 11 bytes: 7 for "whole" with its line end and 4 for the unfinished "part". All
    // must be buffered before the drop, as nothing more can be received after it.
    pair.Send("whole\r\npart");
    while (pair.Client.InputBuffer().UnreadCount() < 11) pair.Client.FillInputBuffer(true, -1, true);
    pair.Client.DropSocket();
    // A complete line is served from the buffer without looking at the socket.
    EXPECT_EQ(pair.Client.ReadTextLine(), "whole");
    // Bytes are buffered: a fill does not report the close but finds nothing to read from.
    EXPECT_EQ(ErrorText<EIdNotConnected>([&] { pair.Client.FillInputBuffer(true, -1, true); }), "Not Connected");
    EXPECT_EQ(pair.Client.FillInputBuffer(false, -1, true), 0);
    // The line reader ignores an incomplete line once the connection is closed.
    EXPECT_EQ(ErrorText<EIdConnClosedGracefully>([&] { pair.Client.ReadTextLine(); }),
              "Connection Closed Gracefully.");
    // The incomplete line was neither returned nor thrown away by the failed reads.
    EXPECT_EQ(pair.Client.InputBuffer().UnreadCount(), 4);
    EXPECT_TRUE(events.Events.empty());  // a dropped socket reports nothing
}

TEST(LineReading, ReadWorkIsCountedWhenBytesAreTakenAndOnlyInsideAReadUnit) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    pair.Send("abc\r\nde\nfg\n");
    EXPECT_EQ(pair.Client.ReadTextLine(), "abc");
    EXPECT_TRUE(events.Events.empty());  // no read unit open

    // The earlier line of 5 bytes was taken with no unit open and is not made up for, so the count
    // starts at zero here.
    pair.Client.StartWork(wmRead, 6);
    EXPECT_EQ(pair.Client.ReadTextLine(), "de");
    pair.Send("hi\n");
    pair.Client.FillInputBuffer(true, 5000, true);  // arriving bytes are not read work yet
    EXPECT_EQ(pair.Client.ReadTextLine(), "fg");
    EXPECT_EQ(pair.Client.ReadTextLine(), "hi");
    pair.Client.FinishWork(wmRead);
    // Each line counts with its LF, 3 bytes apiece. The last count of 9 passes the announced 6, so
    // the maximum is only passed on to the begin event and does not cap the count.
    EXPECT_EQ(events.Events, (std::vector<std::string>{"begin 0 6", "work 0 3", "work 0 6", "work 0 9", "end 0"}));
}

}  // namespace
}  // namespace morva
