#include "app/batch_progress.h"

#include <algorithm>
#include <utility>

#include "app/terminal_text.h"

namespace morva {

namespace {

constexpr int BarWidth = 20;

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
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return Format(unit >= 2 ? "%.2f " : "%.1f ", value) + units[unit];
}

std::string BatchProgressLine(const TBatchProgressState& AState) {
    // How far the job is: by its bytes, or by its files when it has no bytes to send.
    double fraction = 1.0;
    if (AState.BytesTotal > 0)
        fraction = std::clamp(static_cast<double>(AState.BytesDone) / static_cast<double>(AState.BytesTotal), 0.0, 1.0);
    else if (AState.FilesTotal > 0)
        fraction = static_cast<double>(AState.FilesDone) / AState.FilesTotal;
    const int filled = static_cast<int>(fraction * BarWidth);
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(BarWidth - filled), '-') + "] ";
    const std::string percent = std::to_string(static_cast<int>(fraction * 100));
    line += std::string(3 - std::min<std::size_t>(3, percent.size()), ' ') + percent + "%  ";
    line += ByteCountText(AState.BytesDone) + " / " + ByteCountText(AState.BytesTotal) + "  ";
    line += Format("%.2f KB/s", AState.RateKBs) + "  ";
    line += std::to_string(AState.FilesDone) + " de " + std::to_string(AState.FilesTotal) +
            (AState.FilesTotal == 1 ? " arquivo" : " arquivos");
    return line;
}

TBatchProgress::TBatchProgress(std::FILE* AOutput, bool ATerminal, std::function<std::int64_t()> AClock)
    : FOutput(AOutput), FTerminal(ATerminal), FClock(std::move(AClock)) {}

void TBatchProgress::Start(std::int64_t ABytesTotal, int AFilesTotal) {
    FState = TBatchProgressState{0, ABytesTotal, 0, 0, AFilesTotal};
    FChanged = true;
    FStartedAt = FClock();
    FDrawnAt = FStartedAt;
    FStarted = true;
}

void TBatchProgress::AddTotals(std::int64_t ABytes, int AFiles) {
    FState.BytesTotal += ABytes;
    FState.FilesTotal += AFiles;
}

void TBatchProgress::Bytes(std::int64_t ABytesDone) {
    FState.BytesDone = ABytesDone;
    FChanged = true;
    Draw(false);
}

void TBatchProgress::FileDone(std::int64_t ABytesDone) {
    FState.BytesDone = ABytesDone;
    ++FState.FilesDone;
    FChanged = true;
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

void TBatchProgress::Finish() {
    if (!FStarted) return;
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
    if (elapsed > 0)
        FState.RateKBs = static_cast<double>(FState.BytesDone) / 1024 / (static_cast<double>(elapsed) / 1000);
    const std::string line = BatchProgressLine(FState);
    if (FTerminal) {
        std::fputs(("\r\033[K" + line).c_str(), FOutput);
        FLineShown = true;
    } else {
        std::fputs((line + "\n").c_str(), FOutput);
    }
    std::fflush(FOutput);
}

void TBatchProgress::ClearLine() {
    if (!FLineShown) return;
    std::fputs("\r\033[K", FOutput);
    FLineShown = false;
}

}  // namespace morva
