// The card processes on Windows: CreateProcess with anonymous pipes, one reader thread per child
// feeding a shared state under one lock. Command lines go to the system as UTF-16 (WideText.h).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "cards/CardTimeouts.h"
#include "cards/Children.h"
#include "cards/Interrupts.h"
#include "link/SystemErrorText.h"
#include "link/WideText.h"

namespace {

std::atomic<bool> wokenByInterrupt{false};  // a wait has already returned at once for it

// Every child's reader thread reports here; ChildWatch::Wait sleeps on `changed`.
std::mutex stateMutex;
std::condition_variable changed;

void closeIfOpen(HANDLE& handle) {
    if (handle) ::CloseHandle(handle);
    handle = nullptr;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// space, a tab or a quote (or is empty), with backslashes doubled only before a quote.
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out.push_back('"');
    return out;
}

std::wstring selfPath(DWORD* error) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            *error = ::GetLastError();
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

class Win32Child : public ChildProcess {
public:
    Win32Child(HANDLE process, HANDLE output, HANDLE input)
        : process_(process), output_(output), input_(input) {
        reader_ = std::thread([this] { Read(); });
    }
    ~Win32Child() override {
        if (!exited_.load()) ::TerminateProcess(process_, 1);
        reader_.join();  // the pipe ends when the process has gone
        closeIfOpen(output_);
        closeIfOpen(input_);
        closeIfOpen(process_);
    }

    std::string TakeOutput() override {
        std::lock_guard<std::mutex> lock(stateMutex);
        return std::exchange(buffer_, {});
    }
    bool Ended() const override {
        std::lock_guard<std::mutex> lock(stateMutex);
        return exited_.load() && buffer_.empty();
    }
    ChildEnd End() const override {
        std::lock_guard<std::mutex> lock(stateMutex);
        return end_;
    }
    void CloseInput() override { closeIfOpen(input_); }
    void Kill() override {
        if (!exited_.load()) ::TerminateProcess(process_, 1);
    }

    // Under stateMutex: whether something came since the last wait took it in; clears it.
    bool TakeNews() { return std::exchange(news_, false); }

private:
    // The reader thread: the child's output until the pipe ends, then its exit code.
    void Read() {
        char chunk[4096];
        DWORD got = 0;
        while (::ReadFile(output_, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> lock(stateMutex);
            buffer_.append(chunk, got);
            news_ = true;
            changed.notify_all();
        }
        // The pipe has ended: the child has gone, or is going (its handles close as it ends).
        ::WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        const bool known = ::GetExitCodeProcess(process_, &code) != 0;
        std::lock_guard<std::mutex> lock(stateMutex);
        // Codes from 0xC0000000 on are the system's: the child died of an exception or was
        // ended by the console (0xC000013A).
        end_.exited = known && code < 0xC0000000;
        end_.code = static_cast<int>(code);
        exited_.store(true);
        news_ = true;
        changed.notify_all();
    }

    HANDLE process_;
    HANDLE output_;
    HANDLE input_;
    std::thread reader_;
    std::atomic<bool> exited_{false};
    bool news_ = false;  // under stateMutex, as are buffer_ and end_
    std::string buffer_;
    ChildEnd end_;
};

// An inheritable copy of `handle` for a child; nullptr when there is none.
HANDLE inheritableCopy(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// The list of the handles that a child may inherit, so that it inherits no other inheritable
// handle of this process (one started by another thread meanwhile, say).
class InheritOnly {
public:
    explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            initialised_ = true;
            if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                            handles_.data(), handles_.size() * sizeof(HANDLE),
                                            nullptr, nullptr)) {
                list_ = list;
            }
        }
    }
    ~InheritOnly() {
        if (initialised_) {
            ::DeleteProcThreadAttributeList(
                reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
        }
    }
    // Null where the system has no such list: then every inheritable handle is inherited, and
    // this process makes only the child's own ends inheritable.
    LPPROC_THREAD_ATTRIBUTE_LIST List() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Only one child is set up at a time, so that no child inherits another's ends.
std::mutex startMutex;

}  // namespace

std::string ChildEnd::Describe() const {
    if (exited) return "exit code " + std::to_string(code);
    char text[64];
    std::snprintf(text, sizeof text, "exception 0x%08lX",
                  static_cast<unsigned long>(static_cast<DWORD>(code)));
    return text;
}

// Windows has no ceiling of this kind on handles.
void RaiseDescriptorLimit() {}

// Windows makes no image share: `share` is always -1.
std::unique_ptr<ChildProcess> StartChild(const std::vector<std::string>& arguments,
                                         std::string* error, std::intptr_t) {
    DWORD failure = 0;
    const std::wstring program = selfPath(&failure);
    if (program.empty()) {
        *error = "cannot find this program's path: " + SystemErrorText(failure);
        return nullptr;
    }
    std::string commandLine = "\"" + Utf8FromWide(program) + "\"";
    for (const std::string& a : arguments) commandLine += " " + quoted(a);
    std::wstring wideCommandLine = WideFromUtf8(commandLine);

    std::lock_guard<std::mutex> lock(startMutex);
    // The child's ends are inheritable, this process's ends are not.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outputRead = nullptr, outputWrite = nullptr, inputRead = nullptr, inputWrite = nullptr;
    const bool piped = ::CreatePipe(&outputRead, &outputWrite, &inherit, 0) &&
                       ::CreatePipe(&inputRead, &inputWrite, &inherit, 0) &&
                       ::SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0) &&
                       ::SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    if (!piped) {
        *error = "no pipe: " + SystemErrorText(::GetLastError());
        for (HANDLE* h : {&outputRead, &outputWrite, &inputRead, &inputWrite}) closeIfOpen(*h);
        return nullptr;
    }
    HANDLE errorCopy = inheritableCopy(::GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inputRead;
    startup.StartupInfo.hStdOutput = outputWrite;
    startup.StartupInfo.hStdError = errorCopy;
    std::vector<HANDLE> inherited{inputRead, outputWrite};
    if (errorCopy) inherited.push_back(errorCopy);
    const InheritOnly only(inherited);
    startup.lpAttributeList = only.List();

    // The child shares this console and process group: Ctrl-C reaches it too, and it stops its
    // card by itself.
    PROCESS_INFORMATION info{};
    const DWORD flags = only.List() ? EXTENDED_STARTUPINFO_PRESENT : 0;
    const bool started =
        ::CreateProcessW(program.c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE, flags,
                         nullptr, nullptr, &startup.StartupInfo, &info) != 0;
    failure = started ? 0 : ::GetLastError();
    closeIfOpen(outputWrite);
    closeIfOpen(inputRead);
    closeIfOpen(errorCopy);
    if (!started) {
        closeIfOpen(outputRead);
        closeIfOpen(inputWrite);
        *error = "cannot start " + Utf8FromWide(program) + ": " + SystemErrorText(failure);
        return nullptr;
    }
    ::CloseHandle(info.hThread);
    return std::make_unique<Win32Child>(info.hProcess, outputRead, inputWrite);
}

// The reader threads say which child has news; the wait looks at every watched child.
struct ChildWatch::State {
    std::vector<std::pair<std::size_t, Win32Child*>> children;
};

ChildWatch::ChildWatch() : state_(std::make_unique<State>()) {}
ChildWatch::~ChildWatch() = default;

void ChildWatch::Add(ChildProcess* child, std::size_t key) {
    state_->children.emplace_back(key, static_cast<Win32Child*>(child));
}

void ChildWatch::Remove(std::size_t key) {
    std::erase_if(state_->children, [&](const auto& watched) { return watched.first == key; });
}

std::vector<std::size_t> ChildWatch::Wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        const auto anyNews = [&] {
            bool any = false;
            for (const auto& watched : state_->children) any = watched.second->TakeNews() || any;
            return any;
        };
        while (!state_->children.empty() && !anyNews()) {
            // Once an interrupt has come, the rest of the wait (for the children to stop) is
            // for their output alone.
            if (InterruptRequested() && !wokenByInterrupt.exchange(true)) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            changed.wait_until(lock, std::min(until, now + InterruptPollMs));
        }
    }
    std::vector<std::size_t> keys;
    for (const auto& watched : state_->children) keys.push_back(watched.first);
    return keys;
}

// A thread of the system's own (its handle is what CancelSynchronousIo takes) blocked in ReadFile
// on the standard input handle.
struct InputWatch::State {
    void (*onEnd)() = nullptr;
    HANDLE input = nullptr;
    HANDLE thread = nullptr;
    std::atomic<bool> stopping{false};
};

namespace {

DWORD WINAPI watchInput(void* parameter) {
    auto* state = static_cast<InputWatch::State*>(parameter);
    char chunk[256];
    DWORD got = 0;
    while (!state->stopping.load() &&
           ::ReadFile(state->input, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    }
    // The end of the input, a broken pipe, or a read cancelled by the destructor.
    if (!state->stopping.load()) state->onEnd();
    return 0;
}

// How often the destructor tries to end a read, CancelWaitMs each. A thread that Wine could not
// cancel is left to the end of the process: it holds no lock of the C runtime, so the exit still
// goes through.
constexpr int CancelTries = 20;

}  // namespace

InputWatch::InputWatch(void (*onEnd)()) : state_(std::make_unique<State>()) {
    state_->onEnd = onEnd;
    state_->input = ::GetStdHandle(STD_INPUT_HANDLE);
    state_->thread = ::CreateThread(nullptr, 0, watchInput, state_.get(), 0, nullptr);
    if (!state_->thread) onEnd();  // no way to learn the writer's sign: stop at once
}

InputWatch::~InputWatch() {
    if (!state_->thread) return;
    state_->stopping.store(true);
    for (int i = 0; i < CancelTries; ++i) {
        if (::WaitForSingleObject(state_->thread, 0) == WAIT_OBJECT_0) break;
        ::CancelSynchronousIo(state_->thread);  // fails while the thread is not inside the read
        ::WaitForSingleObject(state_->thread, CancelWaitMs);
    }
    const bool ended = ::WaitForSingleObject(state_->thread, 0) == WAIT_OBJECT_0;
    ::CloseHandle(state_->thread);
    // A thread still reading uses the state until the process ends: leave it to it.
    if (!ended) static_cast<void>(state_.release());
}
