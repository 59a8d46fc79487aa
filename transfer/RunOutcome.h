// How a run ends, as a value: every front end maps it to what it shows (a box, a result column,
// an exit status) through the texts here, so that no front end compares message texts.
#pragma once

#include <string>

enum class RunResult {
    Success,          // the card acknowledged every frame up to CmdEnd
    NoCommunication,  // the card stopped answering (or stayed busy beyond the bound)
    PortError,        // the port could not be opened or set up (reason: the system's)
    ReadError,        // the image file could not be read (reason: which file and why)
    StartFailed,      // no worker thread could be started
    Interrupted,      // stopped before the end (the process is ending, or the user asked)
};

struct RunOutcome {
    RunResult result = RunResult::Interrupted;
    std::string reason;  // the system's reason, where there is one
};

// The system's text for a result: "Successfully.", "No communication.", "Error open port.", ...
const char* ResultText(RunResult result);
