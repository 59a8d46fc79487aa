#include "WindowBridge.h"

#include <QMetaObject>
#include <QProgressBar>
#include <QThread>

#include "AppSeams.h"
#include "Main.h"

namespace {
constexpr int DisplayIntervalMs = 20;
}

WindowBridge::WindowBridge(TForm1* window) : window_(window), ticker_(new QTimer(this)) {
    ticker_->setInterval(DisplayIntervalMs);
    connect(ticker_, &QTimer::timeout, this, &WindowBridge::Flush);
}

void WindowBridge::BeginRun() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticking_ = true;
    }
    ticker_->start();
}

void WindowBridge::EndRun() {
    ticker_->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    ticking_ = false;
}

bool WindowBridge::OnWindowThread() const {
    return QThread::currentThread() == thread();
}

void WindowBridge::Enqueue(Item item, bool now) {
    queue_.push_back(std::move(item));
    mostPending_ = std::max(mostPending_, queue_.size());
    if (flushPosted_ || (ticking_ && !now)) return;
    flushPosted_ = true;
    QMetaObject::invokeMethod(this, &WindowBridge::Flush, Qt::QueuedConnection);
}

template <typename Change>
void WindowBridge::ChangeDisplay(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    if (!queue_.empty() && queue_.back().IsDisplay()) {
        change(queue_.back());
        return;
    }
    Item item;
    change(item);
    Enqueue(std::move(item), false);
}

void WindowBridge::Caption(const std::string& text) {
    ChangeDisplay([&](Item& item) { item.caption = text; });
}

void WindowBridge::ProgressRange(std::int32_t minimum, std::int32_t maximum) {
    ChangeDisplay([&](Item& item) { item.range = std::make_pair(minimum, maximum); });
}

void WindowBridge::ProgressPosition(std::int32_t position) {
    ChangeDisplay([&](Item& item) { item.position = position; });
}

void WindowBridge::MessageBox(const std::string& text, const std::string& detail) {
    if (OnWindowThread()) {
        Flush();  // what was requested before the box is shown before it
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shutDown_) return;
        }
        Seams().showMessage(window_, QString::fromStdString(text), QString::fromStdString(detail));
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutDown_) return;
    auto done = std::make_shared<bool>(false);
    Item item;
    item.box = std::make_pair(text, detail);
    item.done = done;
    Enqueue(std::move(item), true);
    closed_.wait(lock, [&] { return *done || shutDown_; });
}

void WindowBridge::Post(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    Item item;
    item.action = std::move(action);
    Enqueue(std::move(item), true);
}

void WindowBridge::Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    queue_.clear();
    closed_.notify_all();
}

std::size_t WindowBridge::MostPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostPending_;
}

void WindowBridge::Flush() {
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

void WindowBridge::Apply(Item& item) {
    if (item.action) {
        item.action();
        return;
    }
    if (item.box) {
        Seams().showMessage(window_, QString::fromStdString(item.box->first),
                            QString::fromStdString(item.box->second));
        std::lock_guard<std::mutex> lock(mutex_);
        *item.done = true;
        closed_.notify_all();
        return;
    }
    if (item.range) window_->ProgressBar1->setRange(item.range->first, item.range->second);
    if (item.position) window_->ProgressBar1->setValue(*item.position);
    if (item.caption) window_->setWindowTitle(QString::fromStdString(*item.caption));
}
