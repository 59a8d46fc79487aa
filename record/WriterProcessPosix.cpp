// A run of a process is named by the machine's boot and the process's start time since boot
// (/proc/PID/stat): an id reused after the process ended, or after a restart of the machine,
// comes with another key.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "record/WriterProcess.h"

namespace {

std::string BootId() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

// The key of process `pid`, empty when there is no such process or it has ended (a zombie).
std::string RunKey(std::int64_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return {};
    // "pid (name) state ppid ...": the name may hold spaces and parentheses; the fields after the
    // last ')' are plain. The start time is field 22, the 20th after the name.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state, field;
    fields >> state;
    if (state == "Z" || state == "X") return {};
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    if (!fields) return {};
    return BootId() + "/" + field;
}

}  // namespace

WriterIdentity ThisWriter(const std::string& host) {
    const std::int64_t pid = ::getpid();
    return {host, pid, RunKey(pid)};
}

bool WriterRuns(std::int64_t pid, const std::string& key) {
    return !key.empty() && RunKey(pid) == key;
}
