// The places where the application meets the user and the system, replaceable by tests.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "image/ImageFile.h"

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
    // Runs `body` on a new thread, which `thread` then holds; false when none could be started.
    std::function<bool(std::thread& thread, std::function<void()> body)> startThread;
};

// The seams in use; they start out as the real thing.
AppSeams& Seams();
