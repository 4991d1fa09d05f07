// Time limits of waits: the reading of the integer limits of the interfaces, the slicing
// of waits counted from their slices, and the limits counted against the clock.
#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/clock.h"

namespace morva {
namespace {

constexpr std::int32_t Unlimited = -2;
constexpr std::int32_t Default = -1;

TEST(TimeLimitTest, ReadsEachIntegerAsItsKindSays) {
    struct TCase {
        std::int32_t Value;
        TTimeLimitKind Kind;
        std::int32_t Milliseconds;  // of the result: -2 no limit, -1 the default, 0 a poll
    };
    const TCase cases[] = {
        {1500, tlWait, 1500},         {1500, tlProperty, 1500},      {1500, tlConnect, 1500},
        {1, tlWait, 1},               {1, tlProperty, 1},            {1, tlConnect, 1},
        {0, tlWait, 0},               {0, tlProperty, Unlimited},    {0, tlConnect, Default},
        {-1, tlWait, Default},        {-1, tlProperty, Unlimited},   {-1, tlConnect, Default},
        {-2, tlWait, Unlimited},      {-2, tlProperty, Unlimited},   {-2, tlConnect, Unlimited},
        {-3, tlWait, 0},              {-3, tlProperty, Unlimited},   {-3, tlConnect, 0},
        {std::numeric_limits<std::int32_t>::max(), tlWait, std::numeric_limits<std::int32_t>::max()},
        {std::numeric_limits<std::int32_t>::min(), tlWait, 0},
        {std::numeric_limits<std::int32_t>::min(), tlProperty, Unlimited},
    };
    for (const TCase& c : cases) {
        const TDeadline limit = TimeLimit(c.Value, c.Kind);
        EXPECT_EQ(limit.Milliseconds(), c.Milliseconds) << c.Value << " of kind " << c.Kind;
        EXPECT_EQ(limit.IsUnlimited(), c.Milliseconds == Unlimited) << c.Value << " of kind " << c.Kind;
        EXPECT_EQ(limit.IsDefault(), c.Milliseconds == Default) << c.Value << " of kind " << c.Kind;
    }
}

TEST(TimeLimitTest, TheDefaultIsReplacedAndNothingElseIs) {
    const TDeadline fallback = TDeadline::In(700);
    EXPECT_EQ(TDeadline::Default().OrDefault(fallback).Milliseconds(), 700);
    EXPECT_EQ(TDeadline::Unlimited().OrDefault(fallback).Milliseconds(), Unlimited);
    EXPECT_EQ(TDeadline::Poll().OrDefault(fallback).Milliseconds(), 0);
    EXPECT_EQ(TDeadline::In(30).OrDefault(fallback).Milliseconds(), 30);
}

// The waits a sliced wait makes, as the readiness wait of a socket handle cuts them: the
// next slice, and on while it was only a part of the limit (at most AMost slices).
std::vector<std::int32_t> SliceSchedule(TDeadline ALimit, std::int32_t ASlice, int AMost = 10) {
    std::vector<std::int32_t> waits;
    while (static_cast<int>(waits.size()) < AMost) {
        const TDeadline wait = ALimit.RemainderSlice(ASlice);
        waits.push_back(wait.Milliseconds());
        if (wait.Milliseconds() == ALimit.Milliseconds()) break;
        ALimit = ALimit.Less(wait.Milliseconds());
    }
    return waits;
}

TEST(DeadlineTest, SlicedWaitsTakeTheOddRemainderFirst) {
    struct TCase {
        TDeadline Limit;
        std::int32_t Slice;
        std::vector<std::int32_t> Waits;
    };
    const TCase cases[] = {
        {TDeadline::In(120), 50, {20, 50, 50}},
        {TDeadline::In(100), 50, {50, 50}},
        {TDeadline::In(101), 50, {1, 50, 50}},
        {TDeadline::In(50), 50, {50}},
        {TDeadline::In(30), 50, {30}},
        {TDeadline::In(120), 0, {120}},  // no pump: one wait
        {TDeadline::Poll(), 50, {0}},
        {TDeadline::Unlimited(), 20, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20}},  // never ends
        {TDeadline::Unlimited(), 0, {Unlimited}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(SliceSchedule(c.Limit, c.Slice), c.Waits) << c.Limit.Milliseconds() << " by " << c.Slice;
}

TEST(DeadlineTest, CountingFromSlicesIgnoresTheClock) {
    // The connect wait: sleep slices while more than one slice is left, then the rest.
    TDeadline left = TDeadline::In(120);
    std::vector<std::int32_t> sleeps;
    while (left.LongerThan(50)) {
        sleeps.push_back(50);
        left = left.Less(50);
    }
    sleeps.push_back(left.Milliseconds());
    EXPECT_EQ(sleeps, (std::vector<std::int32_t>{50, 50, 20}));
    EXPECT_EQ(TDeadline::In(10).Less(25).Milliseconds(), 0);  // spent: a poll, never negative
    EXPECT_TRUE(TDeadline::Unlimited().Less(50).IsUnlimited());
    EXPECT_TRUE(TDeadline::Unlimited().LongerThan(std::numeric_limits<std::int32_t>::max()));
    EXPECT_FALSE(TDeadline::Poll().LongerThan(0));
}

TEST(DeadlineTest, AgainstTheClockALimitRunsOut) {
    const TDeadline distant = TDeadline::In(600000);
    EXPECT_FALSE(distant.Expired());
    EXPECT_GT(distant.RemainingMs(), 0);
    EXPECT_LE(distant.RemainingMs(), 600000);
    EXPECT_EQ(distant.Slice(50).Milliseconds(), 50);

    const TDeadline limit = TDeadline::In(300);
    EXPECT_LE(limit.Slice(1000).Milliseconds(), 300);  // never more than is left
    SleepMs(320);
    EXPECT_TRUE(limit.Expired());
    EXPECT_EQ(limit.RemainingMs(), 0);
    EXPECT_EQ(limit.Remaining().Milliseconds(), 0);  // what is left is a poll
    EXPECT_EQ(limit.Slice(50).Milliseconds(), 0);
    EXPECT_EQ(limit.Milliseconds(), 300);  // the limit itself is kept
    const TDeadline again = limit.Restarted();
    EXPECT_FALSE(again.Expired());
    EXPECT_EQ(again.Milliseconds(), 300);
}

TEST(DeadlineTest, NoLimitNeverRunsOutAndAPollHasRunOutAlready) {
    struct TCase {
        TDeadline Limit;
        bool Expired;
        std::int32_t SliceOf50;
        std::int32_t SliceOfNone;  // Slice(0): no slicing, what is left
    };
    const TCase cases[] = {
        {TDeadline::Unlimited(), false, 50, Unlimited},
        {TDeadline::Poll(), true, 0, 0},
        {TDeadline::Default(), true, 0, 0},  // a wait without a default of its own polls
        {TDeadline::In(0), true, 0, 0},
        {TDeadline::In(-5), true, 0, 0},
    };
    for (const TCase& c : cases) {
        SleepMs(2);
        EXPECT_EQ(c.Limit.Expired(), c.Expired) << c.Limit.Milliseconds();
        EXPECT_EQ(c.Limit.Slice(50).Milliseconds(), c.SliceOf50) << c.Limit.Milliseconds();
        EXPECT_EQ(c.Limit.Slice(0).Milliseconds(), c.SliceOfNone) << c.Limit.Milliseconds();
    }
    EXPECT_EQ(TDeadline::Unlimited().RemainingMs(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace morva
