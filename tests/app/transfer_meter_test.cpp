// The transfer display's texts and numbers with a clock given by the test: rate, time
// left, status text, the progress bar's range for very large files.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/transfer_meter.h"

namespace morva {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t Hour = 3600 * 1000;

TEST(TransferMeter, StatusTexts) {
    struct Case {
        const char* Name;
        std::int64_t Max;
        std::int64_t Count;
        std::int64_t ElapsedMs;
        TWorkMode Mode;
        char Point;
        std::string Expected;
    };
    const std::vector<Case> cases = {
        {"half of 5 MiB after 10 s", 5 * MiB, 5 * MiB / 2, 10000, wmWrite, '.',
         "Uploade speed 256.00 KB/s; Tempo restante  0: 0:10"},
        {"decimal comma", 5 * MiB, 5 * MiB / 2, 10000, wmWrite, ',',
         "Uploade speed 256,00 KB/s; Tempo restante  0: 0:10"},
        {"reading", 5 * MiB, 5 * MiB / 2, 10000, wmRead, '.', "Download speed 256.00 KB/s; Tempo restante  0: 0:10"},
        {"within the first millisecond", 5 * MiB, 4096, 0, wmWrite, '.', "Uploade speed 0.00 KB/s; "},
        {"rounded to two decimals", 1000, 1000, 3000, wmWrite, '.', "Uploade speed 0.33 KB/s; Tempo restante  0: 0: 0"},
        {"an hour, no minutes, five seconds left", 3606 * 1024, 1024, 1000, wmWrite, '.',
         "Uploade speed 1.00 KB/s; Tempo restante  1: 0: 5"},
        // The seconds are not cut to 16 bits nor to one day.
        {"running for 20 hours", 20 * 3600 * 1024LL * 2, 20 * 3600 * 1024LL, 20 * Hour, wmWrite, '.',
         "Uploade speed 1.00 KB/s; Tempo restante 20: 0: 0"},
        {"running for three days", 3 * 24 * 3600 * 1024LL, 3 * 24 * 3600 * 1024LL / 2, 36 * Hour, wmWrite, '.',
         "Uploade speed 1.00 KB/s; Tempo restante 36: 0: 0"},
        {"hours field widens", 200 * 3600 * 1024LL + 1024, 1024, 1000, wmWrite, '.',
         "Uploade speed 1.00 KB/s; Tempo restante 200: 0: 0"},
        {"count beyond the size", 1024, 4096, 1000, wmWrite, '.', "Uploade speed 4.00 KB/s; Tempo restante  0: 0: 0"},
        {"size not given", 0, 2048, 2000, wmWrite, '.', "Uploade speed 1.00 KB/s; Tempo restante  0: 0: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTransferMeter meter;
        meter.Begin(c.Max, 5000);
        meter.Work(c.Count, 5000 + c.ElapsedMs);
        EXPECT_EQ(meter.StatusText(c.Mode, c.Point), c.Expected);
    }
}

// Within the first millisecond of a later event the previous rate stays; Begin and End
// put it back to 0.
TEST(TransferMeter, RateKeepsItsLastValueAndStartsFromZero) {
    TTransferMeter meter;
    meter.Begin(10 * MiB, 0);
    EXPECT_EQ(meter.TransferRate(), 0);
    meter.Work(1 * MiB, 0);
    EXPECT_EQ(meter.TransferRate(), 0);
    EXPECT_EQ(meter.SecondsRemaining(), -1);
    meter.Work(1 * MiB, 2000);
    EXPECT_EQ(meter.TransferRate(), 512);
    meter.End();
    EXPECT_EQ(meter.TransferRate(), 0);
    meter.Begin(10 * MiB, 9000);
    meter.Work(4096, 9000);
    EXPECT_EQ(meter.TransferRate(), 0);
}

// The progress bar's range is an int: sizes beyond it are counted in larger units, so
// that the maximum and every position fit and the end of the file fills the bar.
TEST(TransferMeter, ProgressRangeFitsForEverySize) {
    const std::int64_t intMax = std::numeric_limits<int>::max();
    for (std::int64_t size : std::vector<std::int64_t>{0, 1, 5 * MiB, intMax, intMax + 1, 3LL << 30, 5LL << 40}) {
        SCOPED_TRACE(size);
        TTransferMeter meter;
        meter.Begin(size, 0);
        EXPECT_GE(meter.ProgressMaximum(), 0);
        EXPECT_GE(meter.ProgressMaximum(), size > intMax ? intMax / 2 : size) << "range lost its resolution";
        EXPECT_EQ(meter.ProgressPosition(size), meter.ProgressMaximum());
        EXPECT_EQ(meter.ProgressPosition(0), 0);
        const int half = meter.ProgressPosition(size / 2);
        EXPECT_NEAR(half, meter.ProgressMaximum() / 2, 1);
    }
}

// A resumed upload: the bar covers the whole file and starts where the part on the server
// ends; the rate and the time left are this run's.
TEST(TransferMeter, AResumedUploadStartsTheBarAtItsOffset) {
    for (const std::int64_t offset : std::vector<std::int64_t>{700 * MiB, 3LL << 30}) {
        SCOPED_TRACE(offset);
        TTransferMeter meter;
        const std::int64_t rest = 300 * MiB;
        meter.Begin(rest, 0, offset);
        const double fraction = static_cast<double>(offset) / static_cast<double>(offset + rest);
        EXPECT_NEAR(meter.ProgressPosition(0), meter.ProgressMaximum() * fraction, 1);
        EXPECT_EQ(meter.ProgressPosition(rest), meter.ProgressMaximum());
        meter.Work(2 * MiB, 2000);
        EXPECT_EQ(meter.TransferRate(), 1024);
        EXPECT_EQ(meter.SecondsRemaining(), 298);
    }
}

TEST(TransferMeter, NegativeSizeCountsAsNotGiven) {
    TTransferMeter meter;
    meter.Begin(-1, 0);
    EXPECT_EQ(meter.WorkCountMax(), 0);
    EXPECT_EQ(meter.ProgressMaximum(), 0);
}

}  // namespace
}  // namespace morva
