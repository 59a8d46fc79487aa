// How a run ends, as a value: every front end maps it to what it shows (a box, a result column,
// a record's word, an exit status) through the one table here, so that no front end compares
// message texts.
#pragma once

#include <optional>
#include <string>

enum class RunResult {
    Success,          // the card acknowledged every frame up to CmdEnd
    NoCommunication,  // the card stopped answering (or stayed busy beyond the bound)
    PortError,        // the port could not be opened or set up (reason: the system's)
    ReadError,        // the image file could not be read (reason: which file and why)
    StartFailed,      // no worker thread could be started
    Interrupted,      // stopped before the end (the process is ending, or the user asked)
    ProcessFailed,    // the card's process ended without a word (crashed, killed): only a writer
                      // that runs each card in a process of its own meets it
};

// What a program that ran cards ends with: each result's own status, and those of the command
// around them.
enum ExitStatus : int {
    ExitSuccess = 0,        // every card succeeded
    ExitCardStopped = 1,    // a card stopped answering (or its process failed)
    ExitPortFailed = 2,     // a port could not be opened
    ExitImageRefused = 3,   // the image was refused or could not be read
    ExitLogFailed = 4,      // --log or --records could not be opened, or a record not kept
    ExitServeFailed = 5,    // --serve could not listen on its address
    ExitUsage = 64,         // the command line was wrong
    ExitInterrupted = 130,  // Ctrl-C or SIGTERM: unfinished cards were stopped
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
// "read_error", "start_failed", "interrupted", "process_failed". A card process's result line
// and "status" in the JSON documents and the records carry it: scripts depend on the words.
const char* ResultKey(RunResult result);
std::optional<RunResult> ResultFromKey(const std::string& key);
// The exit status of a program whose one card ended so.
ExitStatus ResultExitStatus(RunResult result);
