// The operator's lines on Windows: standard input read by a thread of its own.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cards/CardTimeouts.h"
#include "cards/Interrupts.h"
#include "station/OperatorInput.h"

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
        if (InterruptRequested()) return OperatorInput::Interrupted;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return OperatorInput::Timeout;
        state.arrived.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(until - now, InterruptPollMs));
    }
}
