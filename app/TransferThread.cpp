#include "TransferThread.h"

#include <QPushButton>
#include <memory>

#include "AppSeams.h"
#include "Main.h"
#include "TransferWorker.h"
#include "WindowBridge.h"

namespace {
std::unique_ptr<WindowBridge> bridge;
std::unique_ptr<TransferWorker> worker;
}  // namespace

void InstallTransferWindow(TForm1* window) {
    bridge = std::make_unique<WindowBridge>(window);
    worker = std::make_unique<TransferWorker>(
        bridge->Requests(), [](std::thread& thread, std::function<void()> body) {
            return Seams().startThread(thread, std::move(body));
        });
    InstallWindowRequests(&bridge->Requests());
}

bool StartTransferThread() {
    bridge->BeginRun();
    const bool started = worker->Start([] {
        bridge->EndRun();
        if (Form1) Form1->Button1->setEnabled(true);
    });
    // No thread runs, so the run begun above is closed here.
    if (!started) bridge->EndRun();
    return started;
}

void ShutdownTransferWindow() {
    if (!bridge) return;
    worker->Shutdown(WindowCloseWaitMs);
    InstallWindowRequests(nullptr);
    worker.reset();
    bridge.reset();
}

std::size_t TransferWindowMostPending() {
    return bridge ? bridge->MostPending() : 0;
}
