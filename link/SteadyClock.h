// The steady clock that every bounded wait of the engine and its tools counts on, in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

inline std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
