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

// What the line did during a run, besides the frames the run needed.
struct LineFigures {
    long resends = 0;         // frames sent again after their reply deadline
    long damagedReplies = 0;  // replies of the right size with a bad checksum
    long foreignReplies = 0;  // good replies that carried another frame's command byte
    long strayBytes = 0;      // bytes read away that no frame asked for, foreign replies included
};

struct RunOutcome {
    RunResult result = RunResult::Interrupted;
    std::string reason;  // why, where there is one: the system's, or where and why the card stopped
    LineFigures line;
};

// The system's text for a result: "Successfully.", "No communication.", "Error open port.", ...
const char* ResultText(RunResult result);
// The result's stable word, for machines: "success", "no_communication", "open_error",
// "read_error", "start_failed", "interrupted". Scripts depend on the words: they never change.
const char* ResultKey(RunResult result);
