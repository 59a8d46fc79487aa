// The outcome of the whole command: how the results of several cards, each with its exit status
// (transfer/RunOutcome.h), make one exit status, and the table of them all.
#pragma once

#include <vector>

#include "transfer/RunOutcome.h"

// The exit status of a whole run: an interruption first, then the most serious class present
// (5 > 4 > 3 > 2 > 1), else 0.
ExitStatus CombinedStatus(const std::vector<ExitStatus>& statuses);

// The exit-status table, as shown by --help and the README.
extern const char* const ExitStatusTable;
