// The request queue and the worker thread without a windowing toolkit: a plain thread stands for
// the window's thread, another for the worker. Every wait is bounded: a hang fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows/RequestQueue.h"
#include "windows/TransferWorker.h"

namespace {

// Far beyond what any step here takes, even under ThreadSanitizer; only a hang reaches it.
constexpr auto HangBound = std::chrono::seconds(20);

// A hang cannot be unwound (a thread is stuck inside the queue): report it and end the process.
[[noreturn]] void FailHung(const std::string& what) {
    ADD_FAILURE() << what << " did not end within " << HangBound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
}

void Within(std::future<void>& done, const std::string& what) {
    if (done.wait_for(HangBound) != std::future_status::ready) FailHung(what);
    done.get();
}

template <typename Condition>
void WaitUntil(Condition condition, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + HangBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) FailHung(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stands for the window's thread: runs the tasks given to it, and Flush when the queue wakes it
// (unless held, as a window thread busy elsewhere would be). Records what it shows, in order:
// "range:A-B pos:N caption:T" for a display change, "box:T" for a message box.
class WindowThread {
public:
    WindowThread() : thread_([this] { Loop(); }) {}
    ~WindowThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wakeUp_.notify_all();
        thread_.join();
    }

    RequestQueue& Queue() { return queue_; }

    // Runs `task` on the window thread and returns when it has.
    void Run(std::function<void()> task, const std::string& what) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ended = done->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back([task = std::move(task), done] {
                task();
                done->set_value();
            });
        }
        wakeUp_.notify_all();
        Within(ended, what);
    }

    void Hold(bool held) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = held;
        }
        wakeUp_.notify_all();
    }

    // Called on the window thread while a box is open.
    void WhileBoxOpen(std::function<void()> action) { whileBoxOpen_ = std::move(action); }

    void Record(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.push_back(entry);
    }
    std::vector<std::string> Shown() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }
    bool IsWindowThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wakeUp_.wait(lock, [this] { return stop_ || !tasks_.empty() || (woken_ && !held_); });
            if (!tasks_.empty()) {
                std::function<void()> task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
            } else if (woken_ && !held_) {
                woken_ = false;
                lock.unlock();
                queue_.Flush();
                lock.lock();
            } else {
                return;
            }
        }
    }

    WindowSide Side() {
        return {[this] {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        woken_ = true;
                    }
                    wakeUp_.notify_all();
                },
                [this] { return IsWindowThread(); },
                [this](const DisplayChange& change) {
                    std::string entry;
                    if (change.range)
                        entry += " range:" + std::to_string(change.range->first) + "-" +
                                 std::to_string(change.range->second);
                    if (change.position) entry += " pos:" + std::to_string(*change.position);
                    if (change.caption) entry += " caption:" + *change.caption;
                    if (change.status) entry += " status:" + *change.status;
                    Record(entry.substr(1));
                },
                [this](const std::string& text, const std::string&) {
                    Record("box:" + text);
                    if (whileBoxOpen_) whileBoxOpen_();
                }};
    }

    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::deque<std::function<void()>> tasks_;
    bool woken_ = false;
    bool held_ = false;
    bool stop_ = false;
    std::vector<std::string> shown_;
    std::function<void()> whileBoxOpen_;
    RequestQueue queue_{Side()};
    std::thread thread_;  // last: the loop uses every member above
};

// Makes the requests that `script` lists, in order, on the calling thread: "caption:T",
// "pos:N", "range:A-B", "box:T", "post:T" (an action that records "action:T").
void Request(WindowThread& window, const std::vector<std::string>& script) {
    RequestQueue& queue = window.Queue();
    for (const std::string& step : script) {
        const std::string kind = step.substr(0, step.find(':'));
        const std::string value = step.substr(kind.size() + 1);
        if (kind == "caption") {
            queue.Caption(value);
        } else if (kind == "pos") {
            queue.ProgressPosition(std::stoi(value));
        } else if (kind == "range") {
            queue.ProgressRange(std::stoi(value), std::stoi(value.substr(value.find('-') + 1)));
        } else if (kind == "box") {
            queue.MessageBox(value, "");
        } else if (kind == "post") {
            queue.Post([&window, value] { window.Record("action:" + value); });
        } else {
            FAIL() << "unknown step " << step;
        }
    }
}

std::future<void> RequestOnWorker(WindowThread& window, std::vector<std::string> script) {
    return std::async(std::launch::async, [&window, script] { Request(window, script); });
}

struct MergeCase {
    const char* name;
    std::vector<std::string> requests;  // made by the worker while the window thread is held
    std::vector<std::string> shown;
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.name;
}

class RequestOrder : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RequestOrder, IsKeptWhileDisplayChangesMerge) {
    const MergeCase& c = GetParam();
    WindowThread window;
    window.Hold(true);
    std::future<void> worker = RequestOnWorker(window, c.requests);
    // The worker waits in its first box, if any, once everything before it is queued.
    const auto firstBox = std::find_if(c.shown.begin(), c.shown.end(), [](const std::string& s) {
        return s.rfind("box:", 0) == 0;
    });
    if (firstBox == c.shown.end()) {
        Within(worker, "the worker's requests");
    } else {
        const auto queued = static_cast<std::size_t>(firstBox - c.shown.begin()) + 1;
        WaitUntil([&] { return window.Queue().MostPending() >= queued; }, "queueing the box");
    }
    window.Hold(false);
    if (worker.valid()) Within(worker, "the worker's requests");
    window.Run([&] { window.Queue().Flush(); }, "Flush");  // what the last wake has not shown
    EXPECT_EQ(window.Shown(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    RequestQueue, RequestOrder,
    ::testing::Values(MergeCase{"DisplayChangesMergeIntoTheLatest",
                                {"caption:A", "pos:1", "range:0-9", "pos:2", "caption:B"},
                                {"range:0-9 pos:2 caption:B"}},
                      MergeCase{"AnActionKeepsItsPlace",
                                {"caption:A", "pos:1", "post:x", "caption:B"},
                                {"pos:1 caption:A", "action:x", "caption:B"}},
                      MergeCase{"BoxesKeepTheirPlaceAndOrder",
                                {"caption:A", "pos:1", "box:X", "caption:B", "box:Y", "pos:2"},
                                {"pos:1 caption:A", "box:X", "caption:B", "box:Y", "pos:2"}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

// The window thread flushing while the worker goes on: whenever the bar moves, the line that
// says the same percent comes with it, never in a later change.
TEST(RequestQueue, TheBarMovesOnlyWithItsLine) {
    WindowThread window;
    std::future<void> worker = std::async(std::launch::async, [&window] {
        for (int percent = 0; percent <= 100; ++percent) {
            for (int repeat = 0; repeat < 20; ++repeat) {
                window.Queue().StatusLineAndPosition(std::to_string(percent) + "%", percent);
            }
        }
    });
    Within(worker, "the worker's requests");
    window.Run([&] { window.Queue().Flush(); }, "Flush");
    const std::vector<std::string> shown = window.Shown();
    ASSERT_FALSE(shown.empty());
    for (const std::string& entry : shown) {
        const std::string position = entry.substr(0, entry.find(' '));
        EXPECT_EQ(entry, position + " status:" + position.substr(4) + "%");
    }
    EXPECT_EQ(shown.back(), "pos:100 status:100%");
}

TEST(RequestQueue, BoxOfTheWindowThreadComesAfterWhatWaits) {
    WindowThread window;
    window.Hold(true);
    std::future<void> worker = RequestOnWorker(window, {"range:0-9", "caption:A"});
    Within(worker, "the worker's requests");
    window.Run([&] { window.Queue().MessageBox("Error open port.", ""); }, "the window's box");
    EXPECT_EQ(window.Shown(),
              (std::vector<std::string>{"range:0-9 caption:A", "box:Error open port."}));
}

TEST(RequestQueue, BoxWaitingWhenTheWindowGoesReturnsUnshown) {
    WindowThread window;
    window.Hold(true);
    std::future<void> worker = RequestOnWorker(window, {"box:No communication."});
    WaitUntil([&] { return window.Queue().MostPending() >= 1; }, "queueing the box");
    window.Run([&] { window.Queue().Shutdown(); }, "Shutdown");
    Within(worker, "the box after Shutdown");
    window.Hold(false);
    window.Run([&] { window.Queue().Flush(); }, "Flush");
    EXPECT_TRUE(window.Shown().empty());
}

TEST(RequestQueue, WindowGoingAwayWhileItsBoxIsOpenReleasesTheWorker) {
    WindowThread window;
    // The window closes from within the box's own event loop.
    window.WhileBoxOpen([&] { window.Queue().Shutdown(); });
    std::future<void> worker = RequestOnWorker(window, {"box:Successfully.", "caption:B"});
    Within(worker, "the box closed by Shutdown");
    window.Run([&] { window.Queue().Flush(); }, "Flush");
    EXPECT_EQ(window.Shown(), std::vector<std::string>{"box:Successfully."});
}

TEST(RequestQueue, NothingReachesTheWindowOnceItIsGoing) {
    WindowThread window;
    window.Hold(true);
    std::future<void> before = RequestOnWorker(window, {"caption:A", "post:before"});
    Within(before, "the requests before Shutdown");
    window.Run([&] { window.Queue().Shutdown(); }, "Shutdown");
    window.Hold(false);
    std::future<void> after = RequestOnWorker(
        window, {"caption:B", "range:0-9", "pos:1", "post:after", "box:No communication."});
    Within(after, "the requests after Shutdown");
    window.Run(
        [&] {
            Request(window, {"box:Error open port.", "caption:C"});
        },
        "the window's own requests after Shutdown");
    window.Run([&] { window.Queue().Flush(); }, "Flush");
    EXPECT_TRUE(window.Shown().empty());
}

// The worker's body stands in for a run: `requests` first, then the body given to Start.
TransferWorker::ThreadStart RunMaking(WindowThread& window, std::vector<std::string> requests) {
    return [&window, requests](std::thread& thread, std::function<void()> body) {
        return TransferWorker::StartStdThread(thread, [&window, requests, body] {
            Request(window, requests);
            body();
        });
    };
}

TEST(TransferWorker, EndsOnTheWindowThreadAfterTheRunAndItsThread) {
    WindowThread window;
    TransferWorker worker(window.Queue(), RunMaking(window, {"caption:T", "box:Successfully."}));
    bool started = false;
    window.Run(
        [&] {
            started = worker.Start([] {},
                                   [&] {
                                       window.Record(std::string("ended") +
                                                     (window.IsWindowThread() ? "" : " elsewhere") +
                                                     (worker.Running() ? " before the join" : ""));
                                   });
        },
        "Start");
    ASSERT_TRUE(started);
    WaitUntil([&] { return window.Shown().size() >= 3; }, "the run's end");
    EXPECT_EQ(window.Shown(),
              (std::vector<std::string>{"caption:T", "box:Successfully.", "ended"}));
    EXPECT_FALSE(worker.Running());
}

// Shutdown ends the process when its worker does not stop in time, so these run in a child
// process that reports by its exit code: 3 when Shutdown returned and all was as expected.
TEST(TransferWorker, ShutdownReleasesAWorkerWaitingInABox) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WindowThread window;
            window.Hold(true);
            TransferWorker worker(window.Queue(), RunMaking(window, {"box:No communication."}));
            std::atomic<bool> ended{false};
            window.Run([&] { worker.Start([] {}, [&] { ended = true; }); }, "Start");
            WaitUntil([&] { return window.Queue().MostPending() >= 1; }, "queueing the box");
            window.Run([&] { worker.Shutdown({}, std::chrono::seconds(10)); }, "Shutdown");
            window.Hold(false);
            window.Run([&] { window.Queue().Flush(); }, "Flush");
            const bool sound = !worker.Running() && !ended && window.Shown().empty();
            std::fflush(nullptr);
            std::_Exit(sound ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(TransferWorker, ShutdownEndsTheProcessWithZeroWhenTheWorkerDoesNotStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WindowThread window;
            std::promise<void> never;
            std::shared_future<void> stuck = never.get_future().share();
            // A worker held by the system (a write on a stalled line) ignores the stop request.
            TransferWorker worker(
                window.Queue(), [stuck](std::thread& thread, std::function<void()>) {
                    return TransferWorker::StartStdThread(thread, [stuck] { stuck.wait(); });
                });
            window.Run([&] { worker.Start([] {}, [] {}); }, "Start");
            window.Run([&] { worker.Shutdown({}, std::chrono::milliseconds(200)); }, "Shutdown");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
