#include "TransferThread.h"

#include <QPushButton>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "AppSeams.h"
#include "Main.h"
#include "WindowBridge.h"

namespace {

std::unique_ptr<WindowBridge> bridge;
std::thread worker;

std::mutex endMutex;
std::condition_variable ended;
bool workerDone = true;  // the worker's body has returned (the thread may still be leaving)

void joinWorker() {
    if (worker.joinable()) worker.join();
}

void markDone() {
    std::lock_guard<std::mutex> lock(endMutex);
    workerDone = true;
    ended.notify_all();
}

}  // namespace

void InstallTransferWindow(TForm1* window) {
    bridge = std::make_unique<WindowBridge>(window);
    InstallWindowRequests(&bridge->Requests());
}

bool StartTransferThread() {
    joinWorker();  // an earlier run's thread, already ended: Start is enabled only after its end
    {
        std::lock_guard<std::mutex> lock(endMutex);
        workerDone = false;
    }
    WindowBridge* const reportTo = bridge.get();
    reportTo->BeginRun();
    const bool started = Seams().startThread(worker, [reportTo] {
        FlashTransfer();
        markDone();
        // After every request of the run; the join waits the moment the thread takes to end.
        reportTo->Post([reportTo] {
            joinWorker();
            reportTo->EndRun();
            if (Form1) Form1->Button1->setEnabled(true);
        });
    });
    if (!started) {
        reportTo->EndRun();
        markDone();
    }
    return started;
}

void ShutdownTransferWindow() {
    if (!bridge) return;
    bridge->Shutdown();
    RequestTransferStop();
    {
        std::unique_lock<std::mutex> lock(endMutex);
        if (!ended.wait_for(lock, WorkerStopWait, [] { return workerDone; })) {
            // The worker is held in a system call on the port. Destructors must not run under
            // it, and the user asked to quit: end here, as the closed window would.
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    joinWorker();
    InstallWindowRequests(nullptr);
    bridge.reset();
}

std::size_t TransferWindowMostPending() {
    return bridge ? bridge->MostPending() : 0;
}
