// The places where the window meets the user and the system, given to the application and its
// window when they are made (tests give their own).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/ImageFile.h"
#include "ports/SerialPorts.h"
#include "windows/TransferWorker.h"

struct AppSeams {
    // Runs the file-open dialog; no value when the user cancels.
    std::function<std::optional<std::string>(HWND owner)> chooseFile;
    // Shows a modal message box (caption AppTitle, one OK button, no icon) and returns when
    // closed; `detail` is a second paragraph under the text.
    std::function<void(HWND owner, const std::string& text, const std::string& detail)> showMessage;
    // The application's error display for failures that escape an event handler or start-up.
    std::function<void(const std::string& text)> showError;
    // Allocates a buffer of the window; throws std::bad_alloc when it cannot.
    std::function<std::uint8_t*(std::size_t size)> allocate;
    // Reads the image file's bytes.
    ImageFileRead readFile;
    TransferWorker::ThreadStart startThread;
    // The machine's serial ports, for the items after the fixed ones.
    std::function<std::vector<SerialPortEntry>()> listPorts;
    // The window's settings: this key under HKEY_CURRENT_USER.
    std::string settingsKey;
};

// The real thing: the window's file dialog and boxes, the error display, new[], the file, a
// std::thread, the window's own settings key.
AppSeams SystemSeams();

// The text of a message box: `text`, and `detail` as a second paragraph when there is one.
std::string MessageText(const std::string& text, const std::string& detail);
