// Ctrl-C and termination requests, for the writer that stops its card processes and for the
// card process that stops its card. One implementation per system (InterruptsPosix.cpp,
// InterruptsWin32.cpp).
#pragma once

// Ctrl-C and termination requests (SIGINT, SIGTERM, SIGHUP; a console control event) no longer
// end the process: each one sets a flag that InterruptRequested reports, and calls `onInterrupt`
// (nullptr: none) in a context where it may do no more than store a lock-free atomic. A broken
// pipe no longer ends the process either (writes to a reader that has gone fail instead).
void CatchInterrupts(void (*onInterrupt)());
bool InterruptRequested();
