// What a run asks of a main window, and the observer that turns a run's events into those
// requests: the same captions, progress and boxes for every window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "transfer/Estimate.h"
#include "transfer/RunStatus.h"
#include "transfer/TransferObserver.h"

// Caption of the window at rest, prefix of the status captions, caption of every message box.
inline constexpr const char* AppTitle = "Korvex Card Writer";
inline constexpr const char* ErasingSuffix = "-clearing flash";
inline constexpr const char* WritingSuffix = "-writing data";

class WindowRequests {
public:
    virtual ~WindowRequests() = default;
    virtual void Caption(const std::string& text) = 0;
    virtual void ProgressRange(std::int32_t minimum, std::int32_t maximum) = 0;
    virtual void ProgressPosition(std::int32_t position) = 0;
    // The line under the progress bar: where the run stands, how long it will take.
    virtual void StatusLine(const std::string& text) = 0;
    // The line and the bar's position together: the window never shows the one without the
    // other (a queue that merges its requests makes them one change).
    virtual void StatusLineAndPosition(const std::string& text, std::int32_t position) {
        ProgressPosition(position);
        StatusLine(text);
    }
    // Modal box with caption AppTitle and one OK button; returns once the user has closed it.
    // `detail` is an optional secondary text (the reason for a failure).
    virtual void MessageBox(const std::string& text, const std::string& detail) = 0;
};

// The status line as a window shows it: it breaks only between its parts (" \u00b7 ") and inside
// the first, the file, never inside a figure ("0:39 left", "10.4 kB/s"): their spaces become
// no-break spaces.
std::string KeepFiguresWhole(const std::string& line);

// What a window knows of the run it starts, for its status line and its boxes.
struct RunFile {
    std::string name;  // as shown: the file's name without its folder
    std::int64_t bytes = 0;
    std::string sha256;  // of the file's bytes
    LineEstimate plan;   // the frames of the run and their line time
    // Only the file's chunks go to the card. The bar then shows the run's whole progress, in the
    // status line's percent (0 to 100): the transfer's positions run over the whole card, so they
    // would fill the bar while erasing and leave it near empty while writing a short file.
    bool onlyTheFile = false;
    // Offered beside the whole card's time: the line time with only the file.
    std::optional<double> onlyTheFileSeconds;
};

// A run as a window shows it: the phase's caption ("Korvex Card Writer-clearing flash", then
// "-writing data"), the progress bar over the whole flash (with only the file, over the run, as
// the status line's percent), the status line a few times a second,
// and at the end the result's box, with the file, its SHA-256, the bytes written and the time
// after a success, the reason after a failure, and, after a success, the caption at rest. An
// interrupted run (the window is closing) shows nothing more. `ended` (when set) is told every
// end but an interruption, with the outcome and the bytes written, on the worker's thread.
class WindowObserver : public TransferObserver {
public:
    using RunEnded =
        std::function<void(const RunOutcome& outcome, std::int64_t bytesWritten, double seconds)>;
    explicit WindowObserver(WindowRequests& window) : window_(window) {}

    // Before each run.
    void Prepare(const RunFile& file, RunEnded ended);

    void PhaseEntered(TransferPhase phase) override;
    void Position(std::int32_t position) override;
    void ChunkAcknowledged(std::int32_t address, std::int32_t size) override;
    void Ended(const RunOutcome& outcome) override;

private:
    void ShowStatus(std::int64_t nowNs);
    bool BarFollowsTheRun() const { return status_ && file_.onlyTheFile; }

    WindowRequests& window_;
    RunFile file_;
    RunEnded ended_;
    std::optional<RunStatus> status_;
    std::int64_t shownNs_ = 0;
};
