// Interruptions on POSIX (Linux): the signals, and the waits that let them in only as they sleep.
#include "cards/InterruptsPosix.h"

#include <time.h>

#include <atomic>

#include "cards/Interrupts.h"

namespace {

constexpr int InterruptSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP};

// The process's one flag: a signal handler can reach nothing else.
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
