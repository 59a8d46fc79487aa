#include "WindowRequests.h"

#include "Frames.h"
#include "SteadyClock.h"
#include "Timeouts.h"

void WindowObserver::Prepare(const RunFile& file, RunEnded ended) {
    file_ = file;
    ended_ = std::move(ended);
    startNs_ = SteadyNowNs();
    bytesWritten_ = 0;
    status_.emplace(file.name, file.bytes, file.plan, startNs_);
    ShowStatus(startNs_);
}

void WindowObserver::ShowStatus(std::int64_t nowNs) {
    if (!status_) return;
    shownNs_ = nowNs;
    window_.StatusLine(status_->Text(nowNs));
}

void WindowObserver::PhaseEntered(TransferPhase phase) {
    if (status_) status_->PhaseEntered(phase, SteadyNowNs());
    switch (phase) {
        case TransferPhase::Erasing:
            window_.Caption(std::string(AppTitle) + ErasingSuffix);
            window_.ProgressRange(0, ImageSize);
            break;
        case TransferPhase::Writing:
            window_.Caption(std::string(AppTitle) + WritingSuffix);
            break;
        case TransferPhase::Greeting:
        case TransferPhase::Done:
            break;
    }
    ShowStatus(SteadyNowNs());
}

void WindowObserver::Position(std::int32_t position) {
    window_.ProgressPosition(position);
    if (!status_) return;
    status_->Position(position);
    const std::int64_t now = SteadyNowNs();
    if (now - shownNs_ >= StatusLineEveryMs * 1'000'000LL) ShowStatus(now);
}

void WindowObserver::ChunkAcknowledged(std::int32_t, std::int32_t size) {
    bytesWritten_ += size;
    if (status_) status_->ChunkAcknowledged(size);
}

void WindowObserver::Ended(const RunOutcome& outcome) {
    if (outcome.result == RunResult::Interrupted) return;
    const std::int64_t now = SteadyNowNs();
    const double seconds = static_cast<double>(now - startNs_) / 1e9;
    if (status_) {
        status_->Ended(outcome, now);
        ShowStatus(now);
    }
    if (ended_) ended_(outcome, bytesWritten_, seconds);
    if (outcome.result == RunResult::Success) window_.Caption(AppTitle);
    std::string detail = outcome.reason;
    if (outcome.result == RunResult::Success && status_) {
        detail = "File: " + file_.name + " (" + SizeText(file_.bytes) + ")\nSHA-256: " +
                 file_.sha256 + "\nWritten: " + std::to_string(bytesWritten_) + " bytes in " +
                 ClockText(seconds);
    }
    window_.MessageBox(ResultText(outcome.result), detail);
}
