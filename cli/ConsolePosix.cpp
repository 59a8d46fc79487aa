// The console on POSIX (Linux): the arguments, the terminal and its ioctl.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cli/Console.h"

Arguments::Arguments(int argc, char** argv) : strings_(argv, argv + argc) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

bool IsTerminal(StdStream stream) {
    // TERM=dumb (an editor's shell buffer, a CI log) or none at all: a terminal that shows
    // escape sequences as they are.
    const char* term = std::getenv("TERM");
    if (!term || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

int TerminalColumns(StdStream stream) {
    winsize size{};
    const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}
