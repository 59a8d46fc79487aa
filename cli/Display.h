// How progress and results are shown: live lines on a terminal, a log of phases and tenths
// elsewhere, nothing with --quiet; the results as text or as one JSON document.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cards/Writer.h"
#include "cli/Options.h"

// Live: one line per port redrawn in place, each fitted to the terminal's `columns` (asked at
// every redraw; 0: unknown, nothing is fitted); otherwise a log line per phase and per tenth.
// Both write to `out`. Quiet: nothing.
std::unique_ptr<ProgressView> MakeLiveView(std::FILE* out, std::function<int()> columns);
std::unique_ptr<ProgressView> MakeLogView(std::FILE* out);
std::unique_ptr<ProgressView> MakeQuietView();

// Said before the cards start: "IMAGE: SIZE bytes, SHA-256 HEX, tail TAIL: FRAMES frames (WRITES
// write frames), expected line time per card SECONDS s (M:SS)"; on a line of its own after it,
// the same figures for --tail erased, where the outcome has them.
std::string EstimateText(const Options& options, const WriteOutcome& outcome);
// Said after it with --serial: "the serial numbers, 1000 to 1999 (0x1000:4:be): 873 left", or why
// the store could not count them.
std::string SerialsText(const SerialPool& pool, std::optional<std::int64_t> left,
                        const std::string& why);
// "IMAGE: SIZE bytes, SHA-256 HEX": the image that every card was given.
std::string ImageText(const Options& options, const WriteOutcome& outcome);
// The results as text: ImageText, then ResultText for each card, a line each.
void PrintResults(std::FILE* out, const Options& options, const WriteOutcome& outcome);
// The document of --json (with --repeat each card's record is its line instead).
std::string ResultsJson(const Options& options, const WriteOutcome& outcome);

// The write phase's time left at its pace so far; none before the write phase has gone on for
// half a second (no pace yet) or outside it.
std::optional<double> SecondsLeft(const CardStatus& card, SteadyTime now);

// What a card is doing, for the progress displays: "writing  42%, 11.3 kB/s, 12:05 left",
// "waiting for card, 0:12 waited, 0:48 left". `brief`, for a narrow terminal: without the rate
// ("writing  42%, 12:05 left", "waiting 0:12, 0:48 left").
std::string ProgressText(const CardStatus& card, SteadyTime now, bool brief = false);
