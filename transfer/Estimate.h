// What a run of an image will take on the line, said before the cards start: counted from the
// frames that this image really needs, with each frame and its reply at the line's speed. It
// leaves out what the protocol does not say: how long the card is busy erasing, and resends.
#pragma once

#include <cstdint>

#include "link/Frames.h"
#include "transfer/FlashChunks.h"

struct LineEstimate {
    std::int64_t frames = 0;       // with every block ready at its first status poll
    std::int64_t writeFrames = 0;  // the image's chunks that are not all 0xFF
    double seconds = 0;            // frames and replies at 19200, then 115200 baud
    // The same time by phase: the greeting and the speed command, the erase and status
    // exchanges with the closing command, the write frames.
    double greetingSeconds = 0, eraseSeconds = 0, writeSeconds = 0;
};

// `image` is the ImageSize bytes as the card will get them (the file, then the tail). From
// `erasedFrom` on every byte is 0xFF and `image` need not hold it: an erased tail is known
// without filling and reading the rest of the card.
LineEstimate EstimateLineTime(const std::uint8_t* image, std::int32_t erasedFrom = ImageSize);
// The same for the flash that `image` describes (the ramp past a file computed, not filled).
LineEstimate EstimateLineTime(FlashImage image);
