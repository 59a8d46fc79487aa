// What a run tells a front end that follows it as data rather than as window requests (the
// command-line writer): the phase, the position and each acknowledged chunk. Calls come on the
// thread that runs the transfer, between frames; they must return quickly.
#pragma once

#include <cstdint>

#include "RunOutcome.h"

enum class TransferPhase { Greeting, Erasing, Writing, Done };

class TransferEvents {
public:
    virtual ~TransferEvents() = default;
    virtual void PhaseEntered(TransferPhase) {}
    // Erasing: the end of the last block erased; writing: the end of the last chunk taken.
    virtual void Position(std::int32_t) {}
    // The card acknowledged the write frame of `size` image bytes at `address`.
    virtual void ChunkAcknowledged(std::int32_t /*address*/, std::int32_t /*size*/) {}
    // The first greeting went unanswered and goes out again: the card does not answer yet.
    virtual void GreetingRepeated() {}
    virtual void Ended(const RunOutcome&) {}
};

// Installs `events` (nullptr: none) and returns the one it replaces.
TransferEvents* InstallTransferEvents(TransferEvents* events);

// Used by the transfer.
void NotePhase(TransferPhase phase);
void NotePosition(std::int32_t position);
void NoteChunkAcknowledged(std::int32_t address, std::int32_t size);
void NoteGreetingRepeated();
void NoteEnded(const RunOutcome& outcome);
