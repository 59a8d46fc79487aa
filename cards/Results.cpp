/*
 * Reduces the exit statuses of several cards to one for the whole command, and holds the help text
 * that explains those numbers.
 */
#include "cards/Results.h"

#include <algorithm>

// Apart from an interruption, the largest number wins: 1, 3 and 0 give 3, and an empty list gives
// ExitSuccess.
ExitStatus CombinedStatus(const std::vector<ExitStatus>& statuses) {
    if (std::find(statuses.begin(), statuses.end(), ExitInterrupted) != statuses.end()) {
        return ExitInterrupted;
    }
    ExitStatus worst = ExitSuccess;
    for (ExitStatus s : statuses) {
        // ExitUsage is passed over because its 64 would otherwise outrank the classes 1 to 5.
        if (s != ExitUsage && s > worst) worst = s;
    }
    return worst;
}

// The last line of the text states the ranking that CombinedStatus applies, so the two must change
// together.
const char* const ExitStatusTable =
    "Exit status:\n"
    "    0    every card was written (\"Successfully.\")\n"
    "    1    a card stopped answering (\"No communication.\"), or a card's writer process failed\n"
    "    2    a port could not be opened (\"Error open port.\" and the system's reason)\n"
    "    3    the image was refused or could not be read (no port is opened when the image is\n"
    "         refused at the start)\n"
    "    4    the --log file or the --records store could not be opened (no port is\n"
    "         opened), or a card's record could not be kept (no card starts until it is),\n"
    "         or --serial had no number left for a card\n"
    "    5    --serve could not listen on its address (no port is opened)\n"
    "   64    wrong usage (unknown option, missing IMAGE or PORT, a port given twice, a PORT\n"
    "         that is no serial device, or missing without --wait): no port is opened\n"
    "  130    interrupted by Ctrl-C or SIGTERM: every port closed, unfinished cards reported\n"
    "         \"Interrupted.\"\n"
    "  When cards end differently, the most serious class wins: 130, then 5, 4, 3, 2, 1.\n";
