/*
 * Checks when a message pump runs the application's waiting messages during a blocking call, and
 * when it must stay out of the way. Creating a TIdAntiFreeze makes it the current pump, and the
 * static ProcessIfNeeded then decides by thread, Active and OnlyWhenIdle whether to call it. The
 * recording application counts the pump calls and holds the posted handlers, so the tests can see
 * both the decision and the work done.
 */
#include "net/observe/anti_freeze.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "fixtures/recording_application.h"

namespace morva {
namespace {

using test::TRecordingApplication;

TEST(AntiFreeze, WithoutAPumpNothingIsPumped) {
    TRecordingApplication app;
    EXPECT_EQ(CurrentPump(), nullptr);
    EXPECT_FALSE(TIdAntiFreezeBase::PumpInUse());
    // Both arguments are true, the strongest request there is, and still nothing runs.
    TIdAntiFreezeBase::ProcessIfNeeded(true, true);
    EXPECT_EQ(app.PumpCalls, 0);
}

TEST(AntiFreeze, PumpsOnlyOnTheMainThreadWhileActive) {
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    EXPECT_TRUE(TIdAntiFreezeBase::PumpInUse());

    // Starts as true, so a thread that never stored its answer would fail the test.
    bool inUseElsewhere = true;
    std::thread other([&] {
        inUseElsewhere = TIdAntiFreezeBase::PumpInUse();
        TIdAntiFreezeBase::ProcessIfNeeded(true, true);
    });
    other.join();
    EXPECT_FALSE(inUseElsewhere);
    EXPECT_EQ(app.PumpCalls, 0);

    pump.SetActive(false);
    EXPECT_FALSE(TIdAntiFreezeBase::PumpInUse());
    TIdAntiFreezeBase::ProcessIfNeeded(true, true);
    EXPECT_EQ(app.PumpCalls, 0);
}

TEST(AntiFreeze, OnlyWhenIdleDecidesWhichCallsPump) {
    struct Case {
        bool OnlyWhenIdle, Idle, Override, Pumps;
    };
    // With OnlyWhenIdle set, a call pumps if it is idle or overrides; without it, every
    // combination listed pumps. Only the first row stays still.
    const Case cases[] = {
        {true, false, false, false}, {true, true, false, true},  {true, false, true, true},
        {false, false, false, true}, {false, true, false, true}, {false, false, true, true},
    };
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    for (const auto& c : cases) {
        pump.SetOnlyWhenIdle(c.OnlyWhenIdle);
        // The application is shared by all rows, so each one is judged by the increase of the
        // counter.
        int before = app.PumpCalls;
        TIdAntiFreezeBase::ProcessIfNeeded(c.Idle, c.Override);
        EXPECT_EQ(app.PumpCalls - before, c.Pumps ? 1 : 0)
            << "OnlyWhenIdle " << c.OnlyWhenIdle << " idle " << c.Idle << " override " << c.Override;
    }
}

TEST(AntiFreeze, TheNewestPumpIsInForceAndDestroyingEitherLeavesNone) {
    auto first = std::make_unique<TIdAntiFreeze>(nullptr);
    auto second = std::make_unique<TIdAntiFreeze>(nullptr);
    EXPECT_EQ(CurrentPump(), second.get());
    // Destroying the older pump clears the current one even though the second still exists, so
    // code that asks for the pump must be ready for null.
    first.reset();
    EXPECT_EQ(CurrentPump(), nullptr);
}

TEST(AntiFreeze, DefaultsAreThoseOfAFreshPump) {
    TIdAntiFreeze pump(nullptr);
    EXPECT_TRUE(pump.Active());
    EXPECT_TRUE(pump.ApplicationHasPriority());
    EXPECT_EQ(pump.IdleTimeOut(), 250);
    EXPECT_TRUE(pump.OnlyWhenIdle());
}

// Without priority the first call runs one of the three handlers; with priority the next call runs
// the remaining two.
TEST(AntiFreeze, PriorityProcessesEverythingOtherwiseAtMostOne) {
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    int ran = 0;
    for (int i = 0; i < 3; ++i) app.Post([&] { ++ran; });
    pump.SetApplicationHasPriority(false);
    pump.PumpMessages();
    EXPECT_EQ(ran, 1);
    pump.SetApplicationHasPriority(true);
    pump.PumpMessages();
    EXPECT_EQ(ran, 3);
    pump.SetApplicationHasPriority(false);
    int calls = app.PumpCalls;
    pump.PumpMessages();  // empty queue: returns at once
    EXPECT_EQ(app.PumpCalls, calls);
}

TEST(AntiFreeze, AnErrorOfAHandlerReachesTheCallThatPumped) {
    TRecordingApplication app;
    TIdAntiFreeze pump(nullptr);
    bool after = false;
    app.Post([] { throw std::runtime_error("handler failed"); });
    app.Post([&] { after = true; });
    // The call is idle, so it pumps under the default settings, and the handler's exception comes
    // out only after the queue has been worked through.
    EXPECT_THROW(TIdAntiFreezeBase::ProcessIfNeeded(true, false), std::runtime_error);
    EXPECT_TRUE(after);  // the rest of the queue still ran
}

}  // namespace
}  // namespace morva
