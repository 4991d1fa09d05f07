/*
 * Turns millisecond limits into deadlines on the monotonic clock and cuts them into slices.
 * Computed limits go through In, whose clamp to 0 and above keeps them off the negative markers
 * for unlimited and default.
 */
#include "platform/deadline.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"

namespace morva {

TDeadline::TDeadline(std::int32_t AMs) : FMs(AMs), FStart(MonotonicMs()) {}

TDeadline TDeadline::In(std::int64_t AMilliseconds) {
    const std::int64_t most = std::numeric_limits<std::int32_t>::max();
    return TDeadline(static_cast<std::int32_t>(std::clamp<std::int64_t>(AMilliseconds, 0, most)));
}

std::int64_t TDeadline::RemainingMs() const {
    if (IsUnlimited()) return std::numeric_limits<std::int64_t>::max();
    if (FMs <= 0) return 0;
    return std::max<std::int64_t>(FStart + FMs - MonotonicMs(), 0);
}

TDeadline TDeadline::Restarted() const { return TDeadline(FMs); }

TDeadline TDeadline::Slice(std::int32_t ASlice) const {
    if (ASlice <= 0) return Remaining();
    return In(std::min<std::int64_t>(ASlice, RemainingMs()));
}

TDeadline TDeadline::RemainderSlice(std::int32_t ASlice) const {
    if (ASlice <= 0 || !LongerThan(ASlice)) return *this;
    if (IsUnlimited()) return In(ASlice);
    // 120 by 50 gives 119 % 50 + 1 = 20; 100 by 50 gives 99 % 50 + 1 = 50, so an exact multiple
    // yields a full slice, not 0.
    return In((FMs - 1) % ASlice + 1);
}

TDeadline TDeadline::Less(std::int32_t AMilliseconds) const {
    if (IsUnlimited()) return *this;
    return In(static_cast<std::int64_t>(FMs) - AMilliseconds);
}

TDeadline TimeLimit(std::int32_t AMilliseconds, TTimeLimitKind AKind) {
    if (AMilliseconds > 0) return TDeadline::In(AMilliseconds);
    // Must come before the test for 0, which a property reads as no limit.
    if (AMilliseconds == -2 || AKind == tlProperty) return TDeadline::Unlimited();
    if (AMilliseconds == 0) return AKind == tlWait ? TDeadline::Poll() : TDeadline::Default();
    if (AMilliseconds == -1) return TDeadline::Default();
    return TDeadline::Poll();
}

}  // namespace morva
