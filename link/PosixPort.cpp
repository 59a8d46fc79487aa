#include "PosixPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

int PortOpenExclusive(const char* path) {
    // O_NONBLOCK: no wait for carrier on a modem line, and no write that waits without bound.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return InvalidPort;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return InvalidPort;
    }
    ::tcflush(fd, TCIFLUSH);
    return fd;
}

bool PortGetLine(int fd, termios* settings) {
    return ::tcgetattr(fd, settings) == 0;
}

bool PortSetLine(int fd, const termios& settings) {
    return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

bool PortBytesWaiting(int fd, std::uint32_t* count) {
    int waiting = 0;
    if (::ioctl(fd, TIOCINQ, &waiting) != 0 || waiting < 0) return false;
    *count = static_cast<std::uint32_t>(waiting);
    return true;
}

namespace {

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Repeats `step` (a read or a write) until `size` bytes are done, resuming after interruptions;
// stops early at a failure or at the end of the data. Returns the count done.
template <typename Step>
std::size_t untilDone(std::size_t size, Step step) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    return done;
}

}  // namespace

std::size_t PortWrite(int fd, const std::uint8_t* data, std::size_t size, std::int64_t timeoutNs) {
    const std::int64_t until = monotonicNs() + timeoutNs;
    const std::size_t written = untilDone(size, [&](std::size_t done) -> ssize_t {
        for (;;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n >= 0 || errno != EAGAIN) return n;
            const std::int64_t left = until - monotonicNs();
            if (left <= 0) return -1;
            pollfd entry{fd, POLLOUT, 0};
            const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                                static_cast<long>(left % 1'000'000'000)};
            if (::ppoll(&entry, 1, &wait, nullptr) < 0 && errno != EINTR) return -1;
        }
    });
    if (written < size) ::tcflush(fd, TCOFLUSH);
    return written;
}

std::size_t PortRead(int fd, std::uint8_t* data, std::size_t size) {
    return untilDone(size, [&](std::size_t done) { return ::read(fd, data + done, size - done); });
}

void PortPurge(int fd) {
    ::tcflush(fd, TCIOFLUSH);
}

void PortClose(int fd) {
    // Without this a later open by an ordinary user fails while the card side keeps the line open.
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);  // also releases the lock
}

PortWait PortWaitInput(int fd, std::int64_t timeoutNs) {
    if (timeoutNs < 0) timeoutNs = 0;
    pollfd entry{fd, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(timeoutNs / 1000000000),
                           static_cast<long>(timeoutNs % 1000000000)};
    const int n = ::ppoll(&entry, 1, &timeout, nullptr);
    if (n < 0) return errno == EINTR ? PortWait::Timeout : PortWait::Hangup;
    if (n == 0) return PortWait::Timeout;
    if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) return PortWait::Hangup;
    return PortWait::Input;
}
