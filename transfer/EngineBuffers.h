// The engine's three buffers (RxBuffer, TxBuffer, ImageBuffer): one owner, which allocates them,
// publishes them to the engine for as long as it lives and takes them back when it goes. No run
// may be going when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class EngineBuffers {
public:
    // Allocation of `size` bytes that throws std::bad_alloc when there is none; the memory is given
    // back with `release`. Empty: new[] and delete[].
    using Allocate = std::function<std::uint8_t*(std::size_t size)>;
    using Release = void (*)(std::uint8_t*);
    enum class Image { Ramp, Unfilled };

    explicit EngineBuffers(const Allocate& allocate = {}, Release release = nullptr,
                           Image image = Image::Ramp);
    ~EngineBuffers();
    EngineBuffers(const EngineBuffers&) = delete;
    EngineBuffers& operator=(const EngineBuffers&) = delete;

private:
    using Memory = std::unique_ptr<std::uint8_t[], Release>;
    Memory rx_, tx_, image_;
};
