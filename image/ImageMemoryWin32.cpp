// Image memory on Windows: whole pages from VirtualAlloc.
#include <windows.h>

#include <new>

#include "image/ImageMemory.h"

void ImageMemoryFree::operator()(std::uint8_t* memory) const {
    ::VirtualFree(memory, 0, MEM_RELEASE);
}

ImageMemory AllocateImageMemory(std::size_t size) {
    // Whole pages straight from the system; large pages need a privilege that users lack.
    void* memory = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!memory) throw std::bad_alloc();
    return ImageMemory(static_cast<std::uint8_t*>(memory));
}
