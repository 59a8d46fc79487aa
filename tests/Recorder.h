// Test helper: a recorder of window requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/LinkHelpers.h"
#include "windows/WindowRequests.h"

// Records every window request as text: "caption:T", "range:A-B", "pos:N", "status:T", "box:T|D", each
// with the link clock's time when it was made. Observer() shows a run to it as a window would.
class Recorder : public WindowRequests {
public:
    TransferObserver& Observer() { return observer_; }

    void Caption(const std::string& text) override { Add("caption:" + text); }
    void ProgressRange(std::int32_t minimum, std::int32_t maximum) override {
        Add("range:" + std::to_string(minimum) + "-" + std::to_string(maximum));
    }
    void ProgressPosition(std::int32_t position) override {
        Add("pos:" + std::to_string(position));
    }
    void StatusLine(const std::string& text) override { Add("status:" + text); }
    void MessageBox(const std::string& text, const std::string& detail) override {
        Add("box:" + text + (detail.empty() ? "" : "|" + detail));
    }

    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The texts of the message boxes, without their details.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> boxes;
        for (const std::string& e : Events()) {
            if (e.rfind("box:", 0) == 0) boxes.push_back(e.substr(4, e.find('|') - 4));
        }
        return boxes;
    }
    // The link clock's time of the first request that starts with `prefix`; -1 when none.
    std::int64_t FirstTime(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (events_[i].rfind(prefix, 0) == 0) return times_[i];
        }
        return -1;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        times_.clear();
    }
    long Count(const std::string& event) const {
        long n = 0;
        for (const std::string& e : Events()) n += e == event;
        return n;
    }

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        times_.push_back(LinkNowNs());
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::int64_t> times_;
    WindowObserver observer_{*this};
};

// Where the requests left the window: the last caption (AppTitle when none) and the last
// progress position ("none" when none).
inline std::string LastCaption(const Recorder& rec) {
    std::string caption = AppTitle;
    for (const std::string& e : rec.Events()) {
        if (e.rfind("caption:", 0) == 0) caption = e.substr(8);
    }
    return caption;
}
inline std::string LastPosition(const Recorder& rec) {
    std::string position = "none";
    for (const std::string& e : rec.Events()) {
        if (e.rfind("pos:", 0) == 0) position = e.substr(4);
    }
    return position;
}
