// Test helpers of the link: a wait for input as the transfer waits, and a fast link clock.
#pragma once

#include <cstdint>

#include "link/SerialLink.h"

// Waits, as the transfer does, until `count` bytes wait or the reply deadline passes.
inline std::uint32_t AwaitInput(SerialLink& link, std::uint32_t count) {
    std::uint32_t pending = link.PendingInput();
    while (pending < count && link.ReplyDeadlinePending() && !link.Gone()) {
        link.WaitForReply(pending);
        pending = link.PendingInput();
    }
    return pending;
}

// Runs the link clock `speedup` times faster than real time while in scope.
class FastClock {
public:
    explicit FastClock(std::int64_t speedup) {
        previous_ = SetLinkClock({&FastClock::Now, speedup});
        speedup_ = speedup;
        origin_ = SteadyNowNs();
    }
    ~FastClock() { SetLinkClock(previous_); }
    static std::int64_t Now() { return origin_ + (SteadyNowNs() - origin_) * speedup_; }

private:
    LinkClock previous_{};
    static inline std::int64_t speedup_ = 1;
    static inline std::int64_t origin_ = 0;
};
