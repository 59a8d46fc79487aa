// The Qt side of the window's runs: requests from the worker reach TForm1 on the Qt thread, in
// order and merged as the queue merges them, shown at display rate while a run lasts.
#pragma once

#include <QObject>
#include <QTimer>

#include "app/AppSeams.h"
#include "windows/WindowRun.h"

class TForm1;

class WindowBridge : public QObject {
    Q_OBJECT
public:
    // Allocates the run's image with `seams`; throws std::bad_alloc when it cannot. Its boxes are
    // shown and its worker started through `seams`.
    WindowBridge(TForm1* window, const AppSeams& seams);

    WindowRun& Run() { return run_; }

    // Carries out the waiting requests. On the Qt thread.
    Q_INVOKABLE void FlushRequests() { run_.Requests().Flush(); }

private:
    TForm1* window_;
    QTimer* ticker_;
    WindowRun run_;
};
