/*
 * Turns byte counts and the caller's clock into a rate, a time left and a progress position. Begin
 * resets the state, Work updates the count and rate, and the texts are derived from those on
 * demand.
 */
#include "app/transfer_meter.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace morva {

std::string TransferRateText(double ARate, char ADecimalPoint) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", ARate);
    std::string result(text);
    std::replace(result.begin(), result.end(), '.', ADecimalPoint);
    return result + " KB/s";
}

std::string TimeRemainingText(std::int64_t ASeconds) {
    char text[96];
    // 3725 seconds give " 1: 2: 5": padded with spaces, not zeros.
    std::snprintf(text, sizeof text, "Tempo restante %2lld:%2lld:%2lld", static_cast<long long>(ASeconds / 3600),
                  static_cast<long long>(ASeconds / 60 % 60), static_cast<long long>(ASeconds % 60));
    return text;
}

void TTransferMeter::Begin(std::int64_t AWorkCountMax, std::int64_t ANowMs, std::int64_t AStartOffset) {
    FTransferStart = ANowMs;
    FWorkCountMax = std::max<std::int64_t>(AWorkCountMax, 0);
    FStartOffset = std::max<std::int64_t>(AStartOffset, 0);
    FWorkCount = 0;
    FTransferRate = 0;
    // Halves the unit until the total fits an int: 5 GiB is still too large after one shift
    // (2684354560) and fits after two (1342177280).
    FProgressShift = 0;
    while (((FStartOffset + FWorkCountMax) >> FProgressShift) > std::numeric_limits<int>::max()) ++FProgressShift;
}

void TTransferMeter::Work(std::int64_t AWorkCount, std::int64_t ANowMs) {
    FWorkCount = AWorkCount;
    const double elapsed = static_cast<double>(ANowMs - FTransferStart) / 1000.0;
    if (elapsed > 0) FTransferRate = static_cast<double>(AWorkCount) / 1024.0 / elapsed;
}

// Without a rate SecondsRemaining gives -1, so StatusText leaves the time out.
void TTransferMeter::End() { FTransferRate = 0; }

std::int64_t TTransferMeter::SecondsRemaining() const {
    if (FTransferRate <= 0) return -1;
    // A count beyond the announced size leaves nothing to wait for.
    const std::int64_t left = std::max<std::int64_t>(FWorkCountMax - FWorkCount, 0);
    // The fraction is cut off: 1 MiB left at 600 KB/s gives 1 second.
    return static_cast<std::int64_t>(static_cast<double>(left) / 1024.0 / FTransferRate);
}

std::string TTransferMeter::StatusText(TWorkMode AWorkMode, char ADecimalPoint) const {
    const std::int64_t remaining = SecondsRemaining();
    // "Uploade speed": the words this display has always shown, kept as they are.
    return std::string(AWorkMode == wmRead ? "Download speed " : "Uploade speed ") +
           TransferRateText(FTransferRate, ADecimalPoint) + "; " +
           (remaining < 0 ? std::string() : TimeRemainingText(remaining));
}

int TTransferMeter::ProgressPosition(std::int64_t AWorkCount) const {
    // The clamp keeps the position within ProgressMaximum, and adding the offset before the shift
    // rounds both alike, so a finished transfer lands exactly on the maximum.
    const std::int64_t position =
        (FStartOffset + std::clamp<std::int64_t>(AWorkCount, 0, FWorkCountMax)) >> FProgressShift;
    return static_cast<int>(position);
}

}  // namespace morva
