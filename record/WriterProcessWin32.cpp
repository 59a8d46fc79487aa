// A run of a process is named by its creation time: an id that Windows gives again to a later
// process comes with another key.
#include <windows.h>

#include <string>

#include "record/WriterProcess.h"

namespace {

// The key of process `pid`, empty when there is no such process or it has ended.
std::string RunKey(DWORD pid) {
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!process) return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    std::string key;
    // An ended process is still there while someone holds a handle to it.
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
        ::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        key = std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                             created.dwLowDateTime);
    }
    ::CloseHandle(process);
    return key;
}

}  // namespace

WriterIdentity ThisWriter(const std::string& host) {
    const DWORD pid = ::GetCurrentProcessId();
    return {host, static_cast<std::int64_t>(pid), RunKey(pid)};
}

bool WriterRuns(std::int64_t pid, const std::string& key) {
    return !key.empty() && pid > 0 && pid <= 0xFFFFFFFF && RunKey(static_cast<DWORD>(pid)) == key;
}
