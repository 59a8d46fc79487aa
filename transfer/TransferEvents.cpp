/*
 * Forwards a run's progress to one installed listener, held in an atomic pointer that can be
 * exchanged while a run reads it; with none installed, the Note functions do nothing.
 */
#include "TransferEvents.h"

#include <atomic>

namespace {
std::atomic<TransferEvents*> installed{nullptr};
}

TransferEvents* InstallTransferEvents(TransferEvents* events) {
    return installed.exchange(events);
}

void NotePhase(TransferPhase phase) {
    // One load serves both the null test and the call.
    if (TransferEvents* e = installed.load()) e->PhaseEntered(phase);
}

void NotePosition(std::int32_t position) {
    if (TransferEvents* e = installed.load()) e->Position(position);
}

void NoteChunkAcknowledged(std::int32_t address, std::int32_t size) {
    if (TransferEvents* e = installed.load()) e->ChunkAcknowledged(address, size);
}

void NoteGreetingRepeated() {
    if (TransferEvents* e = installed.load()) e->GreetingRepeated();
}

void NoteEnded(const RunOutcome& outcome) {
    if (TransferEvents* e = installed.load()) e->Ended(outcome);
}
