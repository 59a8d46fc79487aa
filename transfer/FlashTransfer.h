// The flash transfer: one run of one card, from the first greeting to the closing command. Made
// from a port's name, the image and one observer; Run drives the card on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "link/SerialLink.h"
#include "link/Timeouts.h"
#include "transfer/FlashChunks.h"
#include "transfer/GiveUpReason.h"
#include "transfer/RunOutcome.h"
#include "transfer/TransferObserver.h"

enum TransferStates : std::int32_t {
    FinalSent = 0,   // waits for the reply to CmdEnd
    Greet1Sent = 1,  // the first CmdHello
    Greet2Sent = 2,  // the second CmdHello
    SpeedSent = 3,   // CmdSetSpeed
    EraseSent = 5,   // CmdErase for the block just below the cursor
    StatusSent = 6,  // CmdStatus
    Writing = 7,     // CmdWrite for the chunk that ends at the cursor
};

inline constexpr std::int32_t EraseBlockSize = 0x20000;
inline constexpr std::uint8_t StatusReady = 0xAA;
inline constexpr std::int32_t MaxResends = 10;

class FlashTransfer {
public:
    // `image`: the flash's bytes from address 0, at most ImageSize of them. Past its end the
    // flash is left erased: those chunks are skipped unread. The image and the observer must
    // outlive the transfer.
    FlashTransfer(std::string portName, std::span<const std::uint8_t> image,
                  TransferObserver& observer)
        : FlashTransfer(std::move(portName), FlashImage{image}, observer) {}
    // `image`: the image's bytes and what lies past them (FlashImage).
    FlashTransfer(std::string portName, FlashImage image, TransferObserver& observer);
    FlashTransfer(const FlashTransfer&) = delete;
    FlashTransfer& operator=(const FlashTransfer&) = delete;

    // Until this time of the link clock (LinkNowNs), a card that has not answered the first
    // greeting is greeted again at each deadline, and it is given up at the first deadline after
    // it, however many resends that makes (fewer than ten for a short time): a card not yet
    // powered or plugged. 0 (the default): the ten resends.
    void GreetUntil(std::int64_t linkNs) { greetUntilNs_ = linkNs; }

    // Opens the port at GreetingBaud and sends the first CmdHello. False when the port cannot be
    // had: nothing was sent, and the observer was told the run ended (PortError, with why).
    bool Begin();
    // Runs the exchange that Begin started until the run ends; then the port is closed and the
    // observer has been told. Returns how it ended.
    RunOutcome Exchange();
    // Begin and, when it succeeds, Exchange.
    RunOutcome Run();

    // Asks the run to close the port and end as Interrupted before its next frame. From any
    // thread, and from a signal handler (one lock-free atomic store). Asked before Begin, the
    // run ends at its first step.
    void RequestStop() { stopRequested_ = true; }

    bool Running() const { return running_; }
    TransferStates State() const { return state_; }
    const RunOutcome& Outcome() const { return outcome_; }

private:
    void End(RunResult result, std::string reason = {});
    GiveUpFacts Facts(GiveUpCause cause) const;
    void GiveUp(const GiveUpFacts& why);
    void Send(const Frame& frame);
    void Finish();
    bool MayResend() const;
    void Progress(std::int32_t position);
    void EraseStep();
    void PollStatus();
    void WritingStep();
    void WriteNextChunk();
    void SpeedChanged();
    void StatusReplied();
    void Step();
    void OnReply();

    const std::string portName_;
    TransferObserver& observer_;
    SerialLink link_;
    std::int64_t greetUntilNs_ = 0;

    std::atomic<bool> stopRequested_{false};
    bool running_ = false;
    TransferStates state_ = FinalSent;
    std::int32_t flashCursor_ = 0;   // where the next block to erase begins
    std::int64_t busySinceNs_ = -1;  // link clock at the first "busy" of the current block
    FlashChunks chunks_;             // the write phase's chunks, up to the last one taken
    std::int32_t chunkAddress_ = 0;  // the write frame awaiting its reply
    std::int32_t chunkSize_ = 0;
    RunOutcome outcome_;

    // What the line has shown in this run, for the figures and for the reason of a give-up.
    LineFigures figures_;
    bool answered_ = false;         // a good reply has come in this run
    bool repliesEcho_ = true;       // every good reply so far began with its frame's command byte
    std::int64_t frameSentNs_ = 0;  // link clock at the first transmission of the frame awaited
    long frameDamaged_ = 0;         // its damaged or foreign replies
    long frameStray_ = 0;           // bytes read away while it was awaited
};
