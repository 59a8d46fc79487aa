// The operator's lines on POSIX (Linux): ppoll on standard input, which an interruption ends.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cards/Interrupts.h"
#include "cards/InterruptsPosix.h"
#include "station/OperatorInput.h"

OperatorInput ReadOperatorLine(std::chrono::milliseconds timeout, std::string* line) {
    static std::string pending;
    static bool ended = false;
    const auto takeLine = [&] {
        const std::size_t end = pending.find('\n');
        if (end == std::string::npos) return false;
        *line = pending.substr(0, end);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        pending.erase(0, end + 1);
        return true;
    };
    if (takeLine()) return OperatorInput::Line;
    if (ended) return OperatorInput::End;
    int ready = 0;
    {
        const InterruptsHeld held;
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        if (!InterruptRequested()) ready = held.Poll(&entry, 1, timeout);
    }
    if (InterruptRequested()) return OperatorInput::Interrupted;
    if (ready <= 0) return OperatorInput::Timeout;
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ended = true;
    if (takeLine()) return OperatorInput::Line;
    return ended ? OperatorInput::End : OperatorInput::Timeout;
}
