// The card processes: a program run for each card, with a pipe for its progress, and a
// bounded wait on those pipes. One implementation per system (ChildrenPosix.cpp,
// ChildrenWin32.cpp).
//
// A process per card, not a thread: a card's run spends its time in calls into the serial
// driver, and a call that never returns (a pulled adapter, a driver that hangs) cannot be ended
// from another thread, whereas killing the card's process ends it and closes its port. A crash
// in one card's run likewise ends that card alone: the other cards go on, and the writer reports
// the one that failed.
#pragma once

#include <chrono>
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
    // bytes, not cut at line ends). Filled by ChildWatch::Wait.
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

// Starts the card program with `arguments` (not counting the program's own name): on Linux
// korvex-write-card, found by this program's own path, else this same program; `share`, when
// not -1, is an image share's handle, which the child inherits as ChildShareHandle (on POSIX). The
// child inherits none of this process's other pipes (a sibling holding a copy of another child's
// input would keep that child from ever seeing its end), and starts with the usual handling of
// Ctrl-C and termination requests. Returns nullptr, with the system's reason in `error`, when
// no process could be started.
inline constexpr std::intptr_t ChildShareHandle = 3;
std::unique_ptr<ChildProcess> StartChild(const std::vector<std::string>& arguments,
                                         std::string* error, std::intptr_t share = -1);

// Each card's process holds two of the writer's descriptors (its pipes): the writer raises its
// own ceiling on open descriptors to the most the system allows it, so that the number of cards
// is bounded by the machine, not by a default soft limit. Where there is no such limit, nothing.
void RaiseDescriptorLimit();

// The running children that the writer waits on, each under a key of the caller's (its card's
// place). A child's news costs work for that child alone: on POSIX its pipe is in one epoll set
// whose ready entries name their child, so a wake does not look at every child (on Windows, where
// a reader thread per pipe feeds the wait, every watched child is looked at).
class ChildWatch {
public:
    ChildWatch();
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // Watches `child` under `key` (one child per key) until Remove.
    void Add(ChildProcess* child, std::size_t key);
    void Remove(std::size_t key);
    // Waits until a watched child has written something or ended, an interruption was
    // requested, or `timeout` has passed, whichever comes first; takes in what arrived. Returns
    // at once when something is already waiting. Returns the keys of the children that wrote or
    // ended, each once.
    std::vector<std::size_t> Wait(std::chrono::milliseconds timeout);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The child's side: watches this process's standard input on a thread of its own and calls
// `onEnd` there once the input ends or fails, the writer's sign for a card's process to stop.
// The input is read with the system's own call, never through C stdio: a C runtime may lock
// stdin while exiting, and a reader blocked inside it would then keep the process from ending.
// Destroying the watch ends the thread (where the system can interrupt a blocked read) and waits
// a bounded time for it.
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
