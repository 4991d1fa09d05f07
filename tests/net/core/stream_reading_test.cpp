// Reading a connection into a stream until the peer closes, against a real peer on
// 127.0.0.1: the bytes and where they land, read work events, the size limit, a reset, a
// silent peer and a drop from a work handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/payload.h"
#include "net/core/connection_peer.h"

namespace morva {
namespace {

using test::ErrorText;
using test::TClientAndPeer;
using test::TEventRecorder;

TEST(StreamReading, EveryByteUntilThePeerClosesLandsAtTheStreamPositionWithRunningTotals) {
    struct Case {
        std::string Name;
        // These bytes come ahead of the ones sent later and count in the work totals.
        std::string Buffered;  // already in the input buffer when the read starts
        std::size_t Size;      // sent afterwards
        std::string Prefix;    // in the destination before, its position at the end of it
    };
    const std::vector<Case> cases = {
        {"nothing", "", 0, ""},
        {"one block", "", 1000, ""},
        {"many blocks", "", 300000, ""},
        {"bytes left in the buffer by a line read come first", "rest", 5000, ""},
        {"after what the stream holds", "", 2000, "head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TClientAndPeer pair;
        // Far smaller than the 300,000 bytes of the largest case, which therefore has to be put
        // together from many blocks.
        pair.Client.SetRecvBufferSize(4096);
        TEventRecorder events;
        events.Attach(pair.Client);
        if (!c.Buffered.empty()) {
            // The line read takes "line" and leaves "rest" for the stream read. The loop fills the
            // buffer until all of it has arrived, because TCP may deliver the two parts
            // separately.
            pair.Send("line\r\n" + c.Buffered);
            ASSERT_EQ(pair.Client.ReadTextLine(), "line");
            while (pair.Client.InputBuffer().UnreadCount() < static_cast<std::int64_t>(c.Buffered.size()))
                pair.Client.FillInputBuffer(true, 5000, true);
        }
        const std::string payload = test::Payload(c.Size);
        pair.Send(payload);
        pair.ClosePeer();
        TMemoryStream dest;
        // Writing the prefix moves the position to its end, so the read has to append after "head"
        // and not overwrite it.
        dest.WriteBuffer(c.Prefix.data(), static_cast<std::int64_t>(c.Prefix.size()));
        pair.Client.ReadStream(dest);

        const std::string expected = c.Prefix + c.Buffered + payload;
        EXPECT_TRUE(dest.ToString() == expected) << dest.Size() << " bytes instead of " << expected.size();
        EXPECT_EQ(dest.Position(), static_cast<std::int64_t>(expected.size()));
        // Status events and the disconnect are left out, because only the order begin, work, end
        // is checked.
        std::vector<std::string> work;
        for (const std::string& event : events.Events)
            if (event.rfind("status", 0) != 0 && event != "disconnected") work.push_back(event);
        ASSERT_GE(work.size(), 2u);
        EXPECT_EQ(work.front(), "begin 0 0");
        EXPECT_EQ(work.back(), "end 0");
        std::int64_t last = 0;
        // Covers the entries between begin and end. Cutting seven characters removes "work 0 " and
        // leaves the running total, which has to grow with each event. When nothing was sent the
        // loop does not run and the last total stays 0.
        for (std::size_t i = 1; i + 1 < work.size(); ++i) {
            ASSERT_EQ(work[i].rfind("work 0 ", 0), 0u) << work[i];
            const std::int64_t total = std::stoll(work[i].substr(7));
            EXPECT_GT(total, last);
            last = total;
        }
        // Buffered bytes count, the prefix does not: "rest" with 5,000 bytes ends at 5,004, while
        // the "head" case ends at 2,000 although the stream holds 2,004.
        EXPECT_EQ(last, static_cast<std::int64_t>(c.Buffered.size() + c.Size));
        EXPECT_FALSE(pair.Client.IsConnectionOpen());
    }
}

TEST(StreamReading, TheLimitAdmitsExactlyItsBytesAndStopsAtTheBlockThatCrossesIt) {
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "one byte over" : "exactly the limit");
        TClientAndPeer pair;
        pair.Client.SetRecvBufferSize(1000);
        TEventRecorder events;
        events.Attach(pair.Client);
        const std::string payload = test::Payload(over ? 10001 : 10000);
        pair.Send(payload);
        // At exactly the limit the read must go on until the close, so the peer has to close. With
        // one byte over, the peer stays open, which proves that the limit ended the read.
        if (!over) pair.ClosePeer();
        TMemoryStream dest;
        if (over) {
            EXPECT_EQ(ErrorText<EIdDataLimitExceeded>([&] { pair.Client.ReadStream(dest, 10000); }),
                      "More than 10000 bytes arrived; reading stopped.");
            // Whole blocks only: the block that crosses the limit is not written.
            EXPECT_LE(dest.Size(), 10000);
            // How the bytes are split into blocks can vary, so the test asks for a correct
            // beginning of the payload and not for a fixed size.
            EXPECT_TRUE(dest.ToString() == payload.substr(0, static_cast<std::size_t>(dest.Size())));
            EXPECT_EQ(events.Events.back(), "end 0");
            EXPECT_TRUE(pair.Client.IsConnectionOpen());  // the caller decides what to do with it
        } else {
            pair.Client.ReadStream(dest, 10000);
            EXPECT_TRUE(dest.ToString() == payload);
        }
    }
}

// What became of "abc" is left unchecked, since a reset may discard data that was not yet read.
TEST(StreamReading, APeerResetRaisesTheSocketErrorAfterEndingTheWorkUnit) {
    TClientAndPeer pair;
    TEventRecorder events;
    events.Attach(pair.Client);
    pair.Send("abc");
    pair.ResetPeer();
    TMemoryStream dest;
    try {
        pair.Client.ReadStream(dest);
        ADD_FAILURE() << "a reset ended the read like a close";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.SocketErrorCode(), 10054);
    }
    EXPECT_EQ(events.Events.back(), "end 0");
}

// The bytes that came before the time-out stay in the destination, so a caller can find a partial
// result after the error.
TEST(StreamReading, ASilentPeerEndsTheReadWithATimeout) {
    TClientAndPeer pair(200);
    pair.Send("abc");
    TMemoryStream dest;
    EXPECT_EQ(ErrorText<EIdReadTimeout>([&] { pair.Client.ReadStream(dest); }), "Read Timeout");
    EXPECT_EQ(dest.ToString(), "abc");
}

TEST(StreamReading, ADropFromAWorkHandlerEndsTheReadWithoutError) {
    TClientAndPeer pair;
    pair.Client.SetRecvBufferSize(1000);
    // Drops the socket at the first work event, in the middle of the read.
    pair.Client.OnWork = [&](TComponent*, TWorkMode, std::int64_t) { pair.Client.DropSocket(); };
    pair.Send(test::Payload(5000));
    TMemoryStream dest;
    pair.Client.ReadStream(dest);  // the peer keeps its side open: only the drop ends the read
    // At least one block was written, but not the whole payload.
    EXPECT_GT(dest.Size(), 0);
    EXPECT_LT(dest.Size(), 5000);
}

// The client was never connected; the read returns without an error and leaves the destination
// empty.
TEST(StreamReading, AConnectionThatIsNotOpenReadsNothing) {
    TIdTCPClient client(nullptr);
    TMemoryStream dest;
    client.ReadStream(dest);
    EXPECT_EQ(dest.Size(), 0);
}

}  // namespace
}  // namespace morva
