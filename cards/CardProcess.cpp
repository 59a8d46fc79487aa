#include "cards/CardProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <thread>

#include "cards/CardImage.h"
#include "cards/CardTimeouts.h"
#include "cards/Children.h"
#include "cards/Interrupts.h"
#include "cards/ProgressLines.h"
#include "image/ImageFile.h"
#include "image/Sha256.h"
#include "link/Frames.h"
#include "link/Port.h"
#include "link/SerialLink.h"
#include "link/Timeouts.h"
#include "ports/PortDevice.h"
#include "serial/SerialNumber.h"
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
    LineEvents(bool quiet, const CardStamp& stamp)
        : quiet_(quiet),
          stampFrom_(stamp.address),
          stampTo_(stamp.address + static_cast<std::int64_t>(stamp.bytes.size())) {}

    void PhaseEntered(TransferPhase phase) override { Enter(cardPhaseOf(phase)); }
    void Position(std::int32_t position) override {
        position_ = position;
        if (quiet_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSent_ >= ProgressSendEveryMs) SendProgress(now);
    }
    // Said before the frame goes out, so that a process killed while it is on the line has said
    // that the card may hold its number.
    void ChunkSending(std::int32_t address, std::int32_t size) override {
        if (!stampSent_ && Stamped(address, size)) {
            stampSent_ = true;
            send(SerialLine(false));
        }
    }
    void ChunkAcknowledged(std::int32_t address, std::int32_t size) override {
        bytesWritten_ += size;
        if (!stampHeld_ && Stamped(address, size)) {
            stampHeld_ = true;
            send(SerialLine(true));
        }
    }
    void GreetingRepeated() override {
        if (showWaiting_) Enter(CardPhase::Waiting);
    }

    void TakeOut() override { Enter(CardPhase::TakeOut); }
    void Answered() override { send(AnsweredLine()); }
    void WaitingNext() override { Enter(CardPhase::NextCard); }
    void PortTrouble(const std::string& why) override {
        phase_ = CardPhase::PortTrouble;
        send(PortTroubleLine(why));
    }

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
    bool Stamped(std::int64_t address, std::int64_t size) const {
        return stampFrom_ < address + size && address < stampTo_;
    }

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
    std::int64_t stampFrom_, stampTo_;  // an empty range without a number
    bool stampSent_ = false, stampHeld_ = false;
};

const char* const InterruptedReason = "stopped before the end; the card needs a new run";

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
                   ImageTail tail, int waitSeconds, bool quiet, bool nextCard, long share,
                   NextCardWait how, const CardStamp& stamp) {
    // Made before the watch and the handler can reach it, gone after them.
    std::optional<FlashTransfer> transfer;
    CatchInterrupts(&askStop);
    // The writer closes our standard input to stop us; it also ends when the writer has gone.
    const InputWatch watch(&askStop);
    LineEvents events(quiet, stamp);
    events.Start(!nextCard        ? CardPhase::Greeting
                 : how.emptyFirst ? CardPhase::NextCard
                                  : CardPhase::TakeOut);

    const std::string device = PortDevicePath(port);
    if (nextCard) {
        // A file that has changed stops the port at once; while the port waits for its next
        // card it holds no image.
        CardImage check;
        std::string reason;
        if (!check.Open(image, sha256, tail, share, stopAsked, &reason)) {
            return events.Finish(RunResult::ReadError, reason);
        }
    }
    // Stopped before a card was found, the process ends with no card to report: the writer
    // takes an interruption in a phase between cards for no card at all.
    if (nextCard && !AwaitNextCard(port, events, stopAsked, how)) {
        return events.Finish(RunResult::Interrupted, InterruptedReason);
    }
    CardImage card;
    std::string reason;
    if (!card.Open(image, sha256, tail, share, stopAsked, &reason, stamp)) {
        return events.Finish(RunResult::ReadError, reason);
    }
    FlashImage flash = card.Flash();
    if (!stamp.bytes.empty()) {
        flash.stamp = stamp.bytes;
        flash.stampAt = stamp.address;
        send(ReceivedLine(card.Received()));
    }
    running = &transfer.emplace(port, flash, events);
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
    // A file written meanwhile may have given the card others than the writer read.
    if (outcome.result == RunResult::Success && !card.Unchanged()) {
        outcome.result = RunResult::ReadError;
        outcome.reason = image +
                         ": the file changed while the card was written; the card needs "
                         "a new run";
    }
    return events.Finish(
        outcome.result,
        outcome.result == RunResult::Interrupted ? InterruptedReason : outcome.reason,
        outcome.line);
}
