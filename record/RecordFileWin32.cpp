// A record's system services on Windows: FILE_APPEND_DATA for the log, the computer's name, the
// system time. Paths go to the system as UTF-16 (WideText.h).
#include <windows.h>

#include <cstdio>

#include "link/SystemErrorText.h"
#include "link/WideText.h"
#include "record/RecordFile.h"

namespace {

class Win32AppendFile : public AppendFile {
public:
    explicit Win32AppendFile(HANDLE file) : file_(file) {}
    ~Win32AppendFile() override { ::CloseHandle(file_); }
    bool Append(const std::string& text, std::string* error) override {
        DWORD written = 0;
        if (::WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size()) {
            return true;
        }
        *error = written < text.size() && written > 0 ? "only part of the record was written"
                                                      : SystemErrorText(::GetLastError());
        return false;
    }

private:
    HANDLE file_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string* error) {
    // FILE_APPEND_DATA alone: every write lands whole at the end of the file, whoever else
    // appends; others may read and append at the same time.
    const HANDLE file = ::CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = SystemErrorText(::GetLastError());
        return nullptr;
    }
    return std::make_unique<Win32AppendFile>(file);
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!::GetComputerNameA(name, &size)) return {};
    return std::string(name, size);
}

std::string UtcNowText() {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char text[96];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}
