#include "link/SystemErrorText.h"

#include <windows.h>

std::string SystemErrorText(unsigned long error) {
    char text[512] = {};
    // Without IGNORE_INSERTS, a text holding %1 would call for arguments, and none are passed.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "system error " + std::to_string(error) : message;
}
