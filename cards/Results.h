// The outcome of each card and of the whole command: how a card ended, as a value, mapped here
// alone to its text, its word on the progress lines and its exit status; and how the outcomes
// of several cards make one exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transfer/RunOutcome.h"

// How one card ended: the run's own result, or the writer's for what only it can see.
enum class CardResult {
    Success,
    NoCommunication,
    PortError,
    ReadError,
    StartFailed,
    Interrupted,
    ProcessFailed,  // the card's process ended without a word (crashed, killed)
};

enum ExitStatus : int {
    ExitSuccess = 0,        // every card succeeded
    ExitCardStopped = 1,    // a card stopped answering (or its process failed)
    ExitPortFailed = 2,     // a port could not be opened
    ExitImageRefused = 3,   // the image was refused or could not be read
    ExitLogFailed = 4,      // the --log file could not be opened, or a record not written
    ExitServeFailed = 5,    // --serve could not listen on its address
    ExitUsage = 64,         // the command line was wrong
    ExitInterrupted = 130,  // Ctrl-C or SIGTERM: unfinished cards were stopped
};

CardResult CardResultOf(RunResult result);
// "Successfully.", "No communication.", ... "Writer process failed."
const char* CardResultText(CardResult result);
// The result's stable word, for machines: "success", "no_communication", "open_error",
// "read_error", "start_failed", "interrupted", "process_failed". The card process's result line
// and "status" in the JSON document and the log carry it.
const char* CardResultKey(CardResult result);
std::optional<CardResult> CardResultFromKey(const std::string& key);
ExitStatus StatusOf(CardResult result);

// The exit status of a whole run: an interruption first, then the most serious class present
// (4 > 3 > 2 > 1), else 0.
ExitStatus CombinedStatus(const std::vector<ExitStatus>& statuses);

// The exit-status table, as shown by --help and the README.
extern const char* const ExitStatusTable;
