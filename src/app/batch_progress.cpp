/*
 * Turns counts of bytes and files into a progress line and decides when it is written. Start opens
 * a run and resets the state; Bytes, FileDone, Log and Tick then pass through Draw, which drops
 * calls that come too soon unless forced, and Finish draws the last state and closes the run.
 * Outside a run nothing is drawn, though log lines still go out. The clock is passed in and read
 * as milliseconds. Nothing here is locked, so calls must not overlap between threads.
 */
#include "app/batch_progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/terminal_text.h"

namespace morva {

namespace {

constexpr int BarWidth = 20;

// AFormat must hold exactly one conversion for a double; a result over 63 characters is cut.
std::string Format(const char* AFormat, double AValue) {
    char text[64];
    std::snprintf(text, sizeof text, AFormat, AValue);
    return text;
}

}  // namespace

std::string ByteCountText(std::int64_t ABytes) {
    if (ABytes < 1024) return std::to_string(ABytes) + " B";
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(ABytes) / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside the table, so very large counts stay in TiB. 1536
    // bytes end as "1.5 KiB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return Format(unit >= 2 ? "%.2f " : "%.1f ", value) + units[unit];
}

std::string RateText(double AKBs) {
    // Written as a negation so that NaN ends here too, along with zero and negative rates.
    if (!(AKBs > 0)) return "0 KB/s";
    const char* const units[] = {"KB/s", "MB/s", "GB/s"};
    double value = AKBs;
    int unit = 0;
    // 999.6 KB/s would round to "1000 KB/s": that is already "0.976 MB/s".
    while (value >= 999.5 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    // The decimals chosen by the rounded value, so that 9.996 is "10.0", not "10.00".
    const char* format = value < 0.9995 ? "%.3f " : value < 9.995 ? "%.2f " : value < 99.95 ? "%.1f " : "%.0f ";
    return Format(format, value) + units[unit];
}

std::string DurationText(std::int64_t ASeconds) {
    char text[64];
    const std::int64_t seconds = std::max<std::int64_t>(0, ASeconds);
    // 754 seconds give "12:34" and 3723 give "1:02:03".
    if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string BatchProgressLine(const TBatchProgressState& AState) {
    // How far the job is: by its bytes, or by its files when it has no bytes to send.
    double fraction = 1.0;
    // The clamp keeps the bar's two lengths from going negative when more bytes are done than the
    // total says. With neither bytes nor files the fraction stays 1, so an empty job shows a full
    // bar.
    if (AState.BytesTotal > 0)
        fraction = std::clamp(static_cast<double>(AState.BytesDone) / static_cast<double>(AState.BytesTotal), 0.0, 1.0);
    else if (AState.FilesTotal > 0)
        fraction = static_cast<double>(AState.FilesDone) / AState.FilesTotal;
    // Cut, not rounded, so the bar does not look full too early: 0.999 gives 19 marks and 99%.
    const int filled = static_cast<int>(fraction * BarWidth);
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(BarWidth - filled), '-') + "] ";
    const std::string percent = std::to_string(static_cast<int>(fraction * 100));
    // Pads the number to three places; the min keeps the unsigned subtraction from wrapping on a
    // longer one.
    line += std::string(3 - std::min<std::size_t>(3, percent.size()), ' ') + percent + "%  ";
    line += ByteCountText(AState.BytesDone) + " / " + ByteCountText(AState.BytesTotal) + "  ";
    line += RateText(AState.RateKBs) + "  ";
    line += std::to_string(AState.FilesDone) + " de " + std::to_string(AState.FilesTotal) +
            (AState.FilesTotal == 1 ? " arquivo" : " arquivos");
    if (AState.SecondsLeft >= 0) line += "  faltam " + DurationText(AState.SecondsLeft);
    return line;
}

TBatchProgress::TBatchProgress(std::FILE* AOutput, bool ATerminal, std::function<std::int64_t()> AClock)
    : FOutput(AOutput), FTerminal(ATerminal), FClock(std::move(AClock)) {}

void TBatchProgress::Start(std::int64_t ABytesTotal, int AFilesTotal) {
    FState = TBatchProgressState{0, ABytesTotal, 0, 0, AFilesTotal};
    FChanged = true;
    FStartedAt = FClock();
    // Counts as a draw, so the first unforced line waits a whole interval.
    FDrawnAt = FStartedAt;
    FStarted = true;
}

void TBatchProgress::AddTotals(std::int64_t ABytes, int AFiles) {
    FState.BytesTotal += ABytes;
    FState.FilesTotal += AFiles;
}

void TBatchProgress::Bytes(std::int64_t ABytesDone) {
    // An absolute count that replaces the old one, not an increment.
    FState.BytesDone = ABytesDone;
    FChanged = true;
    Draw(false);
}

void TBatchProgress::FileDone(std::int64_t ABytesDone) {
    FState.BytesDone = ABytesDone;
    ++FState.FilesDone;
    FChanged = true;
    // Forced on a plain output, where each file gets its line; a terminal keeps to its interval,
    // so many small files do not flood it.
    Draw(!FTerminal);
}

void TBatchProgress::Log(const std::string& ALine) {
    ClearLine();
    std::fputs((TerminalText(ALine) + "\n").c_str(), FOutput);
    // Below it again when its time has come: a burst of log lines redraws it no more often.
    if (FTerminal) {
        FChanged = true;
        Draw(false);
    }
    std::fflush(FOutput);
}

void TBatchProgress::Tick() {
    if (FTerminal) Draw(false);
}

void TBatchProgress::Finish() {
    if (!FStarted) return;
    // A terminal is always drawn, since a log line may have cleared the progress line; a plain
    // output only when something changed, so the last file's line is not written twice.
    if (FChanged || FTerminal) Draw(true);
    if (FLineShown) std::fputs("\n", FOutput);
    FLineShown = false;
    FStarted = false;
    std::fflush(FOutput);
}

void TBatchProgress::Draw(bool AForce) {
    if (!FStarted) return;
    const std::int64_t now = FClock();
    const std::int64_t interval = FTerminal ? TerminalIntervalMs : PlainIntervalMs;
    if (!AForce && now - FDrawnAt < interval) return;
    FDrawnAt = now;
    FChanged = false;
    const std::int64_t elapsed = now - FStartedAt;
    // The average since Start: 512000 bytes in 2000 ms are 500 KB in 2 s, 250 KB/s. With no time
    // elapsed the former rate stays, which avoids a division by zero.
    if (elapsed > 0)
        FState.RateKBs = static_cast<double>(FState.BytesDone) / 1024 / (static_cast<double>(elapsed) / 1000);
    // On a terminal, the time the bytes still to send take at that rate; unknown before a
    // byte has gone, none once they are all sent.
    FState.SecondsLeft = -1;
    const std::int64_t left = FState.BytesTotal - FState.BytesDone;
    // Rounded up, so that bytes still to send do not show as 0:00: 300 KB at 250 KB/s are 1.2 s,
    // shown as 0:02.
    if (FTerminal && left > 0 && FState.RateKBs > 0)
        FState.SecondsLeft = static_cast<std::int64_t>(std::ceil(static_cast<double>(left) / 1024 / FState.RateKBs));
    const std::string line = BatchProgressLine(FState);
    if (FTerminal) {
        // A tick that changed nothing leaves the line as it stands.
        if (FLineShown && line == FShownLine) return;
        // CR returns to the first column and the escape sequence erases to the line's end, so a
        // shorter line leaves no remains of a longer one.
        std::fputs(("\r\033[K" + line).c_str(), FOutput);
        FLineShown = true;
        FShownLine = line;
    } else {
        std::fputs((line + "\n").c_str(), FOutput);
    }
    std::fflush(FOutput);
}

void TBatchProgress::ClearLine() {
    if (!FLineShown) return;
    std::fputs("\r\033[K", FOutput);
    // Makes the next draw write the line even if its text equals FShownLine.
    FLineShown = false;
}

}  // namespace morva
