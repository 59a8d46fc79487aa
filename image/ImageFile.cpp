#include "image/ImageFile.h"

#include "link/Frames.h"

void FillRamp(std::uint8_t* buffer, std::size_t from) {
    for (std::size_t i = from; i < static_cast<std::size_t>(ImageSize); ++i) {
        buffer[i] = static_cast<std::uint8_t>(i);
    }
}
