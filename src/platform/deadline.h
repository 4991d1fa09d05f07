// Time limits of waits as one value: no limit, a poll (look once, do not wait), or a
// number of milliseconds set from the moment the value is made.
#pragma once

#include <cstdint>

namespace morva {

class TDeadline {
public:
    // Never expires.
    static TDeadline Unlimited() { return TDeadline(UnlimitedMs); }
    // Expired from the start: a wait only looks.
    static TDeadline Poll() { return TDeadline(0); }
    // AMilliseconds from now; 0 or less is a poll.
    static TDeadline In(std::int64_t AMilliseconds);
    // "The object's default": the object resolves it with OrDefault before it waits; a wait
    // that has no default of its own polls.
    static TDeadline Default() { return TDeadline(DefaultMs); }

    bool IsUnlimited() const { return FMs == UnlimitedMs; }
    bool IsDefault() const { return FMs == DefaultMs; }
    TDeadline OrDefault(const TDeadline& ADefault) const { return IsDefault() ? ADefault : *this; }
    // The limit as the integer interfaces take it: -2 no limit, -1 the default, 0 a poll,
    // otherwise the milliseconds it was made with.
    std::int32_t Milliseconds() const { return FMs; }

    // Against the monotonic clock, from the moment the value was made. An unlimited value
    // has INT64_MAX left; a poll and the default have nothing left.
    std::int64_t RemainingMs() const;
    bool Expired() const { return RemainingMs() == 0; }
    // What is left now, as a new limit (a poll once expired).
    TDeadline Remaining() const { return IsUnlimited() ? *this : In(RemainingMs()); }
    // The same limit set again from now.
    TDeadline Restarted() const;
    // The next wait of a wait cut into slices of at most ASlice ms (0 or less: no
    // slicing), counted against the clock: ASlice or what is left, whichever is shorter.
    TDeadline Slice(std::int32_t ASlice) const;

    // Waits that count their time from their own slices rather than the clock (a pump
    // call between slices is not charged to them) use these, on Milliseconds():
    //   the next slice with the odd remainder first (120 by 50: 20, then 50, 50; an
    //   unlimited wait: ASlice each time; no slicing when ASlice is 0 or less, or when the
    //   whole limit fits in one slice);
    TDeadline RemainderSlice(std::int32_t ASlice) const;
    //   what is left after a slice of AMilliseconds (an unlimited value stays unlimited);
    TDeadline Less(std::int32_t AMilliseconds) const;
    //   whether more than AMilliseconds are left (always for an unlimited value).
    bool LongerThan(std::int32_t AMilliseconds) const { return IsUnlimited() || FMs > AMilliseconds; }

private:
    static constexpr std::int32_t UnlimitedMs = -2;
    static constexpr std::int32_t DefaultMs = -1;
    explicit TDeadline(std::int32_t AMs);

    std::int32_t FMs;
    std::int64_t FStart;  // MonotonicMs() when made
};

// What 0 means for an integer time limit.
enum TTimeLimitKind {
    tlWait,      // an argument of a wait (WaitReadable, PollReadable, FillInputBuffer, SockSelect)
    tlProperty,  // a limit property (ReadTimeout, AcceptTimeout)
    tlConnect,   // the argument of a connect (ConnectHandler, OpenConnection)
};

// The one reading of the integer time limits of the interfaces (milliseconds):
//
//   value        tlWait              tlProperty          tlConnect
//   > 0          that many ms        that many ms        that many ms
//   0            a poll              no limit            the default (none given)
//   -1           the default         no limit            the default (none given)
//   -2           no limit            no limit            no limit
//   below -2     a poll              no limit            a poll
//
// "The default" is the object's own: a read's ReadTimeout, a connect's default limit.
// Values below -2 are not used by callers.
TDeadline TimeLimit(std::int32_t AMilliseconds, TTimeLimitKind AKind);

}  // namespace morva
