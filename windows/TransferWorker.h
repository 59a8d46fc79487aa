// The worker thread of a window's runs, for every front end that carries its requests through a
// RequestQueue. The thread is joined on the window thread after
// the run's last request, before Start is offered again, and before the window goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "windows/RequestQueue.h"
#include "windows/WindowTimeouts.h"

class TransferWorker {
public:
    // Runs `body` on a new thread, which `thread` then holds; false when none could be started.
    using ThreadStart = std::function<bool(std::thread& thread, std::function<void()> body)>;
    static bool StartStdThread(std::thread& thread, std::function<void()> body);

    explicit TransferWorker(RequestQueue& requests, ThreadStart start = StartStdThread);
    ~TransferWorker();
    TransferWorker(const TransferWorker&) = delete;
    TransferWorker& operator=(const TransferWorker&) = delete;

    // Runs `body` (a run's exchange) on a new thread. Once it has made its last request, the
    // thread is joined on the window thread and `ended` runs there. False when no thread could be
    // started; `ended` then never runs.
    bool Start(std::function<void()> body, std::function<void()> ended);

    // The window is closing: no request reaches it any more, a waiting message box returns, and
    // a running worker is asked to close the port and stop (`stop`), and is joined. When the system
    // keeps the worker from ending within `wait` (a close or a write held up by a stalled line),
    // the process ends at once with exit code 0, so that nothing is torn down under a live thread.
    void Shutdown(const std::function<void()>& stop,
                  std::chrono::milliseconds wait = WindowCloseWaitMs);

    // A worker's body is running (or has not yet been joined after it returned).
    bool Running() const;

private:
    void Join();
    void MarkDone();

    RequestQueue& requests_;
    ThreadStart start_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = true;  // the body has returned (the thread may still be leaving)
};
