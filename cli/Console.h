// What the command-line writer has of its console: the arguments and the terminal that shows
// the live lines (Ctrl-C is cards/Interrupts.h, the operator's lines station/OperatorInput.h).
// One implementation per system (ConsolePosix.cpp, ConsoleWin32.cpp).
#pragma once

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

enum class StdStream { Out, Err };
// True when the stream is a terminal (a console) that shows redrawn lines: the escape sequences
// ESC[nA (n lines up) and ESC[K (erase to the end of the line). A console that must be switched
// to understand them is switched by this call; one that cannot be is no terminal here, nor (on
// POSIX) one whose TERM is "dumb" or not set.
bool IsTerminal(StdStream stream);
// Columns of the terminal on the stream; 0 when unknown.
int TerminalColumns(StdStream stream);
