#include "transfer/Estimate.h"

#include <algorithm>

#include "link/Frames.h"
#include "link/SerialLink.h"
#include "transfer/FlashChunks.h"
#include "transfer/FlashTransfer.h"

namespace {

constexpr double BitsPerByte = 10;  // start bit, 8 data bits, stop bit

// Bytes of a command's frame and of its reply on the line, checksums included.
std::int64_t exchangeBytes(int command) {
    const CommandTemplate& row = CommandTable[command];
    return row.txLength + 1 + row.replyLength + 1;
}

}  // namespace

LineEstimate EstimateLineTime(const std::uint8_t* image, std::int32_t erasedFrom) {
    return EstimateLineTime(FlashImage{{image, static_cast<std::size_t>(std::max(erasedFrom, 0))}});
}

LineEstimate EstimateLineTime(FlashImage image) {
    LineEstimate estimate;
    const std::int64_t greeting = 2 * exchangeBytes(CmdHello) + exchangeBytes(CmdSetSpeed);
    constexpr std::int64_t blocks = ImageSize / EraseBlockSize;
    const std::int64_t erase =
        blocks * (exchangeBytes(CmdErase) + exchangeBytes(CmdStatus)) + exchangeBytes(CmdEnd);
    std::int64_t fast = erase;
    estimate.frames = 3 + 2 * blocks + 1;
    const std::int64_t writeReply = CommandTable[CmdWrite].replyLength + 1;
    FlashChunks chunks(image);
    for (Chunk chunk; chunks.Next(&chunk);) {
        if (!chunk.sent) continue;
        ++estimate.writeFrames;
        fast += WriteHeaderLength + chunk.size + 1 + writeReply;
    }
    estimate.frames += estimate.writeFrames;
    estimate.greetingSeconds = BitsPerByte * static_cast<double>(greeting) / GreetingBaud;
    estimate.eraseSeconds = BitsPerByte * static_cast<double>(erase) / TransferBaud;
    estimate.writeSeconds = BitsPerByte * static_cast<double>(fast - erase) / TransferBaud;
    estimate.seconds = estimate.greetingSeconds + estimate.eraseSeconds + estimate.writeSeconds;
    return estimate;
}
