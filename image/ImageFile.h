// The image file that a run writes: which files are images, how one is read into memory,
// and what fills the image past the end of a short file. Shared by every front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

// An image file open for reads (OpenImageFile), or the writer's share of the image mapped
// read-only (MapImageShare), for as long as the object lives. A file is never mapped: anyone may
// cut it short meanwhile, and a mapping faults past its new end (SIGBUS), which ends the process
// without a word; a read says why. The share, sealed against shrinking, cannot fault so: the
// processes that map it share the system's one copy of its bytes.
class ImageFileMap {
public:
    ImageFileMap();
    ~ImageFileMap();
    ImageFileMap(const ImageFileMap&) = delete;
    ImageFileMap& operator=(const ImageFileMap&) = delete;

    std::span<const std::uint8_t> Bytes() const;  // the share's; empty for a file
    std::int64_t Size() const;                    // the bytes it had when opened
    // Reads all of `into` from `offset` with the system's read: false with why in `reason` (a file
    // cut short meanwhile, a disk's read error).
    bool Read(std::int64_t offset, std::span<std::uint8_t> into, std::string* reason) const;
    // Whether the file is still as it was when opened: where others may write the file meanwhile
    // (POSIX), its size and its times of change are compared; where the open keeps every writer
    // out (Windows), it cannot have changed.
    bool Unchanged() const;

    struct State;

private:
    friend ImageFileResult OpenImageFile(const std::string& path, ImageFileMap* map);
    friend ImageFileResult MapImageShare(std::intptr_t handle, ImageFileMap* map);
    std::unique_ptr<State> state_;
};

// The image's bytes put once in memory of the system that the writer's card processes map
// (a sealed memfd on Linux: once made, neither the writer nor anyone else can change, grow or
// shrink them), so that a file written meanwhile cannot change what a card is sent. The handle
// is what a card process inherits; the share lives as long as the object.
class ImageShare {
public:
    virtual ~ImageShare() = default;
    virtual std::intptr_t Handle() const = 0;
};
// Makes the share of `bytes`. nullptr where it cannot be made, with the reason in `error`; where
// the system has none, with `error` empty (on Windows a file open for a card cannot be written,
// so each card reads the file).
std::unique_ptr<ImageShare> MakeImageShare(std::span<const std::uint8_t> bytes, std::string* error);

// A card process maps the share it inherited as `handle` into `map`: Refused, with why, when the
// handle is not a sealed share.
ImageFileResult MapImageShare(std::intptr_t handle, ImageFileMap* map);

// Opens the file at `path` into `map` for Read, with the same rules as ReadImageFile: only an
// existing regular file of at most ImageSize bytes is an image. On Failed or Refused `map` holds
// nothing.
ImageFileResult OpenImageFile(const std::string& path, ImageFileMap* map);

// Byte i of the buffer, for i from `from` to ImageSize - 1, becomes i mod 256: the image at
// start-up, and what the window writes past a short file.
void FillRamp(std::uint8_t* buffer, std::size_t from = 0);
