/*
 * Forwards each request to the installed object through one atomic pointer, loaded once per
 * request so that a swap cannot make it null between test and call.
 */
#include "WindowRequests.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<WindowRequests*> installed{nullptr};
}

// Ownership stays with the caller, and the exchange does not wait for a request still running on
// the replaced object.
WindowRequests* InstallWindowRequests(WindowRequests* requests) {
    return installed.exchange(requests);
}

void RequestCaption(const std::string& text) {
    if (WindowRequests* w = installed.load()) w->Caption(text);
}

void RequestProgressRange(std::int32_t minimum, std::int32_t maximum) {
    if (WindowRequests* w = installed.load()) w->ProgressRange(minimum, maximum);
}

void RequestProgressPosition(std::int32_t position) {
    if (WindowRequests* w = installed.load()) w->ProgressPosition(position);
}

void RequestMessageBox(const std::string& text, const std::string& detail) {
    if (WindowRequests* w = installed.load()) {
        w->MessageBox(text, detail);
        return;
    }
    std::fprintf(stderr, "%s: %s%s%s\n", AppTitle, text.c_str(), detail.empty() ? "" : " ",
                 detail.c_str());
}
