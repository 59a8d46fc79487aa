// A record's system services on POSIX (Linux): O_APPEND for the log, gethostname, the real-time
// clock.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "record/RecordFile.h"

namespace {

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

// Owns the descriptor it is given and closes it when destroyed.
class PosixAppendFile : public AppendFile {
public:
    explicit PosixAppendFile(int fd) : fd_(fd) {}
    ~PosixAppendFile() override { ::close(fd_); }
    bool Append(const std::string& text, std::string* error) override {
        ssize_t n = -1;
        // A signal that interrupts the write before any byte is out gives EINTR, so trying again
        // cannot double the record.
        do {
            n = ::write(fd_, text.data(), text.size());
        } while (n < 0 && errno == EINTR);
        // A short write is not continued, since another writer's record could land between the
        // parts: 120 of 300 bytes stay in the file and the caller gets false.
        if (n == static_cast<ssize_t>(text.size())) return true;
        *error = n < 0 ? systemReason(errno) : "only part of the record was written";
        return false;
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string* error) {
    // O_APPEND: every write lands whole at the end of the file, whoever else appends.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = systemReason(errno);
        return nullptr;
    }
    return std::make_unique<PosixAppendFile>(fd);
}

std::string HostName() {
    char name[256] = {};
    // The last byte of the zeroed array is held back, so even a cut name is terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string UtcNowText() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[96];
    // tm counts years from 1900 and months from 0: 126 and 11 give 2026-12. Nanoseconds are cut,
    // not rounded: 999999999 gives .999.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(now.tv_nsec / 1'000'000 % 1000));
    return text;
}
