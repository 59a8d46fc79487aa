// What the POSIX waits share with the interruptions of InterruptsPosix.cpp: the signals taken for
// one, and a wait that lets them in only while it sleeps.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>

// SIGINT, SIGTERM and SIGHUP: what CatchInterrupts takes for an interruption.
sigset_t InterruptSignals();

// Holds the interrupt signals off while it lives, so that InterruptRequested can be looked at
// with no signal slipping in between the look and the wait. Poll lets them in only while it
// sleeps: one that arrived just before it ends it at once instead of after its timeout.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

    // ppoll on `entries` for up to `timeout`. With `letIn` false the signals stay held off: the
    // wait is for the entries alone.
    int Poll(pollfd* entries, nfds_t count, std::chrono::milliseconds timeout,
             bool letIn = true) const;

private:
    sigset_t previous_;
};
