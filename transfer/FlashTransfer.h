// The flash transfer: a worker that drives the card from the first reply to the final report.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "RunOutcome.h"
#include "Timeouts.h"

enum TransferStates : std::int32_t {
    FinalSent = 0,   // waits for the reply to CmdEnd
    Greet1Sent = 1,  // the first CmdHello, sent by Start
    Greet2Sent = 2,  // the second CmdHello
    SpeedSent = 3,   // CmdSetSpeed
    EraseNext = 4,   // erase phase begins; left within the same step
    EraseSent = 5,   // CmdErase for the block just below FlashCursor
    StatusSent = 6,  // CmdStatus
    Writing = 7,     // CmdWrite for the chunk that ends at FlashCursor
};

// The image that a transfer writes, ImageSize bytes: allocated by the main window.
extern std::uint8_t* ImageBuffer;
// From this offset on the image is 0xFF (an erased tail past a short file) and ImageBuffer need
// not hold it: the chunks that begin there are skipped unread. ImageSize, as the windows leave
// it: every chunk is read.
extern std::int32_t ImageErasedFrom;

extern std::atomic<bool> TransferRunning;  // the worker runs while it is set
extern std::int32_t TransferState;
extern std::int32_t FlashCursor;      // next block to erase, or next image byte to write
extern std::int32_t WindowByteCount;  // image bytes taken since the last 1 MiB boundary
extern std::string ResultMessage;     // text of the completion box
extern RunOutcome TransferOutcome;    // how the last run ended; set by the worker at its end
// Until this time of the link clock (LinkNowNs), a card that has not answered the first greeting
// is greeted again at each deadline, and it is given up at the first deadline after it, however
// many resends that makes (fewer than ten for a short time): a card not yet powered or plugged.
// 0 (as the windows leave it): the ten resends.
extern std::int64_t GreetUntilNs;

inline constexpr std::int32_t EraseBlockSize = 0x20000;
inline constexpr std::int32_t WriteWindowSize = 0x100000;
inline constexpr std::uint8_t StatusReady = 0xAA;
inline constexpr std::int32_t MaxResends = 10;

inline constexpr const char* ErasingSuffix = "-clearing flash";
inline constexpr const char* WritingSuffix = "-writing data";

// What Start does once the image is in ImageBuffer and PortName is set: resets the run's values,
// opens the port at 19200 baud, sends the first CmdHello and sets TransferRunning. False (with
// "Error open port." shown and TransferOutcome a port error) when the port cannot be had; then
// nothing was sent.
bool BeginTransfer();

// The worker's entry: runs the exchange until the run ends, then returns.
void FlashTransfer();

// BeginTransfer and, when it succeeds, FlashTransfer on the calling thread; returns how the run
// ended.
RunOutcome RunTransfer();

// The write phase's chunk loop: builds chunks from FlashCursor on until one is sent (or, at the
// end of the image, CmdEnd). Called by the worker on each write reply.
void WriteNextChunk();

// Asks a running worker to close the port and return without a report (the process is ending).
void RequestTransferStop();
