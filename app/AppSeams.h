// The places where the application meets the user and the system, given to the application and
// its window when they are made (tests give their own).
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "image/ImageFile.h"
#include "ports/SerialPorts.h"
#include "windows/TransferWorker.h"

class QWidget;

struct AppSeams {
    // Runs the file-open dialog; no value when the user cancels.
    std::function<std::optional<QString>(QWidget* parent)> chooseFile;
    // Shows a modal message box (caption AppTitle, one OK button, no icon) and returns when closed.
    std::function<void(QWidget* parent, const QString& text, const QString& detail)> showMessage;
    // The application's error display for failures that escape an event handler or start-up.
    std::function<void(const QString& text)> showError;
    // Allocates a buffer of the window; throws std::bad_alloc when it cannot.
    std::function<std::uint8_t*(std::size_t size)> allocate;
    // Reads the image file's bytes.
    ImageFileRead readFile;
    TransferWorker::ThreadStart startThread;
    // The machine's serial ports, for the items after the fixed ones.
    std::function<std::vector<SerialPortEntry>()> listPorts;
};

// The real thing: the window's file dialog and boxes, Qt's error display, new[], the file, a
// std::thread.
AppSeams SystemSeams();
