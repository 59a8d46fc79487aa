// The outcome of each card and of the whole command: result texts, exit statuses, and how the
// outcomes of several cards make one exit status.
#pragma once

#include <string>
#include <vector>

// The system's own result texts, and the writer's for what only it can meet.
inline constexpr const char* ResultSuccess = "Successfully.";
inline constexpr const char* ResultNoCommunication = "No communication.";
inline constexpr const char* ResultOpenFailed = "Error open port.";
inline constexpr const char* ResultReadFailed = "Error reading file.";
inline constexpr const char* ResultInterrupted = "Interrupted.";
inline constexpr const char* ResultProcessFailed = "Writer process failed.";

enum ExitStatus : int {
    ExitSuccess = 0,        // every card succeeded
    ExitCardStopped = 1,    // a card stopped answering (or its process failed)
    ExitPortFailed = 2,     // a port could not be opened
    ExitImageRefused = 3,   // the image was refused or could not be read
    ExitUsage = 64,         // the command line was wrong
    ExitInterrupted = 130,  // Ctrl-C or SIGTERM: unfinished cards were stopped
};

// The exit status that one card's result text stands for.
ExitStatus StatusOfResult(const std::string& result);

// The exit status of a whole run: an interruption first, then the most serious class present
// (3 > 2 > 1), else 0.
ExitStatus CombinedStatus(const std::vector<ExitStatus>& statuses);

// The exit-status table, as shown by --help and the README.
extern const char* const ExitStatusTable;
