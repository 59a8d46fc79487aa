// Image memory on POSIX (Linux): aligned to huge pages, which the kernel gives when it has them.
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "image/ImageMemory.h"

void ImageMemoryFree::operator()(std::uint8_t* memory) const {
    std::free(memory);
}

ImageMemory AllocateImageMemory(std::size_t size) {
    // Aligned to and padded to huge pages, which the kernel then gives when it has them.
    constexpr std::size_t HugePage = std::size_t{2} << 20;
    const std::size_t padded = (size + HugePage - 1) / HugePage * HugePage;
    void* memory = std::aligned_alloc(HugePage, padded);
    if (!memory) throw std::bad_alloc();
    ::madvise(memory, padded, MADV_HUGEPAGE);  // only advice: small pages work as well
    return ImageMemory(static_cast<std::uint8_t*>(memory));
}
