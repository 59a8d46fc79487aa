#include "transfer/Estimate.h"

#include <algorithm>
#include <cstring>

#include "transfer/FlashTransfer.h"
#include "link/Frames.h"
#include "link/SerialLink.h"

namespace {

constexpr double BitsPerByte = 10;  // start bit, 8 data bits, stop bit

// Bytes of a command's frame and of its reply on the line, checksums included.
std::int64_t exchangeBytes(int command) {
    const CommandTemplate& row = CommandTable[command];
    return row.txLength + 1 + row.replyLength + 1;
}

// As the transfer tests a chunk: memcmp runs in wide words, where a byte loop over a whole card
// costs the writer tens of milliseconds before the cards start.
bool allErased(const std::uint8_t* bytes, std::int32_t n) {
    return bytes[0] == 0xFF && std::memcmp(bytes, bytes + 1, static_cast<std::size_t>(n) - 1) == 0;
}

}  // namespace

LineEstimate EstimateLineTime(const std::uint8_t* image, std::int32_t erasedFrom) {
    LineEstimate estimate;
    const std::int64_t greeting = 2 * exchangeBytes(CmdHello) + exchangeBytes(CmdSetSpeed);
    constexpr std::int64_t blocks = ImageSize / EraseBlockSize;
    const std::int64_t erase =
        blocks * (exchangeBytes(CmdErase) + exchangeBytes(CmdStatus)) + exchangeBytes(CmdEnd);
    std::int64_t fast = erase;
    estimate.frames = 3 + 2 * blocks + 1;
    // The chunks as the transfer cuts them: at most MaxWriteData bytes, none across a window.
    const std::int64_t writeReply = CommandTable[CmdWrite].replyLength + 1;
    for (std::int32_t at = 0; at < ImageSize;) {
        const std::int32_t n = std::min(MaxWriteData, WriteWindowSize - at % WriteWindowSize);
        const std::int32_t held = std::min(n, erasedFrom - at);  // bytes before the erased tail
        if (held > 0 && !allErased(image + at, held)) {
            ++estimate.writeFrames;
            fast += WriteHeaderLength + n + 1 + writeReply;
        }
        at += n;
    }
    estimate.frames += estimate.writeFrames;
    estimate.greetingSeconds = BitsPerByte * static_cast<double>(greeting) / GreetingBaud;
    estimate.eraseSeconds = BitsPerByte * static_cast<double>(erase) / TransferBaud;
    estimate.writeSeconds = BitsPerByte * static_cast<double>(fast - erase) / TransferBaud;
    estimate.seconds = estimate.greetingSeconds + estimate.eraseSeconds + estimate.writeSeconds;
    return estimate;
}
