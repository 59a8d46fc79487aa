// The console on Windows: the console control handler, the wide command line, standard input
// read by a thread of its own, and the console's escape sequences for the live lines.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/Console.h"
#include "link/Timeouts.h"
#include "link/WideText.h"

namespace {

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

namespace {

HANDLE streamHandle(StdStream stream) {
    return ::GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(StdStream stream) {
    const HANDLE handle = streamHandle(stream);
    DWORD mode = 0;
    if (!handle || handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_CHAR ||
        !::GetConsoleMode(handle, &mode)) {
        return false;  // a file, a pipe, or a character device that is no console (NUL)
    }
    // Redrawn lines need the console's escape sequences; a console too old for them gets the
    // log of a non-terminal instead.
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalColumns(StdStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(streamHandle(stream), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

Arguments::Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; ++i) strings_.push_back(Utf8FromWide(wide[i]));
        ::LocalFree(wide);
    } else {
        strings_.assign(argv, argv + argc);  // in the ANSI code page, the best there is
    }
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

namespace {

// Standard input is read by a thread of its own (a console or a pipe cannot be waited on
// together with a timeout alike): whole lines go to `lines`.
struct OperatorLines {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
    bool ended = false;
};

OperatorLines& operatorLines() {
    static OperatorLines* shared = [] {
        auto* state = new OperatorLines;  // lives as long as the reading thread
        // ReadFile on the handle, never C stdio: a thread blocked in a stdio read holds the
        // stream's lock, which Microsoft's C runtime takes again at exit.
        std::thread([state] {
            const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
            std::string line;
            char chunk[256];
            DWORD got = 0;
            while (::ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0) {
                for (DWORD i = 0; i < got; ++i) {
                    const char c = chunk[i];
                    if (c != '\n') {
                        line += c;
                        continue;
                    }
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->lines.push_back(std::exchange(line, {}));
                    state->arrived.notify_all();
                }
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->ended = true;
            state->arrived.notify_all();
        }).detach();
        return state;
    }();
    return *shared;
}

}  // namespace

OperatorInput ReadOperatorLine(std::chrono::milliseconds timeout, std::string* line) {
    OperatorLines& state = operatorLines();
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (!state.lines.empty()) {
            *line = state.lines.front();
            state.lines.erase(state.lines.begin());
            return OperatorInput::Line;
        }
        if (state.ended) return OperatorInput::End;
        if (interrupted.load()) return OperatorInput::Interrupted;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return OperatorInput::Timeout;
        state.arrived.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(until - now, InterruptPollMs));
    }
}
