// The window's side of the request queue: requests from the worker reach TForm1 on the Qt
// thread, in order, merged as the queue merges them.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

#include "RequestQueue.h"

class TForm1;

class WindowBridge : public QObject {
    Q_OBJECT
public:
    explicit WindowBridge(TForm1* window);

    RequestQueue& Requests() { return queue_; }

    // Runs `action` on the Qt thread after every request made before it.
    void Post(std::function<void()> action) { queue_.Post(std::move(action)); }

    // While a run lasts, caption and progress changes are shown by a timer at display rate,
    // rather than each waking the Qt thread. On the Qt thread.
    void BeginRun();
    void EndRun();

    // The window is going away: requests are dropped from now on and waiting boxes return.
    void Shutdown() { queue_.Shutdown(); }

    std::size_t MostPending() const { return queue_.MostPending(); }

    // Carries out the waiting requests. On the Qt thread.
    Q_INVOKABLE void FlushRequests() { queue_.Flush(); }

private:
    TForm1* window_;
    QTimer* ticker_;
    RequestQueue queue_;
};
