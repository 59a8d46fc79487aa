// The Start action after the file dialog, the same for every window: reads the image, takes the
// port, opens it, sends the first frame and starts the worker, cleaning up when it cannot.
#pragma once

#include <functional>
#include <string>

#include "ImageFile.h"

enum class StartResult {
    Refused,  // not an image file: nothing changed and nothing was shown
    Failed,   // a box said why (the read, the port, the worker thread); no run is going
    Started,  // the worker runs
};

// Reads `file` into ImageBuffer with the ramp past its end (no byte of an earlier file reaches
// the card), sets PortName to `port` and begins the run; `startWorker` starts FlashTransfer on a
// new thread and says whether it could.
StartResult StartRun(const std::string& file, const std::string& port, ImageFileRead read,
                     const std::function<bool()>& startWorker);
