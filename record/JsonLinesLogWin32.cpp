// The log on Windows: LockFileEx over the whole file, one WriteFile at its end, SetEndOfFile to
// cut a short write back, FlushFileBuffers. The file is open only while a record is written, and
// shared for deleting, so that it can be renamed or deleted between records.
#include <windows.h>

#include "link/SystemErrorText.h"
#include "link/WideText.h"
#include "record/JsonLinesLog.h"

namespace {

struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

bool OpenByPath(const std::string& path, Handle& file, std::string* error) {
    file.handle = ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle != INVALID_HANDLE_VALUE) return true;
    *error = SystemErrorText(::GetLastError());
    return false;
}

bool ReadAt(HANDLE file, LONGLONG offset, char* into, DWORD size, DWORD* got) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ::ReadFile(file, into, size, got, &at) != 0;
}

bool CutTo(HANDLE file, LONGLONG end) {
    LARGE_INTEGER at;
    at.QuadPart = end;
    return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

// A writer killed in the middle of its write leaves part of a line at the end: cut back to the
// last whole line. Returns the size after, or -1.
LONGLONG EndOfWholeLines(HANDLE file, std::string* error) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file, &size)) {
        *error = SystemErrorText(::GetLastError());
        return -1;
    }
    LONGLONG end = size.QuadPart;
    char last = '\n';
    DWORD got = 0;
    if (end == 0 || (ReadAt(file, end - 1, &last, 1, &got) && got == 1 && last == '\n')) return end;
    char block[4096];
    bool found = false;
    while (end > 0 && !found) {
        const LONGLONG from = end > LONGLONG(sizeof block) ? end - LONGLONG(sizeof block) : 0;
        if (!ReadAt(file, from, block, static_cast<DWORD>(end - from), &got) || got == 0) break;
        end = from;
        for (DWORD i = got; i > 0 && !found; --i) {
            if (block[i - 1] == '\n') {
                end = from + i;
                found = true;
            }
        }
    }
    if (!CutTo(file, end)) {
        *error = SystemErrorText(::GetLastError());
        return -1;
    }
    return end;
}

}  // namespace

std::unique_ptr<JsonLinesLog> JsonLinesLog::Open(const std::string& path, std::string* error) {
    Handle file;
    if (!OpenByPath(path, file, error)) return nullptr;
    return std::unique_ptr<JsonLinesLog>(new JsonLinesLog(path));
}

bool JsonLinesLog::Append(const std::string& line, std::string* error) const {
    Handle file;
    if (!OpenByPath(path_, file, error)) return false;
    // The whole range, so that every writer of the file waits for every other.
    OVERLAPPED whole{};
    if (!::LockFileEx(file.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        *error = "the file cannot be locked: " + SystemErrorText(::GetLastError());
        return false;
    }
    const auto unlock = [&] {
        OVERLAPPED range{};
        ::UnlockFileEx(file.handle, 0, MAXDWORD, MAXDWORD, &range);
    };
    const LONGLONG before = EndOfWholeLines(file.handle, error);
    if (before < 0) {
        unlock();
        return false;
    }
    LARGE_INTEGER at;
    at.QuadPart = before;
    DWORD written = 0;
    const bool wrote =
        ::SetFilePointerEx(file.handle, at, nullptr, FILE_BEGIN) &&
        ::WriteFile(file.handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    const DWORD why = ::GetLastError();
    if (wrote && written == line.size()) {
        if (::FlushFileBuffers(file.handle)) {
            unlock();
            return true;
        }
        *error =
            "the record could not be flushed to the disk: " + SystemErrorText(::GetLastError());
    } else if (written > 0) {
        *error = "only part of the record could be written (" + SystemErrorText(why) + ")";
    } else {
        *error = SystemErrorText(why);
    }
    if (!CutTo(file.handle, before)) {
        *error += "; cutting it back failed: " + SystemErrorText(::GetLastError());
    }
    unlock();
    return false;
}
