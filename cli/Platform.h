// What the command-line writer needs from the operating system beyond standard C++: a process per
// card with a pipe for its progress, a bounded wait on those pipes, Ctrl-C and termination
// requests, and the terminal. One implementation per system (PlatformPosix.cpp, ...); nothing
// else in cli/ includes a system header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How a child process ended.
struct ChildEnd {
    bool exited = false;  // true: it returned `code`; false: the system ended it
    int code = 0;         // exit code, or the number of the signal or exception that ended it
    std::string Describe() const;  // "exit code 3", "signal 9", ...
};

// A copy of this program started for one card. Its standard output is a pipe to this process;
// its standard input is a pipe from this process, which it reads only to learn when to stop
// (end of input); its standard error is this process's.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;  // a child still running is killed and reaped first

    // What the child has written to its standard output since the last call (any number of
    // bytes, not cut at line ends). Filled by WaitForChildren.
    virtual std::string TakeOutput() = 0;
    // True once the child has ended and everything it wrote has been taken in.
    virtual bool Ended() const = 0;
    // Valid once Ended().
    virtual ChildEnd End() const = 0;
    // Closes the child's standard input: the child's sign to stop, close its port and report.
    virtual void CloseInput() = 0;
    // Ends the child at once: only for a child that did not heed CloseInput in time.
    virtual void Kill() = 0;
};

// Starts this same program with `arguments` (not counting the program's own name). The child
// inherits none of this process's other pipes (a sibling holding a copy of another child's
// input would keep that child from ever seeing its end), and starts with the usual handling of
// Ctrl-C and termination requests. Returns nullptr, with the system's reason in `error`, when
// no process could be started.
std::unique_ptr<ChildProcess> StartChild(const std::vector<std::string>& arguments,
                                         std::string* error);

// Waits until one of `children` has written something or ended, an interruption was requested,
// or `timeout` has passed, whichever comes first; takes in what arrived. Returns at once when
// something is already waiting. Ended children may be passed; they do not wake the wait.
void WaitForChildren(const std::vector<ChildProcess*>& children, std::chrono::milliseconds timeout);

// Watches this process's standard input on a thread of its own and calls `onEnd` there once the
// input ends or fails: the writer's sign for a card's process to stop. The input is read with the
// system's own call, never through C stdio: a C runtime may lock stdin while exiting, and a
// reader blocked inside it would then keep the process from ending. Destroying the watch ends the
// thread (where the system can interrupt a blocked read) and waits a bounded time for it.
class InputWatch {
public:
    explicit InputWatch(void (*onEnd)());
    ~InputWatch();
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The program's arguments in UTF-8, whatever the system's code page: on Windows from the wide
// command line (a file name in any script arrives whole), elsewhere argv as given.
class Arguments {
public:
    Arguments(int argc, char** argv);
    int Count() const { return static_cast<int>(strings_.size()); }
    char** Values() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;  // into strings_, then a null pointer, as argv has
};

// Memory for an image of `size` bytes, not initialised, in pages as large as the system gives
// (filling 32 MiB of small pages costs a page fault per 4 KiB, which dominates the CPU that a
// card's process uses). Throws std::bad_alloc when there is none.
struct ImageMemoryFree {
    void operator()(std::uint8_t* memory) const;
};
using ImageMemory = std::unique_ptr<std::uint8_t[], ImageMemoryFree>;
ImageMemory AllocateImageMemory(std::size_t size);

// Ctrl-C and termination requests (SIGINT, SIGTERM, SIGHUP; a console control event) no longer
// end the process: each one sets a flag that InterruptRequested reports, and calls `onInterrupt`
// (nullptr: none) in a context where it may do no more than store a lock-free atomic. A broken
// pipe no longer ends the process either (writes to a reader that has gone fail instead).
void CatchInterrupts(void (*onInterrupt)());
bool InterruptRequested();

// A file that records are appended to whole: opened for appending (created when missing), and
// each Append is one write at the file's end, so several writers can share the file without
// their records ever interleaving.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // False, with the system's reason in `error`, when the text was not written whole.
    virtual bool Append(const std::string& text, std::string* error) = 0;
};
// nullptr, with the system's reason in `error`, when the file cannot be opened for appending.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string* error);

// This machine's name.
std::string HostName();
// The time now in UTC, ISO 8601 with milliseconds: "2026-12-15T18:39:26.123Z".
std::string UtcNowText();

// What the operator (or a test station's controller) said on standard input.
enum class OperatorInput { Line, End, Timeout, Interrupted };
// Waits up to `timeout` for a whole line on standard input (given without its end); End at the
// end of the input, Interrupted when an interruption was requested.
OperatorInput ReadOperatorLine(std::chrono::milliseconds timeout, std::string* line);

// True when the port's device is there now (a pulled USB adapter's is gone; a link to it leads
// nowhere).
bool DevicePresent(const std::string& device);

// What a port's device is, told without opening it: opening a serial port moves its modem lines,
// which some cards take for a reset.
struct PortDeviceCheck {
    enum class Kind {
        Serial,   // a terminal device that is no console: a serial port, a pseudo-terminal
        Missing,  // nothing by that name, or a link that leads nowhere
        Other,    // something else; `what` says what ("a regular file", ...)
        Unknown,  // cannot be told here (Windows: never): the card's open will say
    } kind = Kind::Unknown;
    std::string what;
};
PortDeviceCheck CheckPortDevice(const std::string& device);

enum class StdStream { Out, Err };
// True when the stream is a terminal (a console) that shows redrawn lines: the escape sequences
// ESC[nA (n lines up) and ESC[K (erase to the end of the line). A console that must be switched
// to understand them is switched by this call; one that cannot be is no terminal here, nor (on
// POSIX) one whose TERM is "dumb" or not set.
bool IsTerminal(StdStream stream);
// Columns of the terminal on the stream; 0 when unknown.
int TerminalColumns(StdStream stream);
