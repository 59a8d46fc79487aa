#include "CardProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Children.h"
#include "Console.h"
#include "EngineBuffers.h"
#include "FlashTransfer.h"
#include "Frames.h"
#include "ImageFile.h"
#include "ProgressLines.h"
#include "Results.h"
#include "SerialLink.h"
#include "Sha256.h"
#include "System.h"
#include "Timeouts.h"
#include "TransferEvents.h"
#include "WindowRequests.h"

namespace {

std::atomic<bool> stopAsked{false};

// Safe in a signal handler: two lock-free atomic stores.
void askStop() {
    stopAsked = true;
    RequestTransferStop();
}

void send(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);  // a failed write (the writer has gone) changes nothing for the card
}

// A card process has no window: the engine's requests go nowhere (its outcome comes as a value,
// its progress as events), rather than to standard error.
class NoWindow : public WindowRequests {
public:
    NoWindow() { previous_ = InstallWindowRequests(this); }
    ~NoWindow() override { InstallWindowRequests(previous_); }
    void Caption(const std::string&) override {}
    void ProgressRange(std::int32_t, std::int32_t) override {}
    void ProgressPosition(std::int32_t) override {}
    void MessageBox(const std::string&, const std::string&) override {}

private:
    WindowRequests* previous_ = nullptr;
};

// The run's phase on the progress lines (which add Waiting, the card process's own).
CardPhase cardPhaseOf(TransferPhase phase) {
    switch (phase) {
        case TransferPhase::Greeting:
            return CardPhase::Greeting;
        case TransferPhase::Erasing:
            return CardPhase::Erasing;
        case TransferPhase::Writing:
            return CardPhase::Writing;
        case TransferPhase::Done:
            break;
    }
    return CardPhase::Done;
}

// Turns the run's events into progress lines, a progress line at most every ProgressSendEveryMs
// (none as the phase goes for a quiet writer).
class LineEvents : public TransferEvents {
public:
    explicit LineEvents(bool quiet) : quiet_(quiet) { previous_ = InstallTransferEvents(this); }
    ~LineEvents() override { InstallTransferEvents(previous_); }

    void PhaseEntered(TransferPhase phase) override { Enter(cardPhaseOf(phase)); }
    void Position(std::int32_t position) override {
        position_ = position;
        if (quiet_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSent_ >= ProgressSendEveryMs) SendProgress(now);
    }
    void ChunkAcknowledged(std::int32_t, std::int32_t size) override { bytesWritten_ += size; }
    void GreetingRepeated() override {
        if (showWaiting_) Enter(CardPhase::Waiting);
    }

    // With --wait, a card that does not answer its greeting is shown waiting for its card.
    void ShowWaiting() { showWaiting_ = true; }
    // The port is not there yet: its card is waited for.
    void Waiting() { Enter(CardPhase::Waiting); }

    void Start() { send(PhaseLine(phase_)); }

    // Sends the last progress, the line's figures and the result; returns the card's exit
    // status.
    int Finish(CardResult result, const std::string& reason, const LineFigures& line = {}) {
        SendProgress(std::chrono::steady_clock::now());
        send(LineFiguresLine(line));
        send(ResultLine(result, reason));
        return StatusOf(result);
    }

private:
    void Enter(CardPhase phase) {
        if (phase == phase_) return;
        if (phase_ != CardPhase::Greeting) SendProgress(std::chrono::steady_clock::now());
        phase_ = phase;
        if (phase != CardPhase::Done) position_ = 0;
        send(PhaseLine(phase));
    }

    void SendProgress(std::chrono::steady_clock::time_point now) {
        lastSent_ = now;
        send(ProgressLine(position_, bytesWritten_));
    }

    TransferEvents* previous_ = nullptr;
    CardPhase phase_ = CardPhase::Greeting;
    std::int64_t position_ = 0;
    std::int64_t bytesWritten_ = 0;
    std::chrono::steady_clock::time_point lastSent_{};
    bool showWaiting_ = false;
    bool quiet_;
};

const char* const InterruptedReason = "stopped before the end; the card needs a new run";

std::uint8_t* allocate(std::size_t size) {
    return AllocateImageMemory(size).release();
}
void release(std::uint8_t* memory) {
    ImageMemoryFree()(memory);
}

struct ImageRead {
    bool ok = false;
    std::string reason;
};

// Reads the image into ImageBuffer, with `tail` past its end, and checks that it is the image
// that the writer read.
ImageRead readImage(const std::string& image, const std::string& sha256, ImageTail tail) {
    // On Windows a file that another program holds open for writing is refused until it is
    // closed: a refused read is tried again for a short while.
    ImageFileResult file = ReadImageFile(image, ImageBuffer);
    const auto readUntil = std::chrono::steady_clock::now() + ImageReadPatienceSeconds;
    while (file.status == ImageFileStatus::Refused && !stopAsked &&
           std::chrono::steady_clock::now() < readUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        file = ReadImageFile(image, ImageBuffer);
    }
    if (file.status != ImageFileStatus::Read) return {false, image + ": " + file.reason};
    const auto size = static_cast<std::size_t>(file.size);
    const std::string read = Sha256Hex(ImageBuffer, size);
    if (read != sha256) {
        return {false, image + ": the file changed after the writer read it (SHA-256 " + read +
                           ", " + std::to_string(size) + " bytes; the writer read " + sha256 + ")"};
    }
    ImageErasedFrom = LayTail(tail, ImageBuffer, file.size);
    return {true, {}};
}

bool missing(const std::string& device) {
    return CheckPortDevice(device).kind == PortDeviceCheck::Kind::Missing;
}

// With --wait, a port that is not there yet (its adapter still to be plugged in) is waited for
// until `untilNs` of the link clock. True when it was waited for.
bool awaitDevice(const std::string& device, std::int64_t untilNs, LineEvents& events) {
    if (!missing(device)) return false;
    events.Waiting();
    while (missing(device) && !stopAsked && LinkNowNs() < untilNs) {
        std::this_thread::sleep_for(DeviceLookEveryMs);
    }
    return true;
}

// BeginTransfer; for a device that has only just appeared, a refused open is tried again for
// FreshDeviceSettleSeconds.
bool begin(const std::string& device, bool fresh) {
    bool begun = BeginTransfer();
    const auto until = std::chrono::steady_clock::now() + FreshDeviceSettleSeconds;
    while (fresh && !begun && !stopAsked && !missing(device) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(DeviceLookEveryMs);
        begun = BeginTransfer();
    }
    return begun;
}

}  // namespace

int RunCardProcess(const std::string& port, const std::string& image, const std::string& sha256,
                   ImageTail tail, int waitSeconds, bool quiet) {
    CatchInterrupts(&askStop);
    // The writer closes our standard input to stop us; it also ends when the writer has gone.
    const InputWatch watch(&askStop);
    NoWindow noWindow;
    LineEvents events(quiet);
    events.Start();

    EngineBuffers buffers(allocate, release, EngineBuffers::Image::Unfilled);
    const ImageRead read = readImage(image, sha256, tail);
    if (!read.ok) return events.Finish(CardResult::ReadError, read.reason);

    PortName = port;
    const std::string device = PortDevicePath(port);
    bool fresh = false;
    if (waitSeconds > 0) {
        events.ShowWaiting();
        GreetUntilNs = LinkNowNs() + std::int64_t{waitSeconds} * 1'000'000'000;
        fresh = awaitDevice(device, GreetUntilNs, events);
    }
    if (stopAsked) return events.Finish(CardResult::Interrupted, InterruptedReason);
    if (begin(device, fresh)) {
        if (stopAsked) RequestTransferStop();  // asked while BeginTransfer reset the request
        FlashTransfer();
    }
    const RunOutcome outcome = TransferOutcome;
    const CardResult result = CardResultOf(outcome.result);
    return events.Finish(result,
                         result == CardResult::Interrupted ? InterruptedReason : outcome.reason,
                         outcome.line);
}
