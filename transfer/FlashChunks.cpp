#include "transfer/FlashChunks.h"

#include <algorithm>
#include <cstring>

namespace {

// memcmp runs in wide words: a byte loop over a whole card costs tens of milliseconds.
bool allErased(const std::uint8_t* bytes, std::size_t size) {
    return bytes[0] == 0xFF && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

}  // namespace

namespace {

// A source is read this much at a time: one call for some 400 chunks.
constexpr std::size_t SourceBlock = 64 * 1024;

std::size_t imageSize(const FlashImage& image) {
    const auto most = static_cast<std::size_t>(ImageSize);
    if (!image.source) return std::min(image.bytes.size(), most);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(image.source->Size(), 0, ImageSize));
}

}  // namespace

FlashChunks::FlashChunks(FlashImage image)
    : image_(image.source ? std::span<const std::uint8_t>{} : image.bytes.first(imageSize(image))),
      source_(image.source),
      size_(imageSize(image)),
      rampPast_(image.rampPast),
      stamp_(image.stamp),
      stampAt_(image.stampAt) {}

// The image's bytes from `from`, up to `size` of them (fewer at its end); from the source, read
// a block at a time. Empty, with failed_ said, when the source cannot be read.
std::span<const std::uint8_t> FlashChunks::held(std::size_t from, std::size_t size) {
    from = std::min(from, size_);
    size = std::min(size, size_ - from);
    if (!source_) return image_.subspan(from, size);
    if (size == 0) return {};
    if (from < blockAt_ || from + size > blockAt_ + block_.size()) {
        block_.resize(std::min(SourceBlock, size_ - from));
        blockAt_ = from;
        if (!source_->Read(static_cast<std::int64_t>(from), block_, &failed_)) {
            block_.clear();
            if (failed_.empty()) failed_ = "the image could not be read";
            return {};
        }
    }
    return std::span<const std::uint8_t>(block_).subspan(from - blockAt_, size);
}

// Every byte that a chunk carries comes from here.
std::span<const std::uint8_t> FlashChunks::bytesOf(std::int32_t address, std::int32_t size) {
    const auto from = static_cast<std::size_t>(address);
    const auto n = static_cast<std::size_t>(size);
    if (!source_ && from + n <= size_) return image_.subspan(from, n);  // most chunks
    const std::span<const std::uint8_t> image = held(from, n);
    if (image.size() == n || !failed_.empty()) return image;
    // The image ends before the chunk does: its tail after it.
    std::copy(image.begin(), image.end(), cut_.begin());
    for (std::size_t i = image.size(); i < n; ++i) {
        cut_[i] = rampPast_ ? static_cast<std::uint8_t>(from + i) : std::uint8_t{0xFF};
    }
    return {cut_.data(), n};
}

bool FlashChunks::Next(Chunk* chunk) {
    // Only a source can fail; after a failure no chunk is taken.
    if (next_ >= ImageSize || (source_ && !failed_.empty())) return false;
    const std::int32_t address = next_;
    const std::int32_t size =
        std::min({MaxWriteData, ImageSize - address, WriteWindowSize - address % WriteWindowSize});
    const std::int64_t stampEnd = std::int64_t{stampAt_} + static_cast<std::int64_t>(stamp_.size());
    const bool stamped = !stamp_.empty() && stampAt_ < address + size && address < stampEnd;
    std::span<const std::uint8_t> bytes;
    // Past the image's end an erased flash stays so: nothing to read, unless the card's own
    // bytes lie there.
    const bool read = stamped || rampPast_ || static_cast<std::size_t>(address) < size_;
    if (read) {
        bytes = bytesOf(address, size);
        if (source_ && !failed_.empty()) return false;  // the chunk untouched, the position kept
    }
    if (stamped) {
        // The chunk's bytes in the cut, the stamp's part of them over them.
        if (bytes.data() != cut_.data()) std::copy(bytes.begin(), bytes.end(), cut_.begin());
        const std::int64_t from = std::max<std::int64_t>(stampAt_, address);
        const std::int64_t to = std::min<std::int64_t>(stampEnd, address + size);
        std::copy(stamp_.begin() + (from - stampAt_), stamp_.begin() + (to - stampAt_),
                  cut_.begin() + (from - address));
        bytes = {cut_.data(), static_cast<std::size_t>(size)};
    }
    next_ += size;
    chunk->address = address;
    chunk->size = size;
    chunk->stamped = stamped;
    chunk->sent = stamped || (read && !allErased(bytes.data(), bytes.size()));
    chunk->bytes = chunk->sent ? bytes : std::span<const std::uint8_t>{};
    return true;
}
