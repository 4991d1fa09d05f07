// The command/reply exchange of a connection against a real peer on 127.0.0.1: reading
// single and multi-line replies and the bound on their size, checking codes, and sending
// commands.
#include <gtest/gtest.h>

#include <poll.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "net/core/connection_peer.h"
#include "net/observe/intercept.h"

namespace morva {
namespace {

using test::AnyErrorText;
using test::ErrorText;
using test::TClientAndPeer;

using Lines = std::vector<std::string>;

TEST(ReplyExchange, RepliesAreReadWholeAndSplitIntoCodeAndText) {
    struct Case {
        std::string Wire;
        std::int32_t Code;
        std::string TextCode;
        Lines Text;
    };
    const Case cases[] = {
        {"220 Service ready\r\n", 220, "220", {"Service ready"}},
        {"220-first\r\n220-second\r\n220 last\r\n", 220, "220", {"first", "second", "last"}},
        {"230-Hello\r\nThis is text\r\n230 Done\r\n", 230, "230", {"Hello", " is text", "Done"}},
        {"211-status\r\n211\r\n", 211, "211", {"status", ""}},
        {"220-a\r\n220-b\r\n220 c\r\n", 220, "220", {"a", "b", "c"}},
        {"220-a\r\n\r\n   \r\n\n220 c\r\n", 220, "220", {"a", "c"}},
        {"200\r\n", 200, "200", {""}},
        {"\r\n \r\n331 Password required\n", 331, "331", {"Password required"}},
        {"  250 ok  \r\n", 250, "250", {"ok"}},
        {"226-x\r\n226 \r\n", 226, "226", {"x", ""}},  // trimmed to "226": shorter than four
        // Other short lines are text: a feature " MD5", a banner's "*", another code.
        {"211-Features:\r\n MD5\r\n CCC\r\n MDTM\r\n211 End\r\n", 211, "211", {"Features:", "", "", "", "End"}},
        {"220-Welcome\r\n*\r\n** **\r\n220 ready\r\n", 220, "220", {"Welcome", "", "*", "ready"}},
        {"211-a\r\n212\r\n21\r\n211 b\r\n", 211, "211", {"a", "", "", "b"}},
        {"abc-x\r\nABC y\r\n", 0, "abc", {"x", "y"}},  // the end marker ignores letter case
        {"abc def\r\n", 0, "abc", {"def"}},
    };
    TClientAndPeer pair;
    std::string wire;
    for (const auto& c : cases) wire += c.Wire + "999 next\r\n";  // each reply must end where it should
    pair.Send(wire);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Wire);
        EXPECT_EQ(pair.Client.ReadReply({}), static_cast<std::int16_t>(c.Code));
        EXPECT_EQ(pair.Client.LastReply().NumericCode(), c.Code);
        EXPECT_EQ(pair.Client.LastReply().TextCode(), c.TextCode);
        EXPECT_EQ(pair.Client.LastReply().Text(), c.Text);
        EXPECT_EQ(pair.Client.ReadReply({999}), 999);
    }
}

TEST(ReplyExchange, ARefusedReplyRaisesItsCodeAndItsTextLinesEachEndedByCRLF) {
    struct Case {
        std::string Wire;
        // The codes the caller would accept; in each row the reply's code is missing from them.
        TIdReplyCodes Allowed;
        std::int32_t Code;
        std::string Message;
    };
    // The message is built from the text lines without their codes, each with CRLF added. "550-No
    // such" and "550 file." give "No such\r\nfile.\r\n", and "421" has one empty text line, so its
    // message is a lone CRLF. "abc def" has code 0, which is refused like any other code not in
    // the list.
    const Case cases[] = {
        {"530 Login incorrect.\r\n", {230, 331}, 530, "Login incorrect.\r\n"},
        {"550-No such\r\n550 file.\r\n", {250}, 550, "No such\r\nfile.\r\n"},
        {"abc def\r\n", {200, 500}, 0, "def\r\n"},
        {"421\r\n", {220}, 421, "\r\n"},
    };
    // The connection is shared by all cases, which also shows that a refused reply is consumed
    // whole and leaves the connection usable for the next read.
    TClientAndPeer pair;
    for (const auto& c : cases) {
        pair.Send(c.Wire);
        try {
            pair.Client.ReadReply(c.Allowed);
            ADD_FAILURE() << "accepted " << c.Wire;
        } catch (const EIdProtocolReplyError& error) {
            EXPECT_EQ(error.ReplyCode(), c.Code) << c.Wire;
            EXPECT_EQ(std::string(error.what()), c.Message) << c.Wire;
        }
        EXPECT_EQ(pair.Client.LastReply().NumericCode(), c.Code) << c.Wire;  // kept for the caller
    }
}

TEST(ReplyExchange, AnEmptyListOrTheSingleCodeMinusOneAcceptsAnyReply) {
    struct Case {
        std::string Wire;
        std::int16_t Allowed;  // single-code form
        std::string Outcome;   // the returned code, or the error message
    };
    // The first two rows pass only because -1 switches the check off: "abc def" comes back as 0
    // and 599 as itself. The same 200 then accepts "200 ok" and refuses "500 no", whose text
    // becomes the outcome. In the last row 0 is asked for and "000 zero" delivers it.
    const Case cases[] = {
        {"abc def\r\n", -1, "0"},
        {"599 whatever\r\n", -1, "599"},
        {"200 ok\r\n", 200, "200"},
        {"500 no\r\n", 200, "no\r\n"},
        {"000 zero\r\n", 0, "0"},
    };
    TClientAndPeer pair;
    for (const auto& c : cases) {
        // The answer is sent before the command, so SendCommand finds it without a second thread
        // playing the peer.
        pair.Send(c.Wire);
        std::string outcome;
        try {
            outcome = std::to_string(pair.Client.SendCommand("NOOP", c.Allowed));
        } catch (const EIdProtocolReplyError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.Outcome) << c.Wire;
    }
    pair.Send("abc def\r\n");
    EXPECT_EQ(pair.Client.ReadReply({}), 0);
    pair.Client.CloseConnection();
    // One NOOP for each of the five rows; the ReadReply after the loop sends nothing.
    EXPECT_EQ(pair.Received(), "NOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\n");
}

TEST(ReplyExchange, SendCommandWritesTheLineInOneWriteAndThenReadsTheAnswer) {
    TClientAndPeer pair;
    TIdConnectionIntercept intercept(nullptr);
    std::vector<std::string> writes;
    // The handler runs once for each write and notes its block, so a command and its line end sent
    // separately would show as two entries. It reads the stream to its end, and the peer must
    // still receive the full command.
    intercept.OnSend = [&](TIdConnectionIntercept*, TStream& AStream) {
        std::string block(static_cast<std::size_t>(AStream.Size()), '\0');
        AStream.ReadBuffer(block.data(), AStream.Size());
        writes.push_back(block);
    };
    pair.Client.SetIntercept(&intercept);
    // The peer answers only once the whole command has arrived.
    std::string command;
    // The peer needs its own thread because SendCommand does not return before the answer is
    // there. If no command comes within 10 seconds, or the connection ends, the thread leaves
    // without answering, so the join below cannot hang on it.
    std::thread peer([&] {
        char buffer[256];
        // TCP may deliver the line in pieces, so the loop collects until the line feed is in.
        while (command.find('\n') == std::string::npos) {
            pollfd p{pair.Peer, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;
            ssize_t n = ::recv(pair.Peer, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            command.append(buffer, static_cast<std::size_t>(n));
        }
        test::SendAllTo(pair.Peer, "250-Directory\r\n250 changed\r\n");
    });
    std::int16_t code = 0;
    // Errors are turned into text here because an exception that left the test with the thread
    // still joinable would end the whole program.
    std::string error = AnyErrorText([&] { code = pair.Client.SendCommand("CWD /httpdocs", TIdReplyCodes{200, 250}); });
    peer.join();
    // Checked only after the join, since the peer thread fills the command string.
    EXPECT_EQ(error, "no error");
    EXPECT_EQ(code, 250);
    EXPECT_EQ(command, "CWD /httpdocs\r\n");
    EXPECT_EQ(writes, Lines{"CWD /httpdocs\r\n"});
    EXPECT_EQ(pair.Client.LastReply().Text(), (Lines{"Directory", "changed"}));
}

TEST(ReplyExchange, AWriteFailurePropagatesBeforeAnyReplyIsRead) {
    enum TBreak { RefusingIntercept, DroppedSocket, PeerReset };
    struct Case {
        std::string Name;
        TBreak Break;
        std::string Error;
    };
    const Case cases[] = {
        {"intercept", RefusingIntercept, "write refused"},
        {"dropped socket", DroppedSocket, "Connection Closed Gracefully."},
        // the send's own error, not the "not connected" of the close after it
        {"peer reset", PeerReset, "Socket Error # 10054\r\nConnection reset by peer."},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        TIdConnectionIntercept intercept(nullptr);
        pair.Client.SetIntercept(&intercept);
        pair.Send("220 greeting\r\n");
        ASSERT_EQ(pair.Client.ReadReply({220}), 220);
        // The answer waits in the input buffer before the write fails. A SendCommand that went on
        // to read would find its 200 there and report success, so the error below proves that it
        // stopped at the write. The line is 17 characters plus CRLF, hence 19 bytes.
        pair.Send("200 waiting reply\r\n");
        while (pair.Client.InputBuffer().UnreadCount() < 19) pair.Client.FillInputBuffer(true, -1, true);
        switch (c.Break) {
            case RefusingIntercept:
                intercept.OnSend = [](TIdConnectionIntercept*, TStream&) { throw std::runtime_error("write refused"); };
                break;
            case DroppedSocket: pair.Client.DropSocket(); break;
            case PeerReset: pair.ResetPeer(); break;
        }

        EXPECT_EQ(AnyErrorText([&] { pair.Client.SendCommand("NOOP", TIdReplyCodes{200}); }), c.Error) << c.Name;
        // Still the greeting's code. The 19 bytes stay in the buffer even when the socket was
        // dropped or reset.
        EXPECT_EQ(pair.Client.LastReply().NumericCode(), 220) << c.Name;
        EXPECT_EQ(pair.Client.InputBuffer().UnreadCount(), 19) << c.Name;  // the waiting reply was not read
        // Only this break leaves the socket working. With the handler removed, the waiting reply
        // can be read as usual.
        if (c.Break == RefusingIntercept) {
            intercept.OnSend = nullptr;
            EXPECT_EQ(pair.Client.ReadReply({200}), 200) << c.Name;
        }
    }
}

TEST(ReplyExchange, LastReplyKeepsThePreviousReplyWhenAReadFailsMidReply) {
    struct Case {
        std::string Name;
        std::string Rest;  // sent after the first line of a multi-line reply
        bool ClosePeer;
        std::string Error;
    };
    // In every case "220-first" has already been sent as the start of a reply when the read fails,
    // so a reader that filled the last reply line by line would leave "first" behind in it.
    // "220-sec" has no line end: the read then ends through the close or through the time-out.
    const Case cases[] = {
        {"close", "220-sec", true, "Connection Closed Gracefully."},
        {"time-out", "220-sec", false, "Read Timeout"},
        {"over-long line", std::string(20000, 'x') + "\r\n220 end\r\n", false, "Max line length exceeded."},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair(300);
        pair.Send("200 previous\r\n");
        ASSERT_EQ(pair.Client.ReadReply({200}), 200);
        pair.Send("220-first\r\n" + c.Rest);
        if (c.ClosePeer) pair.ClosePeer();
        EXPECT_EQ(AnyErrorText([&] { pair.Client.ReadReply({220}); }), c.Error) << c.Name;
        EXPECT_EQ(pair.Client.LastReply().NumericCode(), 200) << c.Name;
        EXPECT_EQ(pair.Client.LastReply().Text(), Lines{"previous"}) << c.Name;
    }
}

// A reply may be long but not endless: past 10,000 lines or 1 MiB, blank lines included, or
// with one line over the maximum line length, it is refused with the error of an over-long
// line and the connection is dropped, also when the server would go on sending forever. The reply before it stays the last reply.
TEST(ReplyExchange, AReplyIsBoundedInLinesAndBytes) {
    auto repeated = [](int ACount, const std::string& ALine) {
        std::string all;
        for (int i = 0; i < ACount; ++i) all += ALine + "\r\n";
        return all;
    };
    // With its CRLF such a line takes 16,002 bytes.
    const std::string wide = "211-" + std::string(15996, 'x');  // 16,000 bytes, under MaxLineLength
    struct Case {
        std::string Name;
        std::string Middle;  // between "211-first" and "211 end"; empty: lines without end
        std::string Error;
        std::size_t TextLines;
    };
    // The first and last line count too: 9,998 lines between them make exactly 10,000, and one
    // more is refused. Sixty wide lines are 960,120 bytes, and the 20 bytes of "211-first" and
    // "211 end" with their line ends make 960,140, below the 1,048,576 of 1 MiB; seventy pass it.
    // Blank lines would leave no text, yet 10,000 of them still reach the bound.
    const Case cases[] = {
        {"10,000 lines", repeated(9998, "211-line"), "no error", 10000},
        {"10,001 lines", repeated(9999, "211-line"), "Max line length exceeded.", 0},
        {"62 lines, 960,140 bytes", repeated(60, wide), "no error", 62},
        {"72 lines, 1,120,140 bytes", repeated(70, wide), "Max line length exceeded.", 0},
        {"10,000 blank lines", repeated(10000, ""), "Max line length exceeded.", 0},
        {"endless", "", "Max line length exceeded.", 0},
        {"one line over MaxLineLength", "211-" + std::string(16400, 'x') + "\r\n", "Max line length exceeded.", 0},
    };
    for (const auto& c : cases) {
        TClientAndPeer pair;
        pair.Send("200 previous\r\n");
        ASSERT_EQ(pair.Client.ReadReply({200}), 200);
        // The sender runs beside the reader because these replies can be larger than the socket
        // buffers; sending everything first could block before any reading began.
        std::thread server([&] {
            if (!c.Middle.empty()) {
                test::SendAllTo(pair.Peer, "211-first\r\n" + c.Middle + "211 end\r\n");
                return;
            }
            // Until the client drops the connection; 64 MiB at most, so that a client
            // without a bound fails the test instead of filling the memory.
            const std::string block = repeated(1000, "211-" + std::string(100, 'x'));
            // The loop has no body: its condition does the sending and stops as soon as SendAllTo
            // reports failure.
            for (std::size_t sent = 0; sent < (64u << 20) && test::SendAllTo(pair.Peer, block); sent += block.size()) {
            }
        });
        const std::string error = AnyErrorText([&] { pair.Client.ReadReply({211}); });
        server.join();
        EXPECT_EQ(error, c.Error) << c.Name;
        if (c.Error == "no error") {
            EXPECT_EQ(pair.Client.LastReply().Text().size(), c.TextLines) << c.Name;
            EXPECT_TRUE(pair.Client.IsConnectionOpen()) << c.Name;
        } else {
            // A refused reply leaves both marks at once: the record still shows the earlier 200,
            // and the connection is closed, so the rest of the reply cannot be taken for the next
            // one.
            EXPECT_EQ(pair.Client.LastReply().NumericCode(), 200) << c.Name;
            EXPECT_FALSE(pair.Client.IsConnectionOpen()) << c.Name;
        }
    }
}

}  // namespace
}  // namespace morva
