// Carries the window requests of the link and the transfer to the main window on the user-interface
// thread, in the order made. Caption and progress requests that follow one another are merged
// into the latest, so the queue stays short however fast the worker runs; a message box blocks
// its requester until the user has closed it.
#pragma once

#include <QObject>
#include <QTimer>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "WindowRequests.h"

class TForm1;

class WindowBridge : public QObject, public WindowRequests {
    Q_OBJECT
public:
    explicit WindowBridge(TForm1* window);

    void Caption(const std::string& text) override;
    void ProgressRange(std::int32_t minimum, std::int32_t maximum) override;
    void ProgressPosition(std::int32_t position) override;
    void MessageBox(const std::string& text, const std::string& detail) override;

    // Runs `action` on the user-interface thread after every request made before it.
    void Post(std::function<void()> action);

    // While a run lasts, caption and progress changes are shown by a timer at display rate,
    // rather than each waking the user-interface thread. On the user-interface thread.
    void BeginRun();
    void EndRun();

    // The window is going away: requests are dropped from now on and waiting boxes return.
    void Shutdown();

    // Most requests waiting at one time since start-up (for the benchmark).
    std::size_t MostPending() const;

private:
    struct Item {
        // Display state: applied range first, then position, then caption.
        std::optional<std::string> caption;
        std::optional<std::pair<std::int32_t, std::int32_t>> range;
        std::optional<std::int32_t> position;
        // Or a message box, or an action.
        std::optional<std::pair<std::string, std::string>> box;
        std::function<void()> action;
        std::shared_ptr<bool> done;  // set when the box has been closed
        bool IsDisplay() const { return !box && !action; }
    };

    template <typename Change>
    void ChangeDisplay(Change change);
    void Enqueue(Item item, bool now);  // with mutex_ held
    void Flush();                       // on the user-interface thread
    void Apply(Item& item);
    bool OnWindowThread() const;

    TForm1* window_;
    QTimer* ticker_;
    mutable std::mutex mutex_;
    std::condition_variable closed_;
    std::deque<Item> queue_;
    bool flushPosted_ = false;
    bool ticking_ = false;
    bool shutDown_ = false;
    std::size_t mostPending_ = 0;
};
