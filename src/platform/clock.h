// Time as the network layers use it: a monotonic millisecond clock for waits and
// rates, sleeping, and the local date-time text of log time stamps.
#pragma once

#include <cstdint>
#include <string>

namespace morva {

// Milliseconds on a monotonic clock (not wall time; only differences mean anything).
std::int64_t MonotonicMs();

// Sleeps the calling thread; 0 or less returns at once.
void SleepMs(std::int32_t AMilliseconds);

// The current local date and time in short-date and long-time form, as
// "dd/mm/yyyy hh:mm:ss".
std::string NowText();

}  // namespace morva
