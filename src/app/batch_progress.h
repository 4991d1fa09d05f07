// The one-line progress display of a run without a window: a bar, the bytes sent of the
// job's bytes, the average rate and the files done of the job's files. On a terminal the
// line is redrawn in place (with CR) at most ten times a second and ends with the time left
// at the average rate; elsewhere (a pipe, a CI
// log) it is written as plain lines, one at each file's end and at most one every ten
// seconds in between.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace morva {

struct TBatchProgressState {
    std::int64_t BytesDone = 0;
    std::int64_t BytesTotal = 0;
    double RateKBs = 0;  // KB/s, 1 KB = 1024 bytes
    int FilesDone = 0;
    int FilesTotal = 0;
    std::int64_t SecondsLeft = -1;  // -1: not shown
};

// "[#########-----------]  45%  1.2 MiB / 2.7 MiB  256 KB/s  3 de 10 arquivos  faltam 0:07"
std::string BatchProgressLine(const TBatchProgressState& AState);
// A rate given in KB/s with three significant digits, in KB/s, MB/s or GB/s (1024 each):
// "0 KB/s", "1.50 KB/s", "256 KB/s", "1.22 MB/s", "409 MB/s", "2.00 GB/s"
std::string RateText(double AKBs);
// "0:07", "12:34", "1:02:03"
std::string DurationText(std::int64_t ASeconds);
// "512 B", "3.4 KiB", "1.2 MiB", "2.00 GiB"
std::string ByteCountText(std::int64_t ABytes);

class TBatchProgress {
public:
    static constexpr std::int64_t TerminalIntervalMs = 100;
    static constexpr std::int64_t PlainIntervalMs = 10000;

    // ATerminal: the output is a terminal (redrawn in place).
    TBatchProgress(std::FILE* AOutput, bool ATerminal, std::function<std::int64_t()> AClock);

    // The job's totals; the rate is measured from here.
    void Start(std::int64_t ABytesTotal, int AFilesTotal);
    void AddTotals(std::int64_t ABytes, int AFiles);
    // The bytes done now, counting the current file's part.
    void Bytes(std::int64_t ABytesDone);
    // One more file is done (sent or skipped); a plain output gets a line for it.
    void FileDone(std::int64_t ABytesDone);
    // Writes a log line, its control characters made visible (terminal_text.h); on a
    // terminal the progress line is cleared first and drawn below it again at the next draw.
    void Log(const std::string& ALine);
    // Time passed; called about every TerminalIntervalMs while the run waits on the network.
    // On a terminal the line is redrawn at its pace also when no byte count came meanwhile:
    // the system's buffers take a file's bytes in bursts that can be seconds apart, and the
    // rate and the time left go on changing between them.
    void Tick();
    // Draws the final state and ends the line.
    void Finish();

    const TBatchProgressState& State() const { return FState; }

private:
    void Draw(bool AForce);
    void ClearLine();

    std::FILE* FOutput;
    bool FTerminal;
    std::function<std::int64_t()> FClock;
    TBatchProgressState FState;
    std::int64_t FStartedAt = 0;
    std::int64_t FDrawnAt = 0;
    bool FLineShown = false;  // a progress line stands on the terminal, not ended
    bool FStarted = false;
    bool FChanged = false;  // the state differs from the line last drawn
    std::string FShownLine;  // the progress line standing on the terminal
};

}  // namespace morva
