// What a card receives past the end of a short image (--tail), decided here alone: the names on
// the command line and in the results, and the bytes laid past the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class ImageTail {
    Ramp,    // byte i = i mod 256, as the window writes: every chunk of the card is sent
    Erased,  // 0xFF: the card is erased anyway, so only the file's chunks are sent
};

// Its name on the command line, in the results and the records: "ramp", "erased".
const char* TailName(ImageTail tail);
std::optional<ImageTail> TailFromName(const std::string& name);
std::vector<std::string> TailNames();  // every tail's name, the default's first

// Where the image that a card gets ends, for a file of `fileSize` bytes: past it every byte is
// 0xFF, and its chunks are neither read nor sent. The card's end for the ramp, the file's for the
// erased tail.
std::int32_t ImageEnd(ImageTail tail, std::int64_t fileSize);

// Lays `tail` into `image` (ImageSize bytes) past the file's first `fileSize` bytes, up to
// ImageEnd, which it returns: the ramp to the card's end; the erased tail lays nothing, and no
// byte past the file is touched.
std::int32_t LayTail(ImageTail tail, std::uint8_t* image, std::int64_t fileSize);
