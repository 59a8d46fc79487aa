#include "CardProcess.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "FlashTransfer.h"
#include "Frames.h"
#include "ImageFile.h"
#include "Platform.h"
#include "ProgressLines.h"
#include "Results.h"
#include "SerialLink.h"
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

// Turns the engine's window requests into progress lines. The requests come on the thread that
// runs the transfer, between frames, so the engine's state may be read here.
class LineRequests : public WindowRequests {
public:
    LineRequests() { previous_ = InstallWindowRequests(this); }
    ~LineRequests() override { InstallWindowRequests(previous_); }

    void Caption(const std::string&) override { Follow(); }
    void ProgressRange(std::int32_t, std::int32_t) override {}
    void ProgressPosition(std::int32_t position) override {
        Follow();
        position_ = position;
        // On a write reply the acknowledged frame is still in TxBuffer: count its data bytes.
        if (TransferState == Writing && TxBuffer[0] == CommandTable[CmdWrite].bytes[0]) {
            bytesWritten_ += TxLength - WriteHeaderLength;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSent_ >= SendEvery) SendProgress(now);
    }
    void MessageBox(const std::string& text, const std::string& detail) override {
        if (result_.empty()) {
            result_ = text;
            reason_ = detail;
        }
    }

    void Start() { send(PhaseLine(phase_)); }
    bool HasResult() const { return !result_.empty(); }

    // Sends the last progress and the result; returns the card's exit status.
    int Finish(const std::string& result = {}, const std::string& reason = {}) {
        if (result_.empty()) {
            result_ = result;
            reason_ = reason;
        }
        if (result_ == ResultSuccess) Enter(CardPhase::Done);
        SendProgress(std::chrono::steady_clock::now());
        send(ResultLine(result_, reason_));
        return StatusOfResult(result_);
    }

private:
    static constexpr auto SendEvery = std::chrono::milliseconds(200);

    // The phase follows the transfer's state rather than its captions: at the start of the
    // write phase the position 0 is requested before the writing caption.
    void Follow() {
        switch (TransferState) {
            case EraseNext:
            case EraseSent:
            case StatusSent:
                Enter(CardPhase::Erasing);
                break;
            case Writing:
                Enter(CardPhase::Writing);
                break;
            default:
                break;
        }
    }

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

    WindowRequests* previous_ = nullptr;
    CardPhase phase_ = CardPhase::Greeting;
    std::int64_t position_ = 0;
    std::int64_t bytesWritten_ = 0;
    std::chrono::steady_clock::time_point lastSent_{};
    std::string result_, reason_;
};

constexpr auto ImageReadPatience = std::chrono::seconds(2);

const char* const InterruptedReason = "stopped before the end; the card needs a new run";

}  // namespace

int RunCardProcess(const std::string& port, const std::string& image, ImageTail tail) {
    CatchInterrupts(&askStop);
    // The writer closes our standard input to stop us; it also ends when the writer has gone.
    const InputWatch watch(&askStop);
    LineRequests requests;
    requests.Start();

    const ImageMemory buffer = AllocateImageMemory(ImageSize);
    if (tail == ImageTail::Erased) {
        FillErased(buffer.get(), 0);
    } else {
        FillRamp(buffer.get());
    }
    // On Windows a file that another program holds open for writing is refused until it is
    // closed: a refused read is tried again for a short while.
    ImageFileResult file = ReadImageFile(image, buffer.get());
    const auto readUntil = std::chrono::steady_clock::now() + ImageReadPatience;
    while (file.status == ImageFileStatus::Refused && !stopAsked &&
           std::chrono::steady_clock::now() < readUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        file = ReadImageFile(image, buffer.get());
    }
    if (file.status != ImageFileStatus::Read)
        return requests.Finish(ResultReadFailed, image + ": " + file.reason);

    std::uint8_t tx[FrameBufferSize] = {};
    std::uint8_t rx[FrameBufferSize] = {};
    TxBuffer = tx;
    RxBuffer = rx;
    ImageBuffer = buffer.get();
    PortName = port;
    if (stopAsked) return requests.Finish(ResultInterrupted, InterruptedReason);
    if (BeginTransfer()) {
        if (stopAsked) RequestTransferStop();  // asked while BeginTransfer reset the request
        FlashTransfer();
    }
    return requests.Finish(ResultInterrupted, InterruptedReason);
}
