// A main window's runs, the same for every window: the image memory, the run, its worker thread
// and the queue that carries its requests to the window's thread. One per window, one run at a
// time; the window supplies how to wake its thread, how to show things and its display timer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "image/ImageFile.h"
#include "transfer/FlashTransfer.h"
#include "windows/RequestQueue.h"
#include "windows/TransferWorker.h"
#include "windows/WindowRequests.h"

enum class StartResult {
    Refused,  // not an image file: nothing changed, no box; the status line says why
    Failed,   // a box said why (the read, the port, the worker thread); no run is going
    Started,  // the worker runs
};

class WindowRun {
public:
    // Memory of `size` bytes; throws std::bad_alloc when there is none.
    using Allocate = std::function<std::uint8_t*(std::size_t size)>;
    // Starts (true) or stops the window's timer that calls Requests().Flush() every
    // DisplayIntervalMs while a run lasts.
    using Ticker = std::function<void(bool on)>;

    // Allocates the image's memory (ImageSize bytes, for the largest file; none of it is touched
    // until a file is read); throws std::bad_alloc.
    WindowRun(WindowSide side, Ticker ticker, const Allocate& allocate,
              TransferWorker::ThreadStart startThread = TransferWorker::StartStdThread);
    ~WindowRun();  // Shutdown first
    WindowRun(const WindowRun&) = delete;
    WindowRun& operator=(const WindowRun&) = delete;

    // Start after the file dialog: reads `file` into the image with the ramp past its end (no
    // byte of an earlier file reaches the card; with `onlyTheFile` nothing past it: the rest of
    // the card is left erased and only the file's chunks are written), opens `port`, sends the
    // first frame and starts the worker. Once the run has ended and its thread is joined, `ended`
    // runs on the window thread. On the window thread.
    StartResult Start(const std::string& file, const std::string& port, ImageFileRead read,
                      std::function<void()> ended, bool onlyTheFile = false);

    // What "only the file" does for the file read last, before the next Start: "card.bin
    // (20.0 KiB): 0:02 on the line with only the file, 52:12 for the whole card". Empty before
    // the first file.
    std::string ChoiceText() const;

    // What a window's record of a run (--log) is made from.
    struct Record {
        std::string port, file, sha256;
        std::int64_t fileBytes = 0;
        bool onlyTheFile = false;
        RunOutcome outcome;
        std::int64_t bytesWritten = 0;
        double seconds = 0;
    };
    // Called on the worker's thread as each run ends (not when the window closes mid-run).
    void KeepRecords(std::function<void(const Record&)> keep) { keep_ = std::move(keep); }

    // The window is closing: no request reaches it any more, a waiting box returns, and a running
    // worker is asked to stop and is joined (or the process ends, see TransferWorker::Shutdown).
    void Shutdown();

    bool Running() const { return worker_.Running(); }
    RequestQueue& Requests() { return requests_; }
    // The card's image as the window holds it: the file read last (none before the first) and
    // the ramp past it, computed as each chunk is sent, never filled.
    FlashImage Image() const {
        return {{image_.get(), static_cast<std::size_t>(std::max<std::int64_t>(lastBytes_, 0))},
                true};
    }
    // The run going or last run; nullptr before the first Start.
    const FlashTransfer* Transfer() const { return transfer_.get(); }

private:
    using Release = void (*)(std::uint8_t*);
    RequestQueue requests_;
    WindowObserver observer_;
    Ticker ticker_;
    std::unique_ptr<std::uint8_t[], Release> image_;
    std::unique_ptr<FlashTransfer> transfer_;
    std::function<void(const Record&)> keep_;
    std::string lastName_;  // the file read last, as shown, and its size
    std::int64_t lastBytes_ = -1;
    TransferWorker worker_;
};
