// The write phase's cut of the flash into chunks, decided here alone: the transfer sends them,
// the estimate counts them. A chunk ends after MaxWriteData bytes or at the end of a write window
// (every WriteWindowSize bytes; the flash's end is one); a chunk of nothing but 0xFF is skipped,
// since the erase has left the flash so.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/Frames.h"

inline constexpr std::int32_t WriteWindowSize = 0x100000;

// Where an image's bytes are read from when no memory holds them that is sure to stay whole under
// the run: a file, which anyone may cut short meanwhile (a mapping of it would fault past its new
// end and end the process). Each read is a call that can fail, and says why.
class FlashSource {
public:
    virtual ~FlashSource() = default;
    virtual std::int64_t Size() const = 0;  // the image's bytes from address 0
    // Reads all of `into` from `offset`; false, with why in `reason`, when it cannot.
    virtual bool Read(std::int64_t offset, std::span<std::uint8_t> into, std::string* reason) = 0;
};

// What the flash is to hold: `bytes` from address 0 (at most ImageSize of them), or with `source`
// its bytes, read as the chunks are taken; past them either the ramp up to the flash's end (the
// byte at address a is a mod 256), computed chunk by chunk and never held, or nothing: erased, and
// those chunks are skipped unread.
struct FlashImage {
    std::span<const std::uint8_t> bytes;
    bool rampPast = false;
    FlashSource* source = nullptr;  // when set, `bytes` is not looked at
    // This card's own bytes (its number) in place of what lies at `stampAt`: the chunks that
    // hold any of them are sent, even where the image and its tail are all 0xFF there.
    std::span<const std::uint8_t> stamp{};
    std::int32_t stampAt = 0;
};

struct Chunk {
    std::int32_t address = 0;
    std::int32_t size = 0;  // 1 to MaxWriteData bytes of the flash
    bool sent = false;      // false: nothing but 0xFF, skipped
    bool stamped = false;   // holds some of the stamp's bytes (always sent)
    // When sent: the write frame's data, `size` bytes; valid until the next chunk is taken.
    std::span<const std::uint8_t> bytes;
};

// The chunks of the flash in address order, from address 0 to ImageSize. The image's bytes must
// outlive the object.
class FlashChunks {
public:
    explicit FlashChunks(FlashImage image);
    // The flash's bytes from address 0; past their end the flash stays erased.
    explicit FlashChunks(std::span<const std::uint8_t> image) : FlashChunks(FlashImage{image}) {}

    // Takes the next chunk into `chunk`; false, with `chunk` untouched, past the flash's end and
    // when the image's source could not be read (Failed).
    bool Next(Chunk* chunk);
    void Restart() { next_ = 0; }                    // back to the first chunk
    std::int32_t Position() const { return next_; }  // where the next chunk begins
    // Why the source could not be read; empty while it could. Next takes no chunk after it.
    const std::string& Failed() const { return failed_; }

private:
    std::span<const std::uint8_t> bytesOf(std::int32_t address, std::int32_t size);
    std::span<const std::uint8_t> held(std::size_t from, std::size_t size);

    std::span<const std::uint8_t> image_;
    FlashSource* source_;
    std::size_t size_;  // the image's bytes
    bool rampPast_;
    std::span<const std::uint8_t> stamp_;
    std::int32_t stampAt_;
    std::int32_t next_ = 0;
    // A chunk that is not wholly within the image's bytes: what they hold of it, then the tail.
    std::array<std::uint8_t, MaxWriteData> cut_{};
    // What was read last from the source, from `blockAt_`.
    std::vector<std::uint8_t> block_;
    std::size_t blockAt_ = 0;
    std::string failed_;
};
