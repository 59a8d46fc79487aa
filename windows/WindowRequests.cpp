#include "windows/WindowRequests.h"

#include "link/Frames.h"
#include "link/SteadyClock.h"
#include "transfer/Progress.h"
#include "windows/WindowTimeouts.h"

std::string KeepFiguresWhole(const std::string& line) {
    const std::string dot = " \u00b7 ";
    std::size_t from = line.find(dot);
    if (from == std::string::npos) return line;
    std::string shown = line.substr(0, from);
    for (; from < line.size(); ++from) {
        if (line.compare(from, dot.size(), dot) == 0) {
            shown += dot;
            from += dot.size() - 1;
        } else if (line[from] == ' ') {
            shown += "\u00a0";
        } else {
            shown += line[from];
        }
    }
    return shown;
}

void WindowObserver::Prepare(const RunFile& file, RunEnded ended) {
    file_ = file;
    ended_ = std::move(ended);
    const std::int64_t now = SteadyNowNs();
    status_.emplace(file.name, file.bytes, file.plan, now, file.onlyTheFileSeconds);
    if (BarFollowsTheRun()) window_.ProgressRange(0, 100);
    ShowStatus(now);
}

void WindowObserver::ShowStatus(std::int64_t nowNs) {
    if (!status_) return;
    shownNs_ = nowNs;
    const std::string line = KeepFiguresWhole(status_->Text(nowNs));
    // In one change with the line: the bar and the line's percent are one figure.
    if (BarFollowsTheRun()) {
        window_.StatusLineAndPosition(line, PercentDone(status_->Done()));
    } else {
        window_.StatusLine(line);
    }
}

void WindowObserver::PhaseEntered(TransferPhase phase) {
    if (status_) status_->PhaseEntered(phase, SteadyNowNs());
    switch (phase) {
        case TransferPhase::Erasing:
            window_.Caption(std::string(AppTitle) + ErasingSuffix);
            if (!BarFollowsTheRun()) window_.ProgressRange(0, ImageSize);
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
    if (!BarFollowsTheRun()) window_.ProgressPosition(position);
    if (!status_) return;
    status_->Position(position);
    const std::int64_t now = SteadyNowNs();
    if (now - shownNs_ >= StatusLineEveryMs * 1'000'000LL) ShowStatus(now);
}

void WindowObserver::ChunkAcknowledged(std::int32_t, std::int32_t size) {
    if (status_) status_->ChunkAcknowledged(size);
}

void WindowObserver::Ended(const RunOutcome& outcome) {
    if (outcome.result == RunResult::Interrupted) return;
    std::string detail = outcome.reason;
    if (status_) {
        const std::int64_t now = SteadyNowNs();
        status_->Ended(outcome, now);
        ShowStatus(now);
        if (ended_) ended_(outcome, status_->BytesWritten(), status_->Seconds());
        if (outcome.result == RunResult::Success) {
            detail = "File: " + file_.name + " (" + SizeText(file_.bytes) +
                     ")\nSHA-256: " + file_.sha256 +
                     "\nWritten: " + std::to_string(status_->BytesWritten()) + " bytes in " +
                     ClockText(status_->Seconds());
        }
    }
    if (outcome.result == RunResult::Success) window_.Caption(AppTitle);
    window_.MessageBox(ResultText(outcome.result), detail);
}
