// What the link and the transfer ask of the main window. The application installs the window's
// implementation at start-up; tests install a recorder. With none installed, requests are
// dropped and message boxes go to standard error, so the link also works without a window.
#pragma once

#include <cstdint>
#include <string>

// Caption of the window at rest, prefix of the status captions, caption of every message box.
inline constexpr const char* AppTitle = "Korvex Card Writer";

class WindowRequests {
public:
    virtual ~WindowRequests() = default;
    virtual void Caption(const std::string& text) = 0;
    virtual void ProgressRange(std::int32_t minimum, std::int32_t maximum) = 0;
    virtual void ProgressPosition(std::int32_t position) = 0;
    // Modal box with caption AppTitle and one OK button; returns once the user has closed it.
    // `detail` is an optional secondary text (the system's reason for a failure).
    virtual void MessageBox(const std::string& text, const std::string& detail) = 0;
};

// Installs `requests` (nullptr: none) and returns the one it replaces.
WindowRequests* InstallWindowRequests(WindowRequests* requests);

void RequestCaption(const std::string& text);
void RequestProgressRange(std::int32_t minimum, std::int32_t maximum);
void RequestProgressPosition(std::int32_t position);
void RequestMessageBox(const std::string& text, const std::string& detail = {});
