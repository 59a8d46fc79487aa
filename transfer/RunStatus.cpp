#include "transfer/RunStatus.h"

#include <algorithm>
#include <cstdio>

#include "transfer/FlashTransfer.h"
#include "transfer/Progress.h"

namespace {

constexpr double NsPerSecond = 1e9;
const std::string Dot = " \u00b7 ";  // a middle dot between the figures

const char* phaseText(TransferPhase phase) {
    switch (phase) {
        case TransferPhase::Greeting:
            return "greeting the card";
        case TransferPhase::Erasing:
            return "erasing";
        case TransferPhase::Writing:
            return "writing";
        case TransferPhase::Done:
            break;
    }
    return "closing";
}

}  // namespace

std::string ClockText(double seconds) {
    const auto total = static_cast<long>(std::max(seconds, 0.0) + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

std::string SizeText(std::int64_t bytes) {
    char text[32];
    if (bytes >= 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    }
    return text;
}

std::string NotWrittenText(const std::string& fileName, const std::string& reason) {
    return fileName + ": " + reason + Dot + "not written";
}

RunStatus::RunStatus(std::string fileName, std::int64_t fileBytes, const LineEstimate& plan,
                     std::int64_t startNs, std::optional<double> onlyTheFileSeconds)
    : file_(std::move(fileName) + " (" + SizeText(fileBytes) + ")"),
      plan_(plan),
      onlyTheFileSeconds_(onlyTheFileSeconds),
      startNs_(startNs) {}

std::string RunStatus::OnlyTheFileText() const {
    if (!onlyTheFileSeconds_) return {};
    return ClockText(*onlyTheFileSeconds_) + " with only the file";
}

void RunStatus::PhaseEntered(TransferPhase phase, std::int64_t nowNs) {
    phase_ = phase;
    if (phase == TransferPhase::Writing) {
        writeStartNs_ = nowNs;
        blocksDone_ = BlockCount;
    }
}

void RunStatus::Position(std::int32_t position) {
    if (phase_ == TransferPhase::Erasing) {
        blocksDone_ = std::max(blocksDone_, position / EraseBlockSize);
    }
}

void RunStatus::ChunkAcknowledged(std::int32_t size) {
    ++chunksDone_;
    bytesWritten_ += size;
}

void RunStatus::Ended(const RunOutcome& outcome, std::int64_t nowNs) {
    ended_ = true;
    outcome_ = outcome;
    endNs_ = nowNs;
}

// The line time of what has been done: the greeting, each block's erase and status exchange,
// each chunk at the mean line time of the image's chunks.
double RunStatus::LineSecondsDone() const {
    const double erase = plan_.eraseSeconds * blocksDone_ / BlockCount;
    const double write = plan_.writeFrames > 0
                             ? plan_.writeSeconds * static_cast<double>(chunksDone_) /
                                   static_cast<double>(plan_.writeFrames)
                             : 0;
    return (phase_ == TransferPhase::Greeting ? 0 : plan_.greetingSeconds) + erase + write;
}

double RunStatus::Done() const {
    if (ended_ && outcome_.result == RunResult::Success) return 1;
    if (plan_.seconds <= 0) return 0;
    return std::min(LineSecondsDone() / plan_.seconds, 1.0);
}

std::string RunStatus::Text(std::int64_t nowNs) const {
    const double elapsed = static_cast<double>((ended_ ? endNs_ : nowNs) - startNs_) / NsPerSecond;
    const std::string onlyTheFile = OnlyTheFileText();
    if (ended_) {
        return file_ + Dot + ResultText(outcome_.result) + Dot + ClockText(elapsed) +
               (onlyTheFile.empty() ? "" : Dot + onlyTheFile);
    }
    std::string text = file_ + Dot + phaseText(phase_);
    if (phase_ == TransferPhase::Greeting) {
        return text + Dot + "expected " + ClockText(plan_.seconds) + " on the line" +
               (onlyTheFile.empty() ? "" : ", " + onlyTheFile);
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, "%d%%", PercentDone(Done()));
    text += Dot + figure;
    const double writing = static_cast<double>(nowNs - writeStartNs_) / NsPerSecond;
    if (phase_ == TransferPhase::Writing && HasPace(writing)) {
        std::snprintf(figure, sizeof figure, "%.1f kB/s",
                      static_cast<double>(bytesWritten_) / writing / 1000);
        text += Dot + figure;
    }
    text += Dot + ClockText(elapsed) + " so far";
    // The rest at the pace so far: the line time still to go, stretched as the line time done
    // was.
    if (plan_.seconds <= 0) return text;
    if (const auto left = SecondsLeftAtPace(LineSecondsDone() / plan_.seconds, elapsed)) {
        text += Dot + ClockText(*left) + " left";
    }
    return text;
}
