/*
 * Checks what a TIdComponent does without any connection: it turns a status and its argument into
 * text, raises work events for nested units of reading and writing, and keeps one shared stack
 * alive while such components exist. The work tests drive StartWork, AdvanceWork and FinishWork by
 * hand, and those with a recorder compare the whole event list, so a wrong order or an extra event
 * fails them too. The stack tests look at process-wide state and first require a user count of
 * zero, so a component left alive elsewhere in the process makes them fail.
 */
#include "net/core/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/socket/stack.h"

namespace morva {
namespace {

// One report and the text it must give. WithArgument picks between the two forms of the call, so a
// report without an argument differs from one with an empty argument.
struct StatusCase {
    TIdStatus Status;
    bool WithArgument;
    std::string Argument;
    std::string Expected;
};

// The argument fills a slot in the text, and a missing one leaves the slot empty: "Resolving
// hostname ." keeps its space and full stop. hsConnected drops its argument, while the ftp
// statuses use theirs as the whole text.
TEST(ReportStatus, FillsTheStatusTextWithItsArgument) {
    const StatusCase cases[] = {
        {hsDisconnected, false, "", "Disconnected."},
        {hsStatusText, false, "", ""},
        {hsResolving, false, "", "Resolving hostname ."},
        {hsResolving, true, "ftp.example.test", "Resolving hostname ftp.example.test."},
        {hsConnecting, true, "127.0.0.1", "Connecting to 127.0.0.1."},
        {hsConnected, true, "ftp.example.test", "Connected."},
        {hsDisconnecting, false, "", "Disconnecting."},
        {ftpTransfer, true, "Starting FTP transfer", "Starting FTP transfer"},
        {ftpReady, true, "Transfer complete", "Transfer complete"},
        {ftpAborted, true, "Transfer aborted", "Transfer aborted"},
        {hsSocksConnecting, true, "SOCKS5 proxy.example:1080", "Connecting via SOCKS5 proxy.example:1080."},
    };
    TIdComponent component(nullptr);
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        // Assigned anew in each round, because it holds that round's c and seen by reference.
        component.OnStatus = [&](TComponent* ASender, TIdStatus AStatus, const std::string& AText) {
            EXPECT_EQ(ASender, &component);
            EXPECT_EQ(AStatus, c.Status);
            seen.push_back(AText);
        };
        if (c.WithArgument)
            component.ReportStatus(c.Status, c.Argument);
        else
            component.ReportStatus(c.Status);
        // Stops here on a missing report, since seen[0] below needs an element; a doubled report
        // fails as well.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.Expected);
    }
}

// Records work events as text, e.g. "begin 1 100", "work 1 10", "end 1".
struct WorkRecorder {
    std::vector<std::string> Events;
    // The handlers keep a pointer to this recorder, so it must stay in place for as long as the
    // component can raise events. Modes are recorded as numbers: wmRead is 0 and wmWrite is 1.
    void Attach(TIdComponent& AComponent) {
        AComponent.OnWorkBegin = [this](TComponent*, TWorkMode AMode, std::int64_t AMax) {
            Events.push_back("begin " + std::to_string(AMode) + " " + std::to_string(AMax));
        };
        AComponent.OnWork = [this](TComponent*, TWorkMode AMode, std::int64_t ACount) {
            Events.push_back("work " + std::to_string(AMode) + " " + std::to_string(ACount));
        };
        AComponent.OnWorkEnd = [this](TComponent*, TWorkMode AMode) {
            Events.push_back("end " + std::to_string(AMode));
        };
    }
};

// The inner maximum of 50 is never reported, and the count is not reset when the inner unit ends:
// 10, then 10 + 5 = 15. Only the second FinishWork raises the end.
TEST(WorkEvents, InnerUnitsRaiseNeitherBeginNorEndAndCountsRunOn) {
    TIdComponent component(nullptr);
    WorkRecorder recorder;
    recorder.Attach(component);
    component.StartWork(wmWrite, 100);
    component.StartWork(wmWrite, 50);
    component.AdvanceWork(wmWrite, 10);
    component.FinishWork(wmWrite);
    component.AdvanceWork(wmWrite, 5);
    component.FinishWork(wmWrite);
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"begin 1 100", "work 1 10", "work 1 15", "end 1"}));
}

// The 10 bytes before the start raise no event and are not carried over, so the first count is 3
// and not 13.
TEST(WorkEvents, AdvanceOutsideAUnitIsNotCounted) {
    TIdComponent component(nullptr);
    WorkRecorder recorder;
    recorder.Attach(component);
    component.AdvanceWork(wmRead, 10);
    component.StartWork(wmRead, 0);
    component.AdvanceWork(wmRead, 3);
    component.FinishWork(wmRead);
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"begin 0 0", "work 0 3", "end 0"}));
}

// The units overlap without nesting: reading goes from 4 to 5 although 2 bytes were written in
// between, and ending the write leaves the read open.
TEST(WorkEvents, ReadAndWriteUnitsAreCountedApart) {
    TIdComponent component(nullptr);
    WorkRecorder recorder;
    recorder.Attach(component);
    component.StartWork(wmRead, 7);
    component.AdvanceWork(wmRead, 4);
    component.StartWork(wmWrite, 9);
    component.AdvanceWork(wmWrite, 2);
    component.AdvanceWork(wmRead, 1);
    component.FinishWork(wmWrite);
    component.FinishWork(wmRead);
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"begin 0 7", "work 0 4", "begin 1 9", "work 1 2", "work 0 5",
                                        "end 1", "end 0"}));
}

TEST(WorkEvents, CountsBeyondTwoGigabytesStayExact) {
    TIdComponent component(nullptr);
    std::int64_t last = 0, max = 0;
    component.OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t AMax) { max = AMax; };
    component.OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) { last = ACount; };
    // Does not fit in 32 bits; cut to that width it would become 705032704.
    const std::int64_t total = 5'000'000'000;
    component.StartWork(wmWrite, total);
    component.AdvanceWork(wmWrite, total - 1);
    component.AdvanceWork(wmWrite, 1);
    component.FinishWork(wmWrite);
    EXPECT_EQ(max, total);
    EXPECT_EQ(last, total);
}

// An extra FinishWork raises nothing itself but still upsets the nesting, so starts and finishes
// must be paired on error paths too.
TEST(WorkEvents, AnUnpairedFinishMakesTheNextStartAnInnerUnit) {
    TIdComponent component(nullptr);
    WorkRecorder recorder;
    recorder.Attach(component);
    component.FinishWork(wmWrite);
    component.StartWork(wmWrite, 10);
    EXPECT_TRUE(recorder.Events.empty());
}

// A session layered on the component sees the same work as the component's owner, right
// after it, while the owner keeps its own events; neither is raised once the component is
// detached.
TEST(WorkEvents, ASessionSeesEachEventRightAfterTheOwner) {
    TIdComponent component(nullptr);
    WorkRecorder recorder;
    recorder.Attach(component);
    component.OnSessionWorkBegin = [&](TComponent* ASender, TWorkMode AMode, std::int64_t AMax) {
        EXPECT_EQ(ASender, &component);
        recorder.Events.push_back("session begin " + std::to_string(AMode) + " " + std::to_string(AMax));
    };
    component.OnSessionWork = [&](TComponent*, TWorkMode AMode, std::int64_t ACount) {
        recorder.Events.push_back("session work " + std::to_string(AMode) + " " + std::to_string(ACount));
    };
    component.OnSessionWorkEnd = [&](TComponent*, TWorkMode AMode) {
        recorder.Events.push_back("session end " + std::to_string(AMode));
    };
    component.StartWork(wmWrite, 20);
    component.StartWork(wmWrite, 5);  // an inner unit: no begin, no end
    component.AdvanceWork(wmWrite, 3);
    component.FinishWork(wmWrite);
    component.AdvanceWork(wmWrite, 4);
    component.FinishWork(wmWrite);
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"begin 1 20", "session begin 1 20", "work 1 3", "session work 1 3", "work 1 7",
                                        "session work 1 7", "end 1", "session end 1"}));
    // Leaves only what is raised after detaching for the last check.
    recorder.Events.clear();
    component.DetachForDeferredFree();
    component.StartWork(wmRead, 1);
    component.AdvanceWork(wmRead, 1);
    component.FinishWork(wmRead);
    EXPECT_TRUE(recorder.Events.empty());
}

TEST(SharedStack, LivesExactlyWhileANetworkComponentDoes) {
    ASSERT_EQ(TIdComponent::StackUserCount(), 0);
    ASSERT_EQ(SharedStack(), nullptr);
    auto first = std::make_unique<TIdComponent>(nullptr);
    // Kept to compare addresses only; it dangles once the last component is gone.
    TIdStack* stack = SharedStack();
    ASSERT_NE(stack, nullptr);
    {
        TComponent owner(nullptr);
        TComponent::Create<TIdComponent>(&owner);  // owned, freed with the owner
        // The plain TComponent owner is not counted: the two users are first and the owned
        // component.
        EXPECT_EQ(TIdComponent::StackUserCount(), 2);
        EXPECT_EQ(SharedStack(), stack);
    }
    EXPECT_EQ(SharedStack(), stack);
    first.reset();
    EXPECT_EQ(SharedStack(), nullptr);
    // Only checked for being non-null, as a new stack may get the old one's address.
    TIdComponent third(nullptr);
    EXPECT_NE(SharedStack(), nullptr);
}

TEST(SharedStack, AFailedCreationIsTakenBackAndTriedAgain) {
    ASSERT_EQ(TIdComponent::StackUserCount(), 0);
    TIdStackFactory saved = StackClass;
    StackClass = []() -> std::unique_ptr<TIdStack> { throw std::runtime_error("no stack"); };
    // A check that does not end the test on failure, so the global factory is restored below
    // either way.
    EXPECT_THROW(TIdComponent component(nullptr), std::runtime_error);
    StackClass = saved;
    // No destructor runs for an object whose constructor threw, so construction itself has to give
    // its count back.
    EXPECT_EQ(TIdComponent::StackUserCount(), 0);
    EXPECT_EQ(SharedStack(), nullptr);
    TIdComponent component(nullptr);
    EXPECT_NE(SharedStack(), nullptr);
}

}  // namespace
}  // namespace morva
