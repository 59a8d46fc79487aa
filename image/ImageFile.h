// The image file that a run writes: which files are images, how one is read into memory,
// and what fills the image past the end of a short file. Shared by every front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class ImageFileStatus {
    Read,     // the whole file is in the buffer
    Refused,  // not an image file (missing, unreadable, not a regular file, too large): untouched
    Failed,   // the read failed or stopped short: the buffer's start may hold part of the file
};

struct ImageFileResult {
    ImageFileStatus status = ImageFileStatus::Refused;
    std::int64_t size = 0;  // the file's size, when it could be learnt
    std::string reason;     // what went wrong, in plain words; empty when Read
};

// The read of an open file's bytes; tests put in one that fails or stops short. Returns the
// count read, 0 at the end of the file, or -1 with the system's error code in `error`.
using ImageFileRead = std::int64_t (*)(std::intptr_t file, void* into, std::size_t size,
                                       int* error);
std::int64_t SystemImageFileRead(std::intptr_t file, void* into, std::size_t size, int* error);

// Reads the file at `path` into the start of `buffer` (ImageSize bytes), in place. Only an
// existing regular file of at most ImageSize bytes is an image; anything else is refused at once,
// without waiting (a FIFO with no writer, a terminal, a device) and without touching `buffer`.
ImageFileResult ReadImageFile(const std::string& path, std::uint8_t* buffer,
                              ImageFileRead read = SystemImageFileRead);

// Byte i of the buffer, for i from `from` to ImageSize - 1, becomes i mod 256: the image at
// start-up, and what the window writes past a short file.
void FillRamp(std::uint8_t* buffer, std::size_t from = 0);
