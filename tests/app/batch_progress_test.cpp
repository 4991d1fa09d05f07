// The progress line of a run without a window, and how it is drawn: in place on a terminal
// (at most ten times a second, log lines above it), as plain lines elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/batch_progress.h"

namespace morva::test {
namespace {

TEST(BatchProgress, Line) {
    struct Case {
        TBatchProgressState State;
        const char* Line;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0}, "[####################] 100%  0 B / 0 B  0 KB/s  0 de 0 arquivos"},
        {{0, 3 * 1024 * 1024, 0, 0, 1}, "[--------------------]   0%  0 B / 3.0 MiB  0 KB/s  0 de 1 arquivo"},
        {{512, 2048, 1.5, 1, 4}, "[#####---------------]  25%  512 B / 2.0 KiB  1.50 KB/s  1 de 4 arquivos"},
        {{1536 * 1024, 3 * 1024 * 1024, 256, 2, 3},
         "[##########----------]  50%  1.5 MiB / 3.0 MiB  256 KB/s  2 de 3 arquivos"},
        // Empty files only: the files done tell how far the job is.
        {{0, 0, 0, 1, 2}, "[##########----------]  50%  0 B / 0 B  0 KB/s  1 de 2 arquivos"},
        // A count beyond the total (a file that grew) does not run over the bar.
        {{5000, 4000, 0, 1, 1}, "[####################] 100%  4.9 KiB / 3.9 KiB  0 KB/s  1 de 1 arquivo"},
        {{3LL << 32, 5LL << 32, 0, 0, 9},
         "[############--------]  60%  12.00 GiB / 20.00 GiB  0 KB/s  0 de 9 arquivos"},
        // The time left, when known, ends the line.
        {{1024, 4096, 1, 1, 2, 3}, "[#####---------------]  25%  1.0 KiB / 4.0 KiB  1.00 KB/s  1 de 2 arquivos  faltam 0:03"},
        {{1024, 4096, 1, 1, 2, 0}, "[#####---------------]  25%  1.0 KiB / 4.0 KiB  1.00 KB/s  1 de 2 arquivos  faltam 0:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(BatchProgressLine(c.State), c.Line);
}

// Three significant digits in the unit that keeps the number below 1000; the rounding
// decides the decimals and the unit.
TEST(BatchProgress, RateText) {
    struct Case {
        double KBs;
        const char* Text;
    };
    const std::vector<Case> cases = {
        {0, "0 KB/s"},
        {-1, "0 KB/s"},
        {0.1, "0.100 KB/s"},
        {0.99949, "0.999 KB/s"},
        {0.9996, "1.00 KB/s"},
        {1.5, "1.50 KB/s"},
        {9.994, "9.99 KB/s"},
        {9.996, "10.0 KB/s"},
        {99.94, "99.9 KB/s"},
        {99.96, "100 KB/s"},
        {256, "256 KB/s"},
        {999.4, "999 KB/s"},
        {999.6, "0.976 MB/s"},
        {1024, "1.00 MB/s"},
        {1250, "1.22 MB/s"},
        {418528.32, "409 MB/s"},
        {2.0 * 1024 * 1024, "2.00 GB/s"},
        {1.5 * 1024 * 1024 * 1024, "1536 GB/s"},  // no unit beyond GB/s
    };
    for (const Case& c : cases) EXPECT_EQ(RateText(c.KBs), c.Text) << c.KBs;
}

TEST(BatchProgress, DurationText) {
    struct Case {
        std::int64_t Seconds;
        const char* Text;
    };
    const std::vector<Case> cases = {
        {0, "0:00"}, {7, "0:07"}, {59, "0:59"}, {60, "1:00"}, {754, "12:34"},
        {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {100 * 3600, "100:00:00"}, {-5, "0:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(DurationText(c.Seconds), c.Text) << c.Seconds;
}

class TCapture {
public:
    TCapture() : FFile(std::tmpfile(), &std::fclose) {}
    std::FILE* File() const { return FFile.get(); }
    std::string Text() const {
        std::fflush(FFile.get());
        std::rewind(FFile.get());
        std::string text;
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, FFile.get())) > 0) text.append(buffer, got);
        return text;
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> FFile;
};

// On a terminal: redrawn in place, not more often than every 100 ms; a log line clears the
// progress line and stands on its own, and the progress is drawn again below it when its
// time has come.
TEST(BatchProgress, TerminalRedrawsInPlace) {
    TCapture output;
    std::int64_t now = 1000;
    TBatchProgress progress(output.File(), true, [&] { return now; });
    progress.Start(1000, 2);
    progress.Bytes(100);  // too soon after the start
    now += 100;
    progress.Bytes(200);  // 200 bytes in 0.1 s
    now += 50;
    progress.Bytes(300);             // too soon
    progress.Log("->> STOR b.bin");  // the progress waits for its time
    progress.Log("<<- 150 ok");
    now += 50;
    progress.Log("Transfer complete");  // 100 ms since the last draw
    now += 100;
    progress.FileDone(1000);
    progress.Finish();
    const std::string clear = "\r\033[K";
    EXPECT_EQ(output.Text(),
              clear + "[####----------------]  20%  200 B / 1000 B  1.95 KB/s  0 de 2 arquivos  faltam 0:01" +  //
                  clear + "->> STOR b.bin\n" + "<<- 150 ok\n" + "Transfer complete\n" +                            //
                  clear + "[######--------------]  30%  300 B / 1000 B  1.46 KB/s  0 de 2 arquivos  faltam 0:01" +  //
                  clear + "[####################] 100%  1000 B / 1000 B  3.26 KB/s  1 de 2 arquivos\n");
}

// The bytes go into the system's buffers in bursts: between them the clock redraws the line
// on a terminal, at its pace, with the rate and the time left as they are by then; a line
// that would not change is not written again, and a plain output gets nothing from the clock.
TEST(BatchProgress, TheClockRedrawsATerminalLineBetweenByteCounts) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "plain");
        TCapture output;
        std::int64_t now = 0;
        TBatchProgress progress(output.File(), terminal, [&] { return now; });
        progress.Start(4096, 1);
        now += 1000;
        progress.Bytes(1024);  // 1 KB/s, 3 s left
        now += 50;
        progress.Tick();  // too soon
        now += 950;
        progress.Tick();  // no byte came for a second: 0.5 KB/s, 6 s left
        progress.Tick();  // the same line
        now += 1000;
        progress.Tick();
        const std::string clear = "\r\033[K";
        EXPECT_EQ(output.Text(),
                  terminal ? clear + "[#####---------------]  25%  1.0 KiB / 4.0 KiB  1.00 KB/s  0 de 1 arquivo  faltam 0:03" +
                                 clear + "[#####---------------]  25%  1.0 KiB / 4.0 KiB  0.500 KB/s  0 de 1 arquivo  faltam 0:06" +
                                 clear + "[#####---------------]  25%  1.0 KiB / 4.0 KiB  0.333 KB/s  0 de 1 arquivo  faltam 0:09"
                           : std::string());
    }
}

// Elsewhere: a line at each file's end and at most every ten seconds in between; none twice.
TEST(BatchProgress, PlainLinesElsewhere) {
    TCapture output;
    std::int64_t now = 0;
    TBatchProgress progress(output.File(), false, [&] { return now; });
    progress.Log("Connected.");
    progress.Start(2048, 2);
    now += 5000;
    progress.Bytes(512);  // not yet
    now += 5000;
    progress.Bytes(1024);  // ten seconds in
    progress.Log("->> STOR b.bin");
    progress.FileDone(1024);
    now += 1000;
    progress.FileDone(2048);
    progress.Finish();  // the last line is already there
    EXPECT_EQ(output.Text(),
              "Connected.\n"
              "[##########----------]  50%  1.0 KiB / 2.0 KiB  0.100 KB/s  0 de 2 arquivos\n"
              "->> STOR b.bin\n"
              "[##########----------]  50%  1.0 KiB / 2.0 KiB  0.100 KB/s  1 de 2 arquivos\n"
              "[####################] 100%  2.0 KiB / 2.0 KiB  0.182 KB/s  2 de 2 arquivos\n");
}

}  // namespace
}  // namespace morva::test
