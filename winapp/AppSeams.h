// The places where the window meets the user and the system, replaceable by tests.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "image/ImageFile.h"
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
    // The window's settings: this key under HKEY_CURRENT_USER.
    std::string settingsKey;
};

// The seams in use; they start out as the real thing.
AppSeams& Seams();

// The text of a message box: `text`, and `detail` as a second paragraph when there is one.
std::string MessageText(const std::string& text, const std::string& detail);
