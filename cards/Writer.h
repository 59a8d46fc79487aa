// The writer: checks the image and the ports, starts one card process per port, follows their
// progress, and stops them all on Ctrl-C or a termination request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cards/CardJob.h"
#include "cards/CardStatus.h"
#include "cards/Results.h"
#include "cards/Supervisor.h"
#include "transfer/Estimate.h"

struct WriteOutcome {
    ExitStatus status = ExitSuccess;
    std::string error;                       // why nothing was started (status 3 or 64)
    std::vector<std::string> notes;          // what the operator should know before the cards start
    std::optional<std::int64_t> imageBytes;  // the image file's size, once read
    std::string imageSha256;  // of the file's bytes, once read; every card writes these
    LineEstimate estimate;    // of one card's run, once the image is read
    // The same run with --tail erased, where the ramp was left as default for an image that is
    // much shorter than the card: said beside the estimate, as the quicker choice.
    std::optional<LineEstimate> erasedTail;
    std::vector<CardStatus> cards;
};

// Checks everything before any port is opened: each PORT is a serial device, or with --wait one
// that is not there yet (a note says so), and no device is given twice (64); the image is a
// readable regular file of at most ImageSize bytes (3). Reads the image once and takes its
// SHA-256: each card's process refuses a file that no longer has it.
WriteOutcome CheckJob(const CardJob& job);

// A card of `outcome` made ready to start now: its time, its wait and the end of its writing.
void ReadyCard(const CardJob& job, const WriteOutcome& outcome, CardStatus& card);

// Runs every card of a checked job to its end, each once; the exit status combines the cards'
// results. `ended` is called once for each card as it ends. CatchInterrupts must have been
// called.
using CardEnded = std::function<void(const CardStatus&)>;
void RunJob(const CardJob& job, WriteOutcome& outcome, ProgressView& view,
            const CardEnded& ended = {});
