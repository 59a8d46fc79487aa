/*
 * Checks an image file against the digest the writer took, then serves its bytes for the transfer.
 * Open reads the whole file once in blocks and, given a share, maps it as well; Flash then hands
 * out either the share's bytes or this object as the source, whose Read goes back to the file.
 * Open must have succeeded before Flash, and the object must outlive the FlashImage, which points
 * into it. Unchanged is for asking after the last chunk.
 */
#include "cards/CardImage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "cards/CardTimeouts.h"
#include "image/Sha256.h"

bool CardImage::Open(const std::string& image, const std::string& sha256, ImageTail tail,
                     long share, const std::atomic<bool>& stop, std::string* reason,
                     const CardStamp& stamp) {
    path_ = image;
    tail_ = tail;
    // On Windows a file that another program holds open for writing is refused until it is
    // closed: a refused open is tried again for a short while.
    ImageFileResult file = OpenImageFile(image, &file_);
    // The time runs from the first refusal. Any other failure ends the loop at once, and a stop
    // leaves the last refusal as the reason.
    const auto readUntil = std::chrono::steady_clock::now() + ImageReadPatienceSeconds;
    while (file.status == ImageFileStatus::Refused && !stop &&
           std::chrono::steady_clock::now() < readUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        file = OpenImageFile(image, &file_);
    }
    if (file.status != ImageFileStatus::Read) {
        *reason = image + ": " + file.reason;
        return false;
    }
    // A small block, on the stack: what a card process touches stays resident until it ends.
    Sha256 digest, received;
    // The number covers the half-open range from stampFrom to stampTo and may straddle two blocks:
    // 4 bytes at 16382 put two at the end of the first block and two at the start of the second.
    const std::int64_t stampFrom = stamp.address;
    const std::int64_t stampTo = stampFrom + static_cast<std::int64_t>(stamp.bytes.size());
    std::array<std::uint8_t, 16 * 1024> block;
    for (std::int64_t at = 0; at < file_.Size();) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), file_.Size() - at));
        std::string failed;
        if (!file_.Read(at, {block.data(), n}, &failed)) {
            *reason = image + ": " + failed;
            return false;
        }
        // Must come before the number is laid over the block in place, or the digest would no
        // longer be the file's.
        digest.Add(block.data(), n);
        if (!stamp.bytes.empty()) {
            // The number's bytes over the block's, where they meet.
            const std::int64_t from = std::max(stampFrom, at);
            const std::int64_t to = std::min(stampTo, at + static_cast<std::int64_t>(n));
            for (std::int64_t a = from; a < to; ++a) block[a - at] = stamp.bytes[a - stampFrom];
            received.Add(block.data(), n);
        }
        at += static_cast<std::int64_t>(n);
    }
    const std::string read = DigestHex(digest.Finish());
    if (!stamp.bytes.empty()) received_ = DigestHex(received.Finish());
    if (read != sha256) {
        *reason = image + ": the file changed after the writer read it (SHA-256 " + read + ", " +
                  std::to_string(file_.Size()) + " bytes; the writer read " + sha256 + ")";
        return false;
    }
    if (share < 0) return true;
    const ImageFileResult shared = MapImageShare(share, &share_);
    if (shared.status != ImageFileStatus::Read) {
        *reason = image + ": " + shared.reason;
        return false;
    }
    if (share_.Size() != file_.Size()) {
        *reason = image + ": the writer's copy of the image is not the file";
        return false;
    }
    // Set only once the sizes agree; until then Flash would read from the file.
    shared_ = true;
    return true;
}

FlashImage CardImage::Flash() {
    const bool ramp = tail_ == ImageTail::Ramp;
    if (shared_) return {share_.Bytes(), ramp};
    return {{}, ramp, this};
}

// With a share the file is not asked, since no chunk came from it.
bool CardImage::Unchanged() const {
    return shared_ || file_.Unchanged();
}

bool CardImage::Read(std::int64_t offset, std::span<std::uint8_t> into, std::string* reason) {
    if (file_.Read(offset, into, reason)) return true;
    *reason = path_ + ": " + *reason + "; the card needs a new run";
    return false;
}
