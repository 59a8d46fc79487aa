#include "transfer/FlashChunks.h"

#include <algorithm>
#include <cstring>

namespace {

// memcmp runs in wide words: a byte loop over a whole card costs tens of milliseconds.
bool allErased(const std::uint8_t* bytes, std::size_t size) {
    return bytes[0] == 0xFF && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

}  // namespace

FlashChunks::FlashChunks(FlashImage image)
    : image_(image.bytes.first(std::min(image.bytes.size(), static_cast<std::size_t>(ImageSize)))),
      rampPast_(image.rampPast),
      stamp_(image.stamp),
      stampAt_(image.stampAt) {}

// Every byte that a chunk carries comes from here.
std::span<const std::uint8_t> FlashChunks::bytesOf(std::int32_t address, std::int32_t size) {
    const auto from = static_cast<std::size_t>(address);
    const auto n = static_cast<std::size_t>(size);
    if (from + n <= image_.size()) return image_.subspan(from, n);
    // The image ends before the chunk does: its tail after it.
    const std::span<const std::uint8_t> held = image_.subspan(std::min(from, image_.size()));
    std::copy(held.begin(), held.end(), cut_.begin());
    for (std::size_t i = held.size(); i < n; ++i) {
        cut_[i] = rampPast_ ? static_cast<std::uint8_t>(from + i) : std::uint8_t{0xFF};
    }
    return {cut_.data(), n};
}

bool FlashChunks::Next(Chunk* chunk) {
    if (next_ >= ImageSize) return false;
    const std::int32_t address = next_;
    const std::int32_t size =
        std::min({MaxWriteData, ImageSize - address, WriteWindowSize - address % WriteWindowSize});
    next_ += size;
    chunk->address = address;
    chunk->size = size;
    chunk->sent = false;
    chunk->bytes = {};
    const std::int64_t stampEnd = std::int64_t{stampAt_} + static_cast<std::int64_t>(stamp_.size());
    chunk->stamped = !stamp_.empty() && stampAt_ < address + size && address < stampEnd;
    // Past the image's end an erased flash stays so: nothing to read.
    if (!chunk->stamped && !rampPast_ && static_cast<std::size_t>(address) >= image_.size()) {
        return true;
    }
    std::span<const std::uint8_t> bytes = bytesOf(address, size);
    if (chunk->stamped) {
        // The chunk's bytes in the cut, the stamp's part of them over them.
        if (bytes.data() != cut_.data()) std::copy(bytes.begin(), bytes.end(), cut_.begin());
        const std::int64_t from = std::max<std::int64_t>(stampAt_, address);
        const std::int64_t to = std::min<std::int64_t>(stampEnd, address + size);
        std::copy(stamp_.begin() + (from - stampAt_), stamp_.begin() + (to - stampAt_),
                  cut_.begin() + (from - address));
        bytes = {cut_.data(), static_cast<std::size_t>(size)};
    }
    chunk->sent = chunk->stamped || !allErased(bytes.data(), bytes.size());
    if (chunk->sent) chunk->bytes = bytes;
    return true;
}
