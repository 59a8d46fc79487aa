#include "WindowRequests.h"

#include "Frames.h"

void WindowObserver::PhaseEntered(TransferPhase phase) {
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
}

void WindowObserver::Ended(const RunOutcome& outcome) {
    if (outcome.result == RunResult::Interrupted) return;
    if (outcome.result == RunResult::Success) window_.Caption(AppTitle);
    window_.MessageBox(ResultText(outcome.result), outcome.reason);
}
