// --repeat: round after round on the same ports. When every card of a round has ended the
// writer shows the round's results and the totals so far and waits: Enter (a line) starts the
// next round on every port, "q" or the end of the input or Ctrl-C ends; a port whose device
// disappears and comes back (a card with its own USB adapter re-plugged) starts its next card
// by itself.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "Writer.h"

struct RoundsIo {
    std::function<std::unique_ptr<ProgressView>()> makeView;
    bool terminal = false;         // redraw one screen in place instead of lines
    std::FILE* events = nullptr;   // the rounds' and totals' lines (standard error)
    std::FILE* results = nullptr;  // the cards' result lines (standard output, or standard error
                                   // with --json)
    // Called with each card as it ends, and its round.
    std::function<void(const CardStatus&, int round)> ended;
};

// Runs rounds of the checked job `job` until the operator ends; returns the exit status of
// every card of every round together (130 when a round was interrupted).
int RunRounds(const Options& options, const WriteOutcome& job, const RoundsIo& io);
