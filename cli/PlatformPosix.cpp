// The command-line writer's system layer on POSIX (Linux): posix_spawn, pipes, ppoll, signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform.h"
#include "Timeouts.h"

extern char** environ;

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> wokenByInterrupt{false};  // a wait has already returned at once for it
void (*interruptCallback)() = nullptr;

constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int) {
    interrupted.store(true);
    if (interruptCallback) interruptCallback();
}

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

}  // namespace

std::string ChildEnd::Describe() const {
    if (exited) return "exit code " + std::to_string(code);
    const char* name = ::strsignal(code);
    return "signal " + std::to_string(code) + (name ? std::string(" (") + name + ")" : "");
}

std::unique_ptr<ChildProcess> StartChild(const std::vector<std::string>& arguments,
                                         std::string* error) {
    const std::string program = selfPath();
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
    // The child starts with no signal blocked and the usual dispositions, whatever this process
    // has set for its own waits.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : InterruptSignals) sigaddset(&defaults, s);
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

void WaitForChildren(const std::vector<ChildProcess*>& children,
                     std::chrono::milliseconds timeout) {
    std::vector<PosixChild*> open;
    std::vector<pollfd> entries;
    bool awaitingExit = false;
    for (ChildProcess* c : children) {
        auto* child = static_cast<PosixChild*>(c);
        if (child->OutputFd() >= 0) {
            open.push_back(child);
            entries.push_back({child->OutputFd(), POLLIN, 0});
        }
        awaitingExit = awaitingExit || child->AwaitingExit();
    }
    // A child whose output has ended exits in moments: look again soon.
    if (awaitingExit && timeout > ChildExitLookMs) timeout = ChildExitLookMs;

    // Interrupt signals are let in only while waiting, so that one arriving just before the
    // wait ends it at once instead of after the timeout. Once one has come, the rest of the
    // wait (for the children to stop) is for output alone.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int s : InterruptSignals) sigaddset(&blocked, s);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    const bool woken = interrupted.load() && !wokenByInterrupt.exchange(true);
    if (!woken) {
        ::ppoll(entries.data(), entries.size(), &wait, interrupted.load() ? nullptr : &previous);
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);

    for (std::size_t i = 0; i < open.size(); ++i) {
        if (entries[i].revents != 0) open[i]->Drain();
    }
    for (ChildProcess* c : children) {
        auto* child = static_cast<PosixChild*>(c);
        if (child->AwaitingExit()) child->Reap();
    }
}

void CatchInterrupts(void (*onInterrupt)()) {
    interruptCallback = onInterrupt;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait ends when the signal comes
    for (int s : InterruptSignals) ::sigaction(s, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool InterruptRequested() {
    return interrupted.load();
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

void ImageMemoryFree::operator()(std::uint8_t* memory) const {
    std::free(memory);
}

ImageMemory AllocateImageMemory(std::size_t size) {
    // Aligned to and padded to huge pages, which the kernel then gives when it has them.
    constexpr std::size_t HugePage = std::size_t{2} << 20;
    const std::size_t padded = (size + HugePage - 1) / HugePage * HugePage;
    void* memory = std::aligned_alloc(HugePage, padded);
    if (!memory) throw std::bad_alloc();
    ::madvise(memory, padded, MADV_HUGEPAGE);  // only advice: small pages work as well
    return ImageMemory(static_cast<std::uint8_t*>(memory));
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

Arguments::Arguments(int argc, char** argv) : strings_(argv, argv + argc) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

namespace {

class PosixAppendFile : public AppendFile {
public:
    explicit PosixAppendFile(int fd) : fd_(fd) {}
    ~PosixAppendFile() override { ::close(fd_); }
    bool Append(const std::string& text, std::string* error) override {
        ssize_t n = -1;
        do {
            n = ::write(fd_, text.data(), text.size());
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(text.size())) return true;
        *error = n < 0 ? systemReason(errno) : "only part of the record was written";
        return false;
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string* error) {
    // O_APPEND: every write lands whole at the end of the file, whoever else appends.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = systemReason(errno);
        return nullptr;
    }
    return std::make_unique<PosixAppendFile>(fd);
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string UtcNowText() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(now.tv_nsec / 1'000'000 % 1000));
    return text;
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
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int s : InterruptSignals) sigaddset(&blocked, s);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    const int ready = interrupted.load() ? 0 : ::ppoll(&entry, 1, &wait, &previous);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (interrupted.load()) return OperatorInput::Interrupted;
    if (ready <= 0) return OperatorInput::Timeout;
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ended = true;
    if (takeLine()) return OperatorInput::Line;
    return ended ? OperatorInput::End : OperatorInput::Timeout;
}

bool DevicePresent(const std::string& device) {
    struct stat info {};
    return ::stat(device.c_str(), &info) == 0;  // follows a link to its device
}

namespace {

// The kernel's terminal driver that serves the character device MAJOR:MINOR, by the type it gives
// in /proc/tty/drivers ("serial", "pty:slave", "console", "system:/dev/tty", ...); empty when
// none does. Lines end in "MAJOR MINOR[-LAST] TYPE"; the driver's name before them may hold
// blanks. False when the list cannot be read.
bool terminalDriverType(unsigned major, unsigned minor, std::string* type) {
    std::ifstream list("/proc/tty/drivers");
    if (!list) return false;
    type->clear();
    for (std::string line; std::getline(list, line);) {
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        if (words.size() < 4) continue;
        const std::string& range = words[words.size() - 2];
        unsigned first = 0, last = 0;
        const int got = std::sscanf(range.c_str(), "%u-%u", &first, &last);
        if (got < 1) continue;
        if (got == 1) last = first;
        if (std::to_string(major) == words[words.size() - 3] && minor >= first && minor <= last) {
            *type = words.back();
            return true;
        }
    }
    return true;
}

}  // namespace

PortDeviceCheck CheckPortDevice(const std::string& device) {
    using Kind = PortDeviceCheck::Kind;
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) {  // follows links
        if (errno == ENOENT || errno == ENOTDIR) return {Kind::Missing, {}};
        return {Kind::Unknown, systemReason(errno)};
    }
    if (S_ISREG(info.st_mode)) return {Kind::Other, "a regular file"};
    if (S_ISDIR(info.st_mode)) return {Kind::Other, "a directory"};
    if (S_ISFIFO(info.st_mode)) return {Kind::Other, "a FIFO"};
    if (S_ISSOCK(info.st_mode)) return {Kind::Other, "a socket"};
    if (S_ISBLK(info.st_mode)) return {Kind::Other, "a block device (a disk)"};
    if (!S_ISCHR(info.st_mode)) return {Kind::Other, "no device"};
    std::string type;
    if (!terminalDriverType(major(info.st_rdev), minor(info.st_rdev), &type)) {
        return {Kind::Unknown, "/proc/tty/drivers cannot be read"};
    }
    if (type.empty()) return {Kind::Other, "a character device that is no terminal"};
    // The terminals that are no line to a card; every other driver type (serial, pty:slave, one
    // that a newer kernel brings) is taken for one.
    const struct {
        const char* type;
        const char* what;
    } others[] = {
        {"console", "a virtual console"},
        {"system:vtmaster", "a virtual console"},
        {"system:console", "the system console"},
        {"system:/dev/tty", "the terminal of the process that opens it"},
        {"system", "the pseudo-terminal multiplexer"},
        {"pty:master", "the master side of a pseudo-terminal"},
    };
    for (const auto& other : others) {
        if (type == other.type) return {Kind::Other, other.what};
    }
    return {Kind::Serial, {}};
}
