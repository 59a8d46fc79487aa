#include "image/ImageTail.h"

#include <algorithm>
#include <iterator>

#include "image/ImageFile.h"
#include "link/Frames.h"

namespace {

const struct {
    ImageTail tail;
    const char* name;
} Tails[] = {{ImageTail::Ramp, "ramp"}, {ImageTail::Erased, "erased"}};

}  // namespace

const char* TailName(ImageTail tail) {
    return std::find_if(std::begin(Tails), std::end(Tails), [&](auto& t) { return t.tail == tail; })
        ->name;
}

std::optional<ImageTail> TailFromName(const std::string& name) {
    for (const auto& t : Tails) {
        if (name == t.name) return t.tail;
    }
    return std::nullopt;
}

std::vector<std::string> TailNames() {
    std::vector<std::string> names;
    for (const auto& t : Tails) names.push_back(t.name);
    return names;
}

std::int32_t ImageEnd(ImageTail tail, std::int64_t fileSize) {
    return tail == ImageTail::Erased ? static_cast<std::int32_t>(fileSize) : ImageSize;
}

std::int32_t LayTail(ImageTail tail, std::uint8_t* image, std::int64_t fileSize) {
    // The erased tail is left unlaid: past ImageEnd nothing is read, and the transfer pads the
    // chunk that the image's end cuts (filling all 32 MiB, the kernel zeroing them first, was a
    // sixth of a card process's CPU for a 256 KiB image).
    if (tail == ImageTail::Ramp) FillRamp(image, static_cast<std::size_t>(fileSize));
    return ImageEnd(tail, fileSize);
}
