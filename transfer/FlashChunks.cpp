#include "transfer/FlashChunks.h"

#include <algorithm>
#include <cstring>

namespace {

// memcmp runs in wide words: a byte loop over a whole card costs tens of milliseconds.
bool allErased(const std::uint8_t* bytes, std::size_t size) {
    return bytes[0] == 0xFF && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

}  // namespace

FlashChunks::FlashChunks(std::span<const std::uint8_t> image)
    : image_(image.first(std::min(image.size(), static_cast<std::size_t>(ImageSize)))) {}

// Every byte that a chunk carries comes from here.
std::span<const std::uint8_t> FlashChunks::bytesOf(std::int32_t address, std::int32_t size) {
    const auto from = static_cast<std::size_t>(address);
    const auto n = static_cast<std::size_t>(size);
    if (from + n <= image_.size()) return image_.subspan(from, n);
    // The image ends in the chunk: erased after it.
    const std::span<const std::uint8_t> held = image_.subspan(from);
    std::copy(held.begin(), held.end(), cut_.begin());
    std::fill(cut_.begin() + static_cast<std::ptrdiff_t>(held.size()), cut_.begin() + size, 0xFF);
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
    // Past the image's end the flash stays erased: nothing to read.
    if (static_cast<std::size_t>(address) >= image_.size()) return true;
    const std::span<const std::uint8_t> bytes = bytesOf(address, size);
    chunk->sent = !allErased(bytes.data(), bytes.size());
    if (chunk->sent) chunk->bytes = bytes;
    return true;
}
