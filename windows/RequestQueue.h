// Carries the window requests of the link and the transfer to the window's own thread, in the
// order made, for any windowing toolkit. Caption and progress requests that follow one another
// are merged into the latest, so the queue stays short however fast the worker runs; a message
// box blocks its requester until the user has closed it. The front end supplies how to wake its
// window thread and how to show things; it calls Flush on that thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "windows/WindowRequests.h"
#include "windows/WindowTimeouts.h"

// What a merged display change asks for: the range first, then the position, then the caption,
// then the status line.
struct DisplayChange {
    std::optional<std::string> caption;
    std::optional<std::string> status;
    std::optional<std::pair<std::int32_t, std::int32_t>> range;
    std::optional<std::int32_t> position;
};

struct WindowSide {
    std::function<void()> wake;            // have Flush called on the window thread soon
    std::function<bool()> onWindowThread;  // the caller is the window thread
    std::function<void(const DisplayChange&)> display;
    std::function<void(const std::string& text, const std::string& detail)> showBox;  // modal
};

class RequestQueue : public WindowRequests {
public:
    explicit RequestQueue(WindowSide side);

    void Caption(const std::string& text) override;
    void StatusLine(const std::string& text) override;
    void ProgressRange(std::int32_t minimum, std::int32_t maximum) override;
    void ProgressPosition(std::int32_t position) override;
    void StatusLineAndPosition(const std::string& text, std::int32_t position) override;
    void MessageBox(const std::string& text, const std::string& detail) override;

    // Runs `action` on the window thread after every request made before it.
    void Post(std::function<void()> action);

    // While a run lasts the front end calls Flush from a timer at display rate, so caption and
    // progress changes do not each wake the window thread; boxes and actions still go at once.
    void SetTicking(bool ticking);

    // The window is going away: requests are dropped from now on and waiting boxes return. Returns
    // once every thread that waited on a box has left the queue, so it may then be destroyed.
    void Shutdown();

    // Carries out what waits, in order. On the window thread.
    void Flush();

    // Most requests waiting at one time since the queue was made: how short the merging keeps it.
    std::size_t MostPending() const;

private:
    struct Item {
        DisplayChange display;
        std::optional<std::pair<std::string, std::string>> box;
        std::function<void()> action;
        std::shared_ptr<bool> done;  // set when the box has been closed
        bool IsDisplay() const { return !box && !action; }
    };

    template <typename Change>
    void ChangeDisplay(Change change);
    void Enqueue(Item item, bool now);  // with mutex_ held
    void Apply(Item& item);

    WindowSide side_;
    mutable std::mutex mutex_;
    std::condition_variable closed_;
    std::condition_variable left_;  // a waiting requester has left MessageBox
    int waiting_ = 0;               // requesters waiting in MessageBox
    std::deque<Item> queue_;
    bool flushPosted_ = false;
    bool ticking_ = false;
    bool shutDown_ = false;
    std::size_t mostPending_ = 0;
};
