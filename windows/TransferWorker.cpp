#include "windows/TransferWorker.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

bool TransferWorker::StartStdThread(std::thread& thread, std::function<void()> body) {
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

TransferWorker::TransferWorker(RequestQueue& requests, ThreadStart start)
    : requests_(requests), start_(std::move(start)) {}

TransferWorker::~TransferWorker() {
    Shutdown({});
}

void TransferWorker::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TransferWorker::MarkDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ended_.notify_all();
}

bool TransferWorker::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !done_ || thread_.joinable();
}

bool TransferWorker::Start(std::function<void()> body, std::function<void()> ended) {
    Join();  // an earlier run's thread, already ended: Start is offered only after its end
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
    }
    const bool started = start_(thread_, [this, body = std::move(body), ended = std::move(ended)] {
        body();
        MarkDone();
        // After every request of the run; the join waits the moment the thread takes to end.
        requests_.Post([this, ended] {
            Join();
            ended();
        });
    });
    if (!started) MarkDone();
    return started;
}

void TransferWorker::Shutdown(const std::function<void()>& stop, std::chrono::milliseconds wait) {
    requests_.Shutdown();
    if (stop) stop();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ended_.wait_for(lock, wait, [this] { return done_; })) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    Join();
}
