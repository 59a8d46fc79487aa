/*
 * Allocates the engine's frame and image buffers and points its globals at them until destruction.
 */
#include "EngineBuffers.h"

#include "FlashTransfer.h"
#include "Frames.h"
#include "ImageFile.h"

namespace {
void releaseArray(std::uint8_t* memory) {
    delete[] memory;
}
}  // namespace

// The release function goes to rx_ first and is copied from there, so rx_ must stay the first
// member declared.
EngineBuffers::EngineBuffers(const Allocate& allocate, Release release, Image image)
    : rx_(nullptr, release ? release : releaseArray),
      tx_(nullptr, rx_.get_deleter()),
      image_(nullptr, rx_.get_deleter()) {
    const auto get = [&](std::size_t size) {
        return allocate ? allocate(size) : new std::uint8_t[size];
    };
    rx_.reset(get(FrameBufferSize));
    tx_.reset(get(FrameBufferSize));
    image_.reset(get(ImageSize));
    if (image == Image::Ramp) FillRamp(image_.get());
    // Published last: if an allocation throws, the globals are untouched.
    RxBuffer = rx_.get();
    TxBuffer = tx_.get();
    ImageBuffer = image_.get();
}

EngineBuffers::~EngineBuffers() {
    RxBuffer = TxBuffer = ImageBuffer = nullptr;
}
