// What the window shows while a file is sent: the average rate since the transfer began,
// the time left at that rate, and the progress bar's range. Time comes from the caller
// (monotonic milliseconds), so the texts can be checked against any clock.
#pragma once

#include <cstdint>
#include <string>

#include "net/core/component.h"

namespace morva {

// The rate as "0.00 KB/s": at least one integer digit, two decimals, ADecimalPoint for
// the point.
std::string TransferRateText(double ARate, char ADecimalPoint);
// "Tempo restante" and the hours, minutes and seconds, each right-aligned in two
// characters; the hours field widens beyond 99.
std::string TimeRemainingText(std::int64_t ASeconds);

class TTransferMeter {
public:
    // Starts a transfer of AWorkCountMax bytes (0 when not given) at ANowMs. A resumed
    // upload's AStartOffset bytes, sent before, count for the progress bar only: the rate
    // and the time left are this transfer's.
    void Begin(std::int64_t AWorkCountMax, std::int64_t ANowMs, std::int64_t AStartOffset = 0);
    // AWorkCount bytes are done at ANowMs: the rate is averaged over the whole time since
    // Begin. Within the first millisecond the previous rate stays.
    void Work(std::int64_t AWorkCount, std::int64_t ANowMs);
    void End();

    // KB/s (1 KB = 1024 bytes); 0 outside a transfer and until the first measurement.
    double TransferRate() const { return FTransferRate; }
    std::int64_t WorkCountMax() const { return FWorkCountMax; }
    // Seconds left at the current rate; -1 while there is no rate.
    std::int64_t SecondsRemaining() const;
    // "Uploade speed " (or "Download speed "), the rate text, "; " and the time text.
    std::string StatusText(TWorkMode AWorkMode, char ADecimalPoint) const;

    // The progress bar counts in units of 2^ProgressShift bytes, so that a size beyond
    // the range of int still fits.
    int ProgressMaximum() const { return static_cast<int>((FStartOffset + FWorkCountMax) >> FProgressShift); }
    int ProgressPosition(std::int64_t AWorkCount) const;

private:
    std::int64_t FTransferStart = 0;
    std::int64_t FWorkCountMax = 0;
    std::int64_t FStartOffset = 0;
    std::int64_t FWorkCount = 0;
    double FTransferRate = 0;
    int FProgressShift = 0;
};

}  // namespace morva
