#include "TransferThread.h"

#include <QPushButton>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "AppSeams.h"
#include "Main.h"
#include "WindowBridge.h"

namespace {

// Kept for the life of the process: a worker cut off at exit may still make a request, which
// then finds the bridge shut down rather than gone.
WindowBridge* bridge = nullptr;

std::mutex workerMutex;
std::condition_variable workerEnded;
bool workerActive = false;

constexpr auto ShutdownWait = std::chrono::seconds(3);

}  // namespace

void InstallTransferWindow(TForm1* window) {
    bridge = new WindowBridge(window);
    InstallWindowRequests(bridge);
}

bool StartTransferThread() {
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        workerActive = true;
    }
    WindowBridge* const reportTo = bridge;
    reportTo->BeginRun();
    const bool started = Seams().startThread([reportTo] {
        FlashTransfer();
        reportTo->Post([reportTo] {
            reportTo->EndRun();
            if (Form1) Form1->Button1->setEnabled(true);
        });
        std::lock_guard<std::mutex> lock(workerMutex);
        workerActive = false;
        workerEnded.notify_all();
    });
    if (!started) {
        reportTo->EndRun();
        std::lock_guard<std::mutex> lock(workerMutex);
        workerActive = false;
    }
    return started;
}

void ShutdownTransferWindow() {
    if (bridge) bridge->Shutdown();
    RequestTransferStop();
    std::unique_lock<std::mutex> lock(workerMutex);
    workerEnded.wait_for(lock, ShutdownWait, [] { return !workerActive; });
}

std::size_t TransferWindowMostPending() {
    return bridge ? bridge->MostPending() : 0;
}
