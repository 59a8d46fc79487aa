// The image as a card process sends it: the file checked to be the one the writer read, its bytes
// from the writer's sealed share where there is one, else read from the file as the chunks go.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "cards/CardSerial.h"
#include "image/ImageFile.h"
#include "image/ImageTail.h"
#include "transfer/FlashChunks.h"

class CardImage : private FlashSource {
public:
    CardImage() = default;
    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;

    // Opens `image`, checks that its bytes have the SHA-256 `sha256` (hex) and, with a share
    // (`share` not -1), maps it in their place. False with why, for "Error reading file.". A file
    // that another program holds is tried again for ImageReadPatienceSeconds, unless `stop`.
    // With `stamp` (the card's own number), Received is the digest of the image as the card is
    // given it, the number's bytes over the file's, read in the same pass.
    bool Open(const std::string& image, const std::string& sha256, ImageTail tail, long share,
              const std::atomic<bool>& stop, std::string* reason, const CardStamp& stamp = {});
    const std::string& Received() const { return received_; }

    // The flash that the card is to hold. The file is read, never mapped: a mapping of a file cut
    // short meanwhile would fault (SIGBUS) and end the process without a word; a read says why,
    // and the run ends in "Error reading file.". The share cannot shrink, so it is mapped.
    FlashImage Flash();
    // Whether the bytes sent can differ from what the writer read: the file changed while it was
    // read (a share cannot change).
    bool Unchanged() const;

private:
    std::int64_t Size() const override { return file_.Size(); }
    bool Read(std::int64_t offset, std::span<std::uint8_t> into, std::string* reason) override;

    std::string path_;
    ImageTail tail_ = ImageTail::Ramp;
    ImageFileMap file_;   // opened for reads
    ImageFileMap share_;  // mapped, when there is one
    bool shared_ = false;
    std::string received_;
};
