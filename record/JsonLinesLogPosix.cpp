// The log on POSIX: flock, one write, ftruncate back, fdatasync. A record that was said to be
// written is on the disk, and the file holds nothing but whole lines.
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "record/JsonLinesLog.h"

namespace {

std::string ErrnoText(int error) {
    return std::strerror(error);
}

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `path` for appending and reading, made when missing. A file made here has its folder
// synced too, or a power cut could take the new name and all its records with it.
bool OpenByPath(const std::string& path, Descriptor& file, std::string* error) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file.fd >= 0) {
            std::vector<char> copy(path.begin(), path.end());
            copy.push_back('\0');
            const int folder = ::open(::dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0) {
                ::fsync(folder);
                ::close(folder);
            }
            return true;
        }
        if (errno != EEXIST) break;
        file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (file.fd >= 0) return true;
        if (errno != ENOENT) break;  // deleted in between: make it again
    }
    *error = ErrnoText(errno);
    return false;
}

// True while `file` is the file that `path` names (not one rotated away since it was opened).
bool StillNamed(const std::string& path, int file) {
    struct stat named {
    }, held{};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(file, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// A writer killed in the middle of its write leaves part of a line at the end: cut back to the
// last whole line, so that the next record starts a line of its own. Returns the file's size
// after, or -1.
off_t EndOfWholeLines(int file, std::string* error) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        *error = ErrnoText(errno);
        return -1;
    }
    off_t end = status.st_size;
    char last = '\n';
    if (end == 0 || (::pread(file, &last, 1, end - 1) == 1 && last == '\n')) return end;
    char block[4096];
    bool found = false;
    while (end > 0 && !found) {
        const off_t from = end > off_t(sizeof block) ? end - off_t(sizeof block) : 0;
        const ssize_t got = ::pread(file, block, static_cast<std::size_t>(end - from), from);
        if (got <= 0) break;
        end = from;
        for (ssize_t i = got; i > 0 && !found; --i) {
            if (block[i - 1] == '\n') {
                end = from + i;
                found = true;
            }
        }
    }
    if (::ftruncate(file, end) != 0) {
        *error = ErrnoText(errno);
        return -1;
    }
    return end;
}

}  // namespace

std::unique_ptr<JsonLinesLog> JsonLinesLog::Open(const std::string& path, std::string* error) {
    Descriptor file;
    if (!OpenByPath(path, file, error)) return nullptr;
    return std::unique_ptr<JsonLinesLog>(new JsonLinesLog(path));
}

bool JsonLinesLog::Append(const std::string& line, std::string* error) const {
    Descriptor file;
    for (int attempt = 0;; ++attempt) {
        if (!OpenByPath(path_, file, error)) return false;
        while (::flock(file.fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                *error = "the file cannot be locked: " + ErrnoText(errno);
                return false;
            }
        }
        // Rotated while this writer waited for the lock: the record goes to the new file.
        if (StillNamed(path_, file.fd) || attempt == 10) break;
        ::close(file.fd);
        file.fd = -1;
    }
    const off_t before = EndOfWholeLines(file.fd, error);
    if (before < 0) return false;
    ssize_t written;
    do {
        written = ::write(file.fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) {
        if (::fdatasync(file.fd) == 0) return true;
        *error = "the record could not be synced to the disk: " + ErrnoText(errno);
    } else if (written < 0) {
        *error = ErrnoText(errno);
    } else {
        // The rest of the line tells why it did not fit.
        const ssize_t rest = ::write(file.fd, line.data() + written, line.size() - written);
        *error = "only part of the record could be written" +
                 (rest < 0 ? " (" + ErrnoText(errno) + ")" : std::string());
    }
    // Whatever reached the file goes: the file ends with the last whole line before this one.
    if (::ftruncate(file.fd, before) != 0)
        *error += "; cutting it back failed: " + ErrnoText(errno);
    return false;
}
