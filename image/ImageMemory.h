// Memory for an image. One implementation per system (ImageMemoryPosix.cpp,
// ImageMemoryWin32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Memory for an image of `size` bytes, not initialised, in pages as large as the system gives
// (filling 32 MiB of small pages costs a page fault per 4 KiB, which dominates the CPU that a
// card's process uses). Throws std::bad_alloc when there is none.
struct ImageMemoryFree {
    void operator()(std::uint8_t* memory) const;
};
using ImageMemory = std::unique_ptr<std::uint8_t[], ImageMemoryFree>;
ImageMemory AllocateImageMemory(std::size_t size);
