/*
 * Pushes memory streams through chains of connection intercepts, and through the event log built
 * on them, and compares what the handlers saw with an exact list of text lines. A test makes its
 * components under one owner, hooks them up with Record or RecordLog, calls the outer intercept
 * and then checks the shared FEvents. Data passes from outer to nested on send and from nested to
 * outer on receive, so the order of the lines is the main evidence. LogTest supplies a log that
 * starts inactive; a test has to activate it before reports can appear.
 */
#include "net/observe/intercept.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"

namespace morva {
namespace {

using Events = std::vector<std::string>;

// Writing leaves the position behind the last byte, so the stream is rewound before it is handed
// out. Without that, ReadAll would find nothing left to read and the position checks would start
// from the wrong place.
std::unique_ptr<TMemoryStream> StreamOf(const std::string& AText) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
    stream->SetPosition(0);
    return stream;
}

// Reads from the current position to the end, not from the start, and leaves the position at the
// end. A handler that calls it therefore disturbs the stream, which shows whether the intercept
// puts the position back for the next reader.
std::string ReadAll(TStream& AStream) {
    std::string text(static_cast<std::size_t>(AStream.Size() - AStream.Position()), '\0');
    AStream.ReadBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    return text;
}

// The old contents are cut off first because the new text may be shorter: writing the 10 bytes of
// "PASS ***\r\n" over the 13 of "PASS secret\r\n" would otherwise leave "t\r\n" behind. The
// position ends after the new text.
void Replace(TStream& AStream, const std::string& AText) {
    AStream.SetSize(0);
    AStream.SetPosition(0);
    AStream.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
}

// Records the four intercept events of AIntercept under AName into AEvents. The stream
// events record the stream's position and contents as the handler found them.
void Record(TIdConnectionIntercept& AIntercept, const std::string& AName, Events& AEvents) {
    // The handlers run long after Record has returned, so the name is captured by value. The event
    // list is captured by reference and must live as long as the intercept can raise events.
    AIntercept.OnConnect = [&AEvents, AName](TIdConnectionIntercept* ASender) {
        AEvents.push_back(AName + " connect attached=" + (ASender->AttachedConnection() ? "yes" : "no"));
    };
    AIntercept.OnDisconnect = [&AEvents, AName](TIdConnectionIntercept*) { AEvents.push_back(AName + " disconnect"); };
    AIntercept.OnReceive = [&AEvents, AName](TIdConnectionIntercept*, TStream& AStream) {
        // Taken before ReadAll, which moves the position to the end.
        std::int64_t position = AStream.Position();
        AEvents.push_back(AName + " receive@" + std::to_string(position) + " " + ReadAll(AStream));
    };
    AIntercept.OnSend = [&AEvents, AName](TIdConnectionIntercept*, TStream& AStream) {
        std::int64_t position = AStream.Position();
        AEvents.push_back(AName + " send@" + std::to_string(position) + " " + ReadAll(AStream));
    };
}

// Owns the components of a test and a stand-in for the connection.
class InterceptTest : public testing::Test {
protected:
    // The new component belongs to FOwner, so tests hold a plain pointer and don't delete it. A
    // test that wants it gone earlier calls TComponent::Free.
    template <class T>
    T* Make() {
        return TComponent::Create<T>(FOwner.get());
    }

    Events FEvents;  // outlives the components whose handlers record into it
    // Has to be declared before FConnection, whose initializer already uses it as owner; members
    // are initialized in the order of their declaration.
    std::unique_ptr<TComponent> FOwner = std::make_unique<TComponent>(nullptr);
    TComponent* FConnection = TComponent::Create<TComponent>(FOwner.get());
};

// Checks the order of both directions, the attaching of the connection along the chain and the
// rewinding of the streams. The two handlers of a direction get the same stream, so a missing
// rewind would show as "nested send@3" with no text.
TEST_F(InterceptTest, OutgoingDataPassesTheOuterInterceptFirstAndIncomingTheNestedOne) {
    auto* outer = Make<TIdConnectionIntercept>();
    auto* nested = Make<TIdConnectionIntercept>();
    outer->SetNestedIntercept(nested);
    Record(*outer, "outer", FEvents);
    Record(*nested, "nested", FEvents);

    // The test calls the outer intercept alone; whatever the nested one records was passed on by
    // the outer.
    outer->InterceptConnect(FConnection);
    EXPECT_EQ(outer->AttachedConnection(), FConnection);
    EXPECT_EQ(nested->AttachedConnection(), FConnection);
    auto sent = StreamOf("out");
    outer->InterceptSend(*sent);
    auto received = StreamOf("in");
    outer->InterceptReceive(*received);
    outer->InterceptDisconnect();

    // Each handler reads its stream to the end; the next one still finds it at 0.
    EXPECT_EQ(FEvents, (Events{"outer connect attached=yes", "nested connect attached=yes", "outer send@0 out",
                               "nested send@0 out", "nested receive@0 in", "outer receive@0 in", "nested disconnect",
                               "outer disconnect"}));
    // Disconnecting has to drop the connection in both links, not just in the one that was called.
    EXPECT_EQ(outer->AttachedConnection(), nullptr);
    EXPECT_EQ(nested->AttachedConnection(), nullptr);
    EXPECT_EQ(sent->Position(), 0);
    EXPECT_EQ(received->Position(), 0);
}

// On send the outer handler comes first, so its exception must keep the nested handler from
// running, and the empty list proves that. A throwing outer OnReceive would prove nothing here,
// because the nested handler has already run by then.
TEST_F(InterceptTest, HandlerErrorsPropagateAndStopTheChain) {
    auto* outer = Make<TIdConnectionIntercept>();
    auto* nested = Make<TIdConnectionIntercept>();
    outer->SetNestedIntercept(nested);
    Record(*nested, "nested", FEvents);
    outer->OnSend = [](TIdConnectionIntercept*, TStream&) { throw std::runtime_error("refused"); };

    auto stream = StreamOf("x");
    EXPECT_THROW(outer->InterceptSend(*stream), std::runtime_error);
    EXPECT_TRUE(FEvents.empty());
}

// An intercept holds plain pointers to its nested intercept and its connection, neither of which
// it owns. Both are freed here while still referenced, and the outer one must report null and go
// on working alone.
TEST_F(InterceptTest, DestroyedNestedInterceptAndConnectionAreForgotten) {
    auto* outer = Make<TIdConnectionIntercept>();
    auto* nested = Make<TIdConnectionIntercept>();
    outer->SetNestedIntercept(nested);
    outer->InterceptConnect(FConnection);

    TComponent::Free(nested);
    EXPECT_EQ(outer->NestedIntercept(), nullptr);
    TComponent::Free(FConnection);
    EXPECT_EQ(outer->AttachedConnection(), nullptr);

    // Hooked up after the connect, so the expected list begins with the send. The disconnect is
    // still reported although the connection it belonged to is gone.
    Record(*outer, "outer", FEvents);
    auto stream = StreamOf("x");
    outer->InterceptSend(*stream);
    outer->InterceptDisconnect();
    EXPECT_EQ(FEvents, (Events{"outer send@0 x", "outer disconnect"}));
}

// Sending follows the nested links, so a ring would have no end. With a to b to c in place, c to a
// closes a ring through two links and a to a closes one directly.
TEST_F(InterceptTest, NestingThatLeadsBackIsRefused) {
    auto* a = Make<TIdConnectionIntercept>();
    auto* b = Make<TIdConnectionIntercept>();
    auto* c = Make<TIdConnectionIntercept>();
    a->SetNestedIntercept(b);
    b->SetNestedIntercept(c);

    EXPECT_THROW(c->SetNestedIntercept(a), EIdException);
    EXPECT_THROW(a->SetNestedIntercept(a), EIdException);
    // A refused call must leave the links as they were: c still has nothing nested and a still
    // leads to b.
    EXPECT_EQ(c->NestedIntercept(), nullptr);
    EXPECT_EQ(a->NestedIntercept(), b);

    a->SetNestedIntercept(c);  // replacing is fine
    EXPECT_EQ(a->NestedIntercept(), c);
    a->SetNestedIntercept(nullptr);
    EXPECT_EQ(a->NestedIntercept(), nullptr);
}

// A log that counts its open and close calls.
class TCountingLog : public TIdLogEvent {
public:
    using TIdLogEvent::TIdLogEvent;
    // The log is closed here, while CloseLog still resolves to the override in this class. Once
    // the base destructor runs, a virtual call no longer reaches it.
    ~TCountingLog() override { SetActive(false); }
    int Opened = 0;
    int Closed = 0;

protected:
    void OpenLog() override { ++Opened; }
    void CloseLog() override { ++Closed; }
};

// Records every event of a log as text.
void RecordLog(TIdLogEvent& ALog, Events& AEvents) {
    // The log is an intercept too, so its four intercept events go into the same list as its
    // reports. That makes the order between the two kinds visible.
    Record(ALog, "intercept", AEvents);
    ALog.OnStatus = [&AEvents, &ALog](TComponent* ASender, const std::string& AText) {
        EXPECT_EQ(ASender, &ALog);
        AEvents.push_back("status " + AText);
    };
    ALog.OnReceived = [&AEvents, &ALog](TComponent* ASender, const std::string& AText, const std::string& AData) {
        EXPECT_EQ(ASender, &ALog);
        AEvents.push_back("received [" + AText + "] " + AData);
    };
    ALog.OnSent = [&AEvents, &ALog](TComponent* ASender, const std::string& AText, const std::string& AData) {
        EXPECT_EQ(ASender, &ALog);
        AEvents.push_back("sent [" + AText + "] " + AData);
    };
}

class LogTest : public InterceptTest {
protected:
    // The time stamp is turned off so that AText is empty and the expected lines can be written
    // out exactly. The log is left inactive; each test decides when to activate it.
    void SetUp() override {
        FLog = Make<TCountingLog>();
        FLog->SetLogTime(false);
        RecordLog(*FLog, FEvents);
    }

    // One whole session in the order a connection goes through it. Both streams end in a line
    // break, so the handling of line ends shows up in the reports as well.
    void RunAll() {
        FLog->InterceptConnect(FConnection);
        auto sent = StreamOf("USER x\r\n");
        FLog->InterceptSend(*sent);
        auto received = StreamOf("331 ok\r\n");
        FLog->InterceptReceive(*received);
        FLog->InterceptDisconnect();
    }

    TCountingLog* FLog = nullptr;
};

// Uses a new log, because SetUp has already changed LogTime on FLog.
TEST_F(LogTest, NewLogDefaults) {
    auto* log = Make<TIdLogEvent>();
    EXPECT_FALSE(log->Active());
    EXPECT_TRUE(log->LogTime());
    EXPECT_TRUE(log->ReplaceCRLF());
}

// While inactive the log doesn't even pass events on: the nested intercept stays silent and the
// connection isn't attached.
TEST_F(LogTest, InactiveLogRaisesNothingAtAll) {
    auto* nested = Make<TIdConnectionIntercept>();
    Record(*nested, "nested", FEvents);
    FLog->SetNestedIntercept(nested);

    RunAll();

    EXPECT_TRUE(FEvents.empty()) << testing::PrintToString(FEvents);
    EXPECT_EQ(FLog->AttachedConnection(), nullptr);
}

// Data is reported after the intercept event of its direction. The status lines lie inside the
// session: "Connected." follows the connect event, and "Disconnected." comes before the disconnect
// event.
TEST_F(LogTest, ActiveLogReportsStatusAroundTheInterceptEventsAndDataAfterThem) {
    FLog->SetActive(true);
    FLog->SetReplaceCRLF(false);

    RunAll();

    EXPECT_EQ(FEvents, (Events{"intercept connect attached=yes", "status Connected.", "intercept send@0 USER x\r\n",
                               "sent [] USER x\r\n", "intercept receive@0 331 ok\r\n", "received [] 331 ok\r\n",
                               "status Disconnected.", "intercept disconnect"}));
    EXPECT_EQ(FLog->AttachedConnection(), nullptr);
}

// Bytes and Reported are std::string rather than C strings, since one case holds a zero byte in
// its middle.
struct ReplaceCase {
    const char* Name;
    std::string Bytes;
    bool ReplaceCRLF;
    std::string Reported;
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a case instead of its
// raw fields.
void PrintTo(const ReplaceCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class LogReplaceTest : public LogTest, public testing::WithParamInterface<ReplaceCase> {};

TEST_P(LogReplaceTest, ReportsBothDirectionsAlike) {
    const ReplaceCase& c = GetParam();
    FLog->SetActive(true);
    FLog->SetReplaceCRLF(c.ReplaceCRLF);
    // Without these handlers the list holds just the two reports, which are then compared for both
    // directions at once.
    FLog->OnConnect = nullptr;
    FLog->OnReceive = nullptr;
    FLog->OnSend = nullptr;

    auto sent = StreamOf(c.Bytes);
    FLog->InterceptSend(*sent);
    auto received = StreamOf(c.Bytes);
    FLog->InterceptReceive(*received);

    EXPECT_EQ(FEvents, (Events{"sent [] " + c.Reported, "received [] " + c.Reported}));
    // The streams keep their bytes.
    EXPECT_EQ(sent->ToString(), c.Bytes);
    EXPECT_EQ(received->ToString(), c.Bytes);
}

// A CR directly followed by an LF counts as one <EOL>, and a CR or LF on its own gets its own
// mark. So "\r\r\n" gives <CR><EOL>, while "\n\r" is no pair and gives <LF><CR>. The case with a
// zero byte states its lengths, 5 and 8, because a string built from the bare literal would end
// after "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, LogReplaceTest,
    testing::Values(ReplaceCase{"AllKinds", "A\r\nB\rC\nD", true, "A<EOL>B<CR>C<LF>D"},
                    ReplaceCase{"LfThenCr", "\n\r", true, "<LF><CR>"},
                    ReplaceCase{"CrCrLf", "\r\r\n", true, "<CR><EOL>"},
                    ReplaceCase{"SeveralLinesInOneBlock", "220-a\r\n220 b\r\n", true, "220-a<EOL>220 b<EOL>"},
                    ReplaceCase{"ZeroBytesKept", std::string("a\0b\r\n", 5), true, std::string("a\0b<EOL>", 8)},
                    ReplaceCase{"Off", "A\r\nB\rC\nD", false, "A\r\nB\rC\nD"}),
    [](const testing::TestParamInfo<ReplaceCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(LogTest, LogTimePutsATimeStampIntoDataReportsOnly) {
    FLog->OnConnect = nullptr;
    FLog->OnSend = nullptr;
    FLog->OnReceive = nullptr;
    std::vector<std::string> stamps;
    FLog->OnSent = [&](TComponent*, const std::string& AText, const std::string&) { stamps.push_back(AText); };
    // Copies the handler, so both directions append to one list in call order: entries 0 and 1
    // come without a time, 2 and 3 with one.
    FLog->OnReceived = FLog->OnSent;
    FLog->SetActive(true);

    auto stream = StreamOf("x");
    FLog->InterceptSend(*stream);
    FLog->InterceptReceive(*stream);
    FLog->SetLogTime(true);
    FLog->InterceptSend(*stream);
    FLog->InterceptReceive(*stream);
    FLog->InterceptConnect(FConnection);

    // An assertion, because the lines below index into the list.
    ASSERT_EQ(stamps.size(), 4u);
    EXPECT_EQ(stamps[0], "");
    EXPECT_EQ(stamps[1], "");
    const std::regex stamp(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(stamps[2], stamp)) << stamps[2];
    EXPECT_TRUE(std::regex_match(stamps[3], stamp)) << stamps[3];
    // The connect comes while LogTime is on, yet its status text carries no stamp.
    EXPECT_EQ(FEvents, (Events{"status Connected."}));
}

// The log must read the stream after the handler has run. That is what lets a handler mask a
// password both in the report and in the data that goes on.
TEST_F(LogTest, HandlerChangesReachTheReportAndTheStream) {
    FLog->SetActive(true);
    FLog->OnConnect = nullptr;
    FLog->OnReceive = [](TIdConnectionIntercept*, TStream& AStream) { Replace(AStream, "230 changed\r\n"); };
    FLog->OnSend = [](TIdConnectionIntercept*, TStream& AStream) { Replace(AStream, "PASS ***\r\n"); };

    auto sent = StreamOf("PASS secret\r\n");
    FLog->InterceptSend(*sent);
    auto received = StreamOf("230 ok\r\n");
    FLog->InterceptReceive(*received);

    EXPECT_EQ(FEvents, (Events{"sent [] PASS ***<EOL>", "received [] 230 changed<EOL>"}));
    EXPECT_EQ(sent->ToString(), "PASS ***\r\n");
    EXPECT_EQ(received->ToString(), "230 changed\r\n");
}

// The outer log reports a sent block once the whole chain has seen it, so the nested report comes
// first there too. On receive the nested log finishes before the outer handler starts.
TEST_F(LogTest, NestedLogsBothReportTheWholeBlock) {
    auto* nested = Make<TIdLogEvent>();
    nested->SetLogTime(false);
    nested->SetActive(true);
    nested->OnSent = [&](TComponent*, const std::string&, const std::string& AData) {
        FEvents.push_back("nested sent " + AData);
    };
    nested->OnReceived = [&](TComponent*, const std::string&, const std::string& AData) {
        FEvents.push_back("nested received " + AData);
    };
    FLog->SetNestedIntercept(nested);
    FLog->SetActive(true);
    FLog->OnConnect = nullptr;
    FLog->OnSend = nullptr;

    auto sent = StreamOf("NOOP\r\n");
    FLog->InterceptSend(*sent);
    auto received = StreamOf("200 ok\r\n");
    FLog->InterceptReceive(*received);

    // The outer receive handler runs after the nested log has copied the block.
    EXPECT_EQ(FEvents, (Events{"nested sent NOOP<EOL>", "sent [] NOOP<EOL>", "nested received 200 ok<EOL>",
                               "intercept receive@0 200 ok\r\n", "received [] 200 ok<EOL>"}));
}

// Opening and closing are tied to a change of state, not to the call, so two equal calls count
// once.
TEST_F(LogTest, SettingActiveAgainDoesNothing) {
    FLog->SetActive(true);
    FLog->SetActive(true);
    EXPECT_EQ(FLog->Opened, 1);
    EXPECT_EQ(FLog->Closed, 0);

    FLog->SetActive(false);
    FLog->SetActive(false);
    EXPECT_EQ(FLog->Opened, 1);
    EXPECT_EQ(FLog->Closed, 1);
    EXPECT_FALSE(FLog->Active());
}

// During loading the wish to be active is just remembered: Active stays false, the log isn't
// opened and a session leaves no events. EndLoading then applies it by opening the log once.
TEST_F(LogTest, ActiveFromTheStoredFormIsAppliedWhenLoadingCompletes) {
    FLog->BeginLoading();
    FLog->SetActive(true);
    EXPECT_FALSE(FLog->Active());
    EXPECT_EQ(FLog->Opened, 0);
    RunAll();
    EXPECT_TRUE(FEvents.empty());

    FLog->EndLoading();
    EXPECT_TRUE(FLog->Active());
    EXPECT_EQ(FLog->Opened, 1);

    EXPECT_EQ(FLog->Closed, 0);
}

// The counterpart: with no remembered wish, EndLoading neither opens nor closes anything.
TEST_F(LogTest, StoredFormWithoutActiveLeavesTheLogInactive) {
    FLog->BeginLoading();
    FLog->EndLoading();
    EXPECT_FALSE(FLog->Active());
    EXPECT_EQ(FLog->Opened, 0);
    EXPECT_EQ(FLog->Closed, 0);
}

}  // namespace
}  // namespace morva
