// What the command-line writer has of its console: the arguments, Ctrl-C and termination
// requests, the operator's lines on standard input, and the terminal that shows the live lines.
// One implementation per system (ConsolePosix.cpp, ConsoleWin32.cpp).
#pragma once

#include <chrono>
#include <string>
#include <vector>

// The program's arguments in UTF-8, whatever the system's code page: on Windows from the wide
// command line (a file name in any script arrives whole), elsewhere argv as given.
class Arguments {
public:
    Arguments(int argc, char** argv);
    int Count() const { return static_cast<int>(strings_.size()); }
    char** Values() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;  // into strings_, then a null pointer, as argv has
};

// Ctrl-C and termination requests (SIGINT, SIGTERM, SIGHUP; a console control event) no longer
// end the process: each one sets a flag that InterruptRequested reports, and calls `onInterrupt`
// (nullptr: none) in a context where it may do no more than store a lock-free atomic. A broken
// pipe no longer ends the process either (writes to a reader that has gone fail instead).
void CatchInterrupts(void (*onInterrupt)());
bool InterruptRequested();

// What the operator (or a test station's controller) said on standard input.
enum class OperatorInput { Line, End, Timeout, Interrupted };
// Waits up to `timeout` for a whole line on standard input (given without its end); End at the
// end of the input, Interrupted when an interruption was requested.
OperatorInput ReadOperatorLine(std::chrono::milliseconds timeout, std::string* line);

enum class StdStream { Out, Err };
// True when the stream is a terminal (a console) that shows redrawn lines: the escape sequences
// ESC[nA (n lines up) and ESC[K (erase to the end of the line). A console that must be switched
// to understand them is switched by this call; one that cannot be is no terminal here, nor (on
// POSIX) one whose TERM is "dumb" or not set.
bool IsTerminal(StdStream stream);
// Columns of the terminal on the stream; 0 when unknown.
int TerminalColumns(StdStream stream);
