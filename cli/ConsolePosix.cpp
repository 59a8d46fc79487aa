// The console on POSIX (Linux): signals, ppoll on standard input, the terminal's ioctl.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/Console.h"
#include "cli/InterruptsPosix.h"

namespace {

constexpr int InterruptSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> interrupted{false};
void (*interruptCallback)() = nullptr;

void onSignal(int) {
    interrupted.store(true);
    if (interruptCallback) interruptCallback();
}

}  // namespace

sigset_t InterruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : InterruptSignalNumbers) sigaddset(&signals, s);
    return signals;
}

InterruptsHeld::InterruptsHeld() {
    const sigset_t held = InterruptSignals();
    ::sigprocmask(SIG_BLOCK, &held, &previous_);
}

InterruptsHeld::~InterruptsHeld() {
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

int InterruptsHeld::Poll(pollfd* entries, nfds_t count, std::chrono::milliseconds timeout,
                         bool letIn) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    return ::ppoll(entries, count, &wait, letIn ? &previous_ : nullptr);
}

Arguments::Arguments(int argc, char** argv) : strings_(argv, argv + argc) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

void CatchInterrupts(void (*onInterrupt)()) {
    interruptCallback = onInterrupt;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait ends when the signal comes
    for (int s : InterruptSignalNumbers) ::sigaction(s, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool InterruptRequested() {
    return interrupted.load();
}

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
        if (!interrupted.load()) ready = held.Poll(&entry, 1, timeout);
    }
    if (interrupted.load()) return OperatorInput::Interrupted;
    if (ready <= 0) return OperatorInput::Timeout;
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ended = true;
    if (takeLine()) return OperatorInput::Line;
    return ended ? OperatorInput::End : OperatorInput::Timeout;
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
