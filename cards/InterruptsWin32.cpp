// Interruptions on Windows: the console control handler.
#include <windows.h>

#include <atomic>

#include "cards/CardTimeouts.h"
#include "cards/Interrupts.h"

namespace {

// The process's one flag: the console handler can reach nothing else.
std::atomic<bool> interrupted{false};
void (*interruptCallback)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            interrupted.store(true);
            if (interruptCallback) interruptCallback();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            interrupted.store(true);
            if (interruptCallback) interruptCallback();
            ::Sleep(ClosingGraceMs);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void CatchInterrupts(void (*onInterrupt)()) {
    interruptCallback = onInterrupt;
    // A process started in a process group of its own starts with Ctrl-C ignored: take it in
    // again (children inherit this).
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool InterruptRequested() {
    return interrupted.load();
}
