// What a run tells the one who follows it: the phase, the position, each acknowledged chunk and
// how it ended. Calls come on the thread that runs the transfer, between frames; they must
// return quickly (a window's observer queues them for its own thread).
#pragma once

#include <cstdint>

#include "transfer/RunOutcome.h"

enum class TransferPhase { Greeting, Erasing, Writing, Done };

class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    virtual void PhaseEntered(TransferPhase) {}
    // Erasing: the end of the last block erased; writing: the end of the last chunk taken. Out of
    // ImageSize either way.
    virtual void Position(std::int32_t) {}
    // The write frame of `size` image bytes at `address` goes out for the first time.
    virtual void ChunkSending(std::int32_t /*address*/, std::int32_t /*size*/) {}
    // The card acknowledged the write frame of `size` image bytes at `address`.
    virtual void ChunkAcknowledged(std::int32_t /*address*/, std::int32_t /*size*/) {}
    // The first greeting went unanswered and goes out again: the card does not answer yet.
    virtual void GreetingRepeated() {}
    // The run has ended; the port is closed. Told once per run, whatever the end.
    virtual void Ended(const RunOutcome&) {}
};
