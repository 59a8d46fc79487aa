#include "cards/CardProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <thread>

#include "cards/CardTimeouts.h"
#include "cards/Children.h"
#include "cards/Interrupts.h"
#include "cards/ProgressLines.h"
#include "image/ImageFile.h"
#include "image/ImageMemory.h"
#include "image/Sha256.h"
#include "link/Frames.h"
#include "link/Port.h"
#include "link/SerialLink.h"
#include "link/Timeouts.h"
#include "ports/PortDevice.h"
#include "transfer/FlashTransfer.h"
#include "transfer/NextCard.h"

namespace {

// The process's one run, for the signal handler and the input watch, which can reach nothing
// else: a card process runs one card.
std::atomic<bool> stopAsked{false};
std::atomic<FlashTransfer*> running{nullptr};

// Safe in a signal handler: lock-free atomic loads and stores.
void askStop() {
    stopAsked = true;
    if (FlashTransfer* run = running.load()) run->RequestStop();
}

void send(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);  // a failed write (the writer has gone) changes nothing for the card
}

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
class LineEvents : public TransferObserver, public NextCardObserver {
public:
    explicit LineEvents(bool quiet) : quiet_(quiet) {}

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

    void TakeOut() override { Enter(CardPhase::TakeOut); }
    void WaitingNext() override { Enter(CardPhase::NextCard); }

    // With --wait, a card that does not answer its greeting is shown waiting for its card.
    void ShowWaiting() { showWaiting_ = true; }
    // The port is not there yet: its card is waited for.
    void Waiting() { Enter(CardPhase::Waiting); }

    // The first line: greeting, or for a port's next card take the card out.
    void Start(CardPhase phase) {
        phase_ = phase;
        send(PhaseLine(phase_));
    }

    // Sends the last progress, the line's figures and the result; returns the card's exit
    // status.
    int Finish(RunResult result, const std::string& reason, const LineFigures& line = {}) {
        SendProgress(std::chrono::steady_clock::now());
        send(LineFiguresLine(line));
        send(ResultLine(result, reason));
        return ResultExitStatus(result);
    }

private:
    void Enter(CardPhase phase) {
        if (phase == phase_) return;
        if (phase_ != CardPhase::Greeting && !BetweenCards(phase_))
            SendProgress(std::chrono::steady_clock::now());
        phase_ = phase;
        if (phase != CardPhase::Done) position_ = 0;
        send(PhaseLine(phase));
    }

    void SendProgress(std::chrono::steady_clock::time_point now) {
        lastSent_ = now;
        send(ProgressLine(position_, bytesWritten_));
    }

    CardPhase phase_ = CardPhase::Greeting;
    std::int64_t position_ = 0;
    std::int64_t bytesWritten_ = 0;
    std::chrono::steady_clock::time_point lastSent_{};
    bool showWaiting_ = false;
    bool quiet_;
};

const char* const InterruptedReason = "stopped before the end; the card needs a new run";

struct ImageRead {
    bool ok = false;
    std::string reason;
    std::span<const std::uint8_t> image;  // what the card is to hold from address 0
};

// Reads the image into `memory` and checks that it is the image that the writer read. With the
// ramp tail the image is the whole flash, the ramp past the file; with the erased tail it is the
// file alone, and the rest of the card is left erased.
ImageRead readImage(std::uint8_t* memory, const std::string& image, const std::string& sha256,
                    ImageTail tail) {
    // On Windows a file that another program holds open for writing is refused until it is
    // closed: a refused read is tried again for a short while.
    ImageFileResult file = ReadImageFile(image, memory);
    const auto readUntil = std::chrono::steady_clock::now() + ImageReadPatienceSeconds;
    while (file.status == ImageFileStatus::Refused && !stopAsked &&
           std::chrono::steady_clock::now() < readUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        file = ReadImageFile(image, memory);
    }
    if (file.status != ImageFileStatus::Read) return {false, image + ": " + file.reason, {}};
    const auto size = static_cast<std::size_t>(file.size);
    const std::string read = Sha256Hex(memory, size);
    if (read != sha256) {
        return {false,
                image + ": the file changed after the writer read it (SHA-256 " + read + ", " +
                    std::to_string(size) + " bytes; the writer read " + sha256 + ")",
                {}};
    }
    return {true, {}, {memory, static_cast<std::size_t>(LayTail(tail, memory, file.size))}};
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

// Begin; for a device that has only just appeared, a refused open is tried again for
// FreshDeviceSettleSeconds.
bool begin(FlashTransfer& transfer, const std::string& device, bool fresh) {
    bool begun = transfer.Begin();
    const auto until = std::chrono::steady_clock::now() + FreshDeviceSettleSeconds;
    while (fresh && !begun && !stopAsked && !missing(device) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(DeviceLookEveryMs);
        begun = transfer.Begin();
    }
    return begun;
}

}  // namespace

int RunCardProcess(const std::string& port, const std::string& image, const std::string& sha256,
                   ImageTail tail, int waitSeconds, bool quiet, bool nextCard) {
    // Made before the watch and the handler can reach it, gone after them.
    std::optional<FlashTransfer> transfer;
    CatchInterrupts(&askStop);
    // The writer closes our standard input to stop us; it also ends when the writer has gone.
    const InputWatch watch(&askStop);
    LineEvents events(quiet);
    events.Start(nextCard ? CardPhase::TakeOut : CardPhase::Greeting);

    const ImageMemory memory = AllocateImageMemory(ImageSize);
    const ImageRead read = readImage(memory.get(), image, sha256, tail);
    if (!read.ok) return events.Finish(RunResult::ReadError, read.reason);

    const std::string device = PortDevicePath(port);
    // Stopped before a card was found, the process ends with no card to report: the writer
    // takes an interruption in a phase between cards for no card at all.
    if (nextCard && !AwaitNextCard(port, events, stopAsked)) {
        return events.Finish(RunResult::Interrupted, InterruptedReason);
    }
    running = &transfer.emplace(port, read.image, events);
    if (stopAsked) transfer->RequestStop();  // asked before the run could be reached
    bool fresh = false;
    if (waitSeconds > 0 && !nextCard) {
        events.ShowWaiting();
        const std::int64_t untilNs = LinkNowNs() + std::int64_t{waitSeconds} * 1'000'000'000;
        transfer->GreetUntil(untilNs);
        fresh = awaitDevice(device, untilNs, events);
    }
    RunOutcome outcome;
    if (stopAsked) {
        outcome.result = RunResult::Interrupted;
    } else {
        outcome = begin(*transfer, device, fresh) ? transfer->Exchange() : transfer->Outcome();
    }
    running = nullptr;  // a stop asked from here on finds the run over (the object lives on)
    return events.Finish(
        outcome.result,
        outcome.result == RunResult::Interrupted ? InterruptedReason : outcome.reason,
        outcome.line);
}
