#include "image/ImageFile.h"

#include <cstring>

#include "link/Frames.h"

void FillRamp(std::uint8_t* buffer, std::size_t from) {
    for (std::size_t i = from; i < static_cast<std::size_t>(ImageSize); ++i) {
        buffer[i] = static_cast<std::uint8_t>(i);
    }
}

void FillErased(std::uint8_t* buffer, std::size_t from) {
    if (from < static_cast<std::size_t>(ImageSize)) {
        std::memset(buffer + from, 0xFF, static_cast<std::size_t>(ImageSize) - from);
    }
}
