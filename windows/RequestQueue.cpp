#include "windows/RequestQueue.h"

#include <algorithm>

RequestQueue::RequestQueue(WindowSide side) : side_(std::move(side)) {}

void RequestQueue::SetTicking(bool ticking) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticking_ = ticking;
}

void RequestQueue::Enqueue(Item item, bool now) {
    queue_.push_back(std::move(item));
    mostPending_ = std::max(mostPending_, queue_.size());
    if (flushPosted_ || (ticking_ && !now)) return;
    flushPosted_ = true;
    side_.wake();
}

template <typename Change>
void RequestQueue::ChangeDisplay(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    if (!queue_.empty() && queue_.back().IsDisplay()) {
        change(queue_.back().display);
        return;
    }
    Item item;
    change(item.display);
    Enqueue(std::move(item), false);
}

void RequestQueue::Caption(const std::string& text) {
    ChangeDisplay([&](DisplayChange& d) { d.caption = text; });
}

void RequestQueue::StatusLine(const std::string& text) {
    ChangeDisplay([&](DisplayChange& d) { d.status = text; });
}

void RequestQueue::ProgressRange(std::int32_t minimum, std::int32_t maximum) {
    ChangeDisplay([&](DisplayChange& d) { d.range = std::make_pair(minimum, maximum); });
}

void RequestQueue::ProgressPosition(std::int32_t position) {
    ChangeDisplay([&](DisplayChange& d) { d.position = position; });
}

void RequestQueue::StatusLineAndPosition(const std::string& text, std::int32_t position) {
    ChangeDisplay([&](DisplayChange& d) {
        d.position = position;
        d.status = text;
    });
}

void RequestQueue::MessageBox(const std::string& text, const std::string& detail) {
    if (side_.onWindowThread()) {
        Flush();  // what was requested before the box is shown before it
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shutDown_) return;
        }
        side_.showBox(text, detail);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutDown_) return;
    auto done = std::make_shared<bool>(false);
    Item item;
    item.box = std::make_pair(text, detail);
    item.done = done;
    Enqueue(std::move(item), true);
    ++waiting_;
    closed_.wait(lock, [&] { return *done || shutDown_; });
    if (--waiting_ == 0) left_.notify_all();
}

void RequestQueue::Post(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    Item item;
    item.action = std::move(action);
    Enqueue(std::move(item), true);
}

void RequestQueue::Shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    shutDown_ = true;
    queue_.clear();
    closed_.notify_all();
    left_.wait(lock, [this] { return waiting_ == 0; });
}

std::size_t RequestQueue::MostPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostPending_;
}

void RequestQueue::Flush() {
    for (;;) {
        Item item;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty() || shutDown_) {
                flushPosted_ = false;
                return;
            }
            flushPosted_ = true;  // a timer's flush: requests made meanwhile wait for this one
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        Apply(item);
    }
}

void RequestQueue::Apply(Item& item) {
    if (item.action) {
        item.action();
        return;
    }
    if (item.box) {
        side_.showBox(item.box->first, item.box->second);
        std::lock_guard<std::mutex> lock(mutex_);
        *item.done = true;
        closed_.notify_all();
        return;
    }
    side_.display(item.display);
}
