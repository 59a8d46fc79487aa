// What a run asks of a main window, and the observer that turns a run's events into those
// requests: the same captions, progress and boxes for every window.
#pragma once

#include <cstdint>
#include <string>

#include "TransferObserver.h"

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
    // Modal box with caption AppTitle and one OK button; returns once the user has closed it.
    // `detail` is an optional secondary text (the reason for a failure).
    virtual void MessageBox(const std::string& text, const std::string& detail) = 0;
};

// A run as a window shows it: the phase's caption ("Korvex Card Writer-clearing flash", then
// "-writing data"), the progress bar over the whole flash, and at the end the result's box (with
// its reason as detail) and, after a success, the caption at rest. An interrupted run (the
// window is closing) shows nothing more.
class WindowObserver : public TransferObserver {
public:
    explicit WindowObserver(WindowRequests& window) : window_(window) {}
    void PhaseEntered(TransferPhase phase) override;
    void Position(std::int32_t position) override { window_.ProgressPosition(position); }
    void Ended(const RunOutcome& outcome) override;

private:
    WindowRequests& window_;
};
