// The card processes on POSIX (Linux): posix_spawn, pipes, epoll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "cards/CardTimeouts.h"
#include "cards/Children.h"
#include "cards/Interrupts.h"
#include "cards/InterruptsPosix.h"

extern char** environ;

namespace {

std::atomic<bool> wokenByInterrupt{false};  // a wait has already returned at once for it

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, int output, int input) : pid_(pid), output_(output), input_(input) {}
    ~PosixChild() override {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        closeIfOpen(output_);
        closeIfOpen(input_);
    }

    std::string TakeOutput() override { return std::exchange(buffer_, {}); }
    bool Ended() const override { return output_ < 0 && reaped_ && buffer_.empty(); }
    ChildEnd End() const override { return end_; }
    void CloseInput() override { closeIfOpen(input_); }
    void Kill() override {
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    int OutputFd() const { return output_; }
    bool AwaitingExit() const { return output_ < 0 && !reaped_; }

    // Reads what the pipe holds; at its end, closes it.
    void Drain() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            closeIfOpen(output_);  // end of output (or a broken pipe): the child is ending
            return;
        }
    }

    // Collects the exit status once the child has gone, without waiting for it.
    void Reap() {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done != pid_) return;
        reaped_ = true;
        end_.exited = WIFEXITED(status);
        end_.code = end_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    }

private:
    pid_t pid_;
    int output_;
    int input_;
    bool reaped_ = false;
    ChildEnd end_;
    std::string buffer_;
};

std::string selfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<std::size_t>(n));
}

// The program that runs a card: korvex-write-card where the package installs its helpers
// (lib/korvex-card-writer under the prefix of bin/korvex-write) or where the build tree has it
// (cards/ beside cli/); where neither is, this program itself, which runs a card too.
std::string cardProgram() {
    const std::string self = selfPath();
    if (self.empty()) return self;
    const std::filesystem::path dir = std::filesystem::path(self).parent_path();
    for (const auto& candidate : {dir / "../lib/korvex-card-writer/korvex-write-card",
                                  dir / "../cards/korvex-write-card"}) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
    }
    return self;
}

}  // namespace

std::string ChildEnd::Describe() const {
    if (exited) return "exit code " + std::to_string(code);
    const char* name = ::strsignal(code);
    return "signal " + std::to_string(code) + (name ? std::string(" (") + name + ")" : "");
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // refused: the cards that find no pipe say so
}

std::unique_ptr<ChildProcess> StartChild(const std::vector<std::string>& arguments,
                                         std::string* error, std::intptr_t share) {
    const std::string program = cardProgram();
    if (program.empty()) {
        *error = "cannot find this program's path: " + systemReason(errno);
        return nullptr;
    }
    int output[2] = {-1, -1};  // child's standard output -> this process
    int input[2] = {-1, -1};   // this process -> child's standard input
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
        *error = "no pipe: " + systemReason(errno);
        for (int fd : {output[0], output[1], input[0], input[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return nullptr;
    }
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (share >= 0) {
        posix_spawn_file_actions_adddup2(&actions, static_cast<int>(share),
                                         static_cast<int>(ChildShareHandle));
    }
    // The child starts with no signal blocked and the usual dispositions, whatever this process
    // has set for its own waits.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults = InterruptSignals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int result =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    ::close(input[0]);
    if (result != 0) {
        ::close(output[0]);
        ::close(input[1]);
        *error = "cannot start " + program + ": " + systemReason(result);
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, output[0], input[1]);
}

// One epoll set of the watched children's pipes, each entry carrying its child's key; a closed
// pipe leaves the set by itself. A child whose output has ended is looked for until it is reaped.
struct ChildWatch::State {
    int epoll = -1;
    std::unordered_map<std::size_t, PosixChild*> children;
    std::vector<std::size_t> exiting;  // output ended, not yet reaped
};

ChildWatch::ChildWatch() : state_(std::make_unique<State>()) {
    state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
}

ChildWatch::~ChildWatch() {
    closeIfOpen(state_->epoll);
}

void ChildWatch::Add(ChildProcess* c, std::size_t key) {
    auto* child = static_cast<PosixChild*>(c);
    state_->children[key] = child;
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = key;
    if (child->OutputFd() < 0 ||
        ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, child->OutputFd(), &entry) != 0) {
        // Not in the set (no epoll, or its output already gone): looked at on every wait.
        state_->exiting.push_back(key);
    }
}

void ChildWatch::Remove(std::size_t key) {
    const auto at = state_->children.find(key);
    if (at == state_->children.end()) return;
    if (at->second->OutputFd() >= 0) {
        ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, at->second->OutputFd(), nullptr);
    }
    state_->children.erase(at);
    std::erase(state_->exiting, key);
}

std::vector<std::size_t> ChildWatch::Wait(std::chrono::milliseconds timeout) {
    std::vector<std::size_t> news;
    if (state_->children.empty()) return news;
    if (!state_->exiting.empty() && timeout > ChildExitLookMs) timeout = ChildExitLookMs;
    pollfd set{state_->epoll, POLLIN, 0};
    {
        // An interruption wakes one wait at once; the rest of the waits (for the children to
        // stop) are for their output alone.
        const InterruptsHeld held;
        const bool woken = InterruptRequested() && !wokenByInterrupt.exchange(true);
        if (!woken) held.Poll(&set, 1, timeout, !InterruptRequested());
    }
    epoll_event ready[64];
    const int count = ::epoll_wait(state_->epoll, ready, 64, 0);  // more: at the next wait
    for (int i = 0; i < count; ++i) {
        const std::size_t key = ready[i].data.u64;
        const auto at = state_->children.find(key);
        if (at == state_->children.end()) continue;
        at->second->Drain();
        news.push_back(key);
        if (at->second->AwaitingExit()) state_->exiting.push_back(key);
    }
    std::erase_if(state_->exiting, [&](std::size_t key) {
        PosixChild* child = state_->children.at(key);
        if (child->OutputFd() >= 0) {
            child->Drain();
            news.push_back(key);
        }
        if (child->AwaitingExit()) child->Reap();
        if (child->AwaitingExit() || child->OutputFd() >= 0) return false;
        news.push_back(key);
        return true;
    });
    std::sort(news.begin(), news.end());
    news.erase(std::unique(news.begin(), news.end()), news.end());
    return news;
}

// The thread waits in poll() on standard input and on a pipe of its own, through which the
// destructor tells it to end.
struct InputWatch::State {
    int stop[2] = {-1, -1};
    std::thread thread;
};

namespace {

void watchInput(int stop, void (*onEnd)()) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop, POLLIN, 0}};
    char chunk[256];
    for (;;) {
        if (::poll(fds, stop >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;  // told to end
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        break;  // the end of the input, or a failed read
    }
    onEnd();
}

}  // namespace

InputWatch::InputWatch(void (*onEnd)()) : state_(std::make_unique<State>()) {
    if (::pipe2(state_->stop, O_CLOEXEC) != 0) state_->stop[0] = state_->stop[1] = -1;
    state_->thread = std::thread(watchInput, state_->stop[0], onEnd);
}

InputWatch::~InputWatch() {
    if (state_->stop[1] >= 0) {
        closeIfOpen(state_->stop[1]);  // the thread sees the pipe's end
        state_->thread.join();
        closeIfOpen(state_->stop[0]);
    } else {
        state_->thread.detach();  // no way to wake it: it ends with the process
    }
}
