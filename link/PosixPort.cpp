#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "link/Port.h"
#include "link/SteadyClock.h"

std::string PortDevicePath(const std::string& name) {
    if (const int n = ListedComNumber(name)) return "/dev/ttyS" + std::to_string(n - 1);
    if (!name.empty() && name[0] == '/') return name;
    return {};
}

bool Port::OpenExclusive(const char* path) {
    Close();
    // O_NONBLOCK: no wait for carrier on a modem line, and no write that waits without bound.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    ::tcflush(fd, TCIFLUSH);
    native_ = fd;
    minimumSet_ = -1;
    return true;
}

bool Port::GetLine(termios* settings) const {
    return ::tcgetattr(native_, settings) == 0;
}

namespace {

speed_t speedCode(std::int32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

}  // namespace

// Raw binary line: every byte value passes unchanged in both directions, and no byte is taken
// for flow control (0x11 and 0x13 occur inside frames). No hardware flow control either: a port
// keeps its settings between opens, and one left with CRTSCTS by another program would stall
// every write to a card that does not drive CTS.
bool PortMakeLine(termios* settings, std::int32_t baud) {
    const speed_t speed = speedCode(baud);
    if (speed == B0) {
        errno = EINVAL;
        return false;
    }
    termios t = *settings;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // Reads take what is waiting and never block.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
    *settings = t;
    return true;
}

bool Port::SetLine(const termios& settings) {
    minimumSet_ = -1;
    if (::tcsetattr(native_, TCSANOW, &settings) != 0) return false;
    // DTR and RTS raised, whatever another program left; a pty has no modem lines (ignored).
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(native_, TIOCMBIS, &lines);
    return true;
}

bool Port::SetUpLine(std::int32_t baud) {
    termios line{};
    return GetLine(&line) && PortMakeLine(&line, baud) && SetLine(line);
}

bool Port::BytesWaiting(std::uint32_t* count) const {
    int waiting = 0;
    if (::ioctl(native_, TIOCINQ, &waiting) != 0 || waiting < 0) return false;
    *count = static_cast<std::uint32_t>(waiting);
    return true;
}

namespace {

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

std::size_t Port::Write(const std::uint8_t* data, std::size_t size, std::int64_t timeoutNs) {
    const int fd = native_;
    const std::int64_t until = SteadyNowNs() + timeoutNs;
    const std::size_t written = untilDone(size, [&](std::size_t done) -> ssize_t {
        for (;;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n >= 0 || errno != EAGAIN) return n;
            const std::int64_t left = until - SteadyNowNs();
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

std::size_t Port::Read(std::uint8_t* data, std::size_t size) {
    return untilDone(size,
                     [&](std::size_t done) { return ::read(native_, data + done, size - done); });
}

void Port::Drain(std::int64_t timeoutNs) {
    const std::int64_t until = SteadyNowNs() + timeoutNs;
    for (;;) {
        int queued = 0;
        if (::ioctl(native_, TIOCOUTQ, &queued) != 0 || queued <= 0 || SteadyNowNs() >= until) {
            return;
        }
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

void Port::Purge() {
    ::tcflush(native_, TCIOFLUSH);
}

void Port::Close() {
    if (!IsOpen()) return;
    // Without this a later open by an ordinary user fails while the card side keeps the line open.
    ::ioctl(native_, TIOCNXCL);
    ::close(native_);  // also releases the lock
    native_ = InvalidPort;
    minimumSet_ = -1;
}

// In non-canonical mode with VTIME 0 the terminal layer reports a port readable only once VMIN
// bytes wait, so a whole reply arriving byte by byte at the line rate wakes the caller once,
// not once per byte. Reads stay non-blocking (O_NONBLOCK), whatever VMIN says. The VMIN last set
// is kept, so that a run of waits for replies of one size costs a single tcsetattr per open.
PortWait Port::WaitInput(std::int64_t timeoutNs, std::uint32_t wanted) {
    if (timeoutNs < 0) timeoutNs = 0;
    const cc_t minimum = static_cast<cc_t>(std::clamp<std::uint32_t>(wanted, 1, 255));
    if (minimumSet_ != minimum) {
        termios t{};
        if (::tcgetattr(native_, &t) == 0 && t.c_cc[VTIME] == 0) {
            t.c_cc[VMIN] = minimum;
            if (::tcsetattr(native_, TCSANOW, &t) == 0) minimumSet_ = minimum;
        }
    }
    pollfd entry{native_, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(timeoutNs / 1000000000),
                           static_cast<long>(timeoutNs % 1000000000)};
    const int n = ::ppoll(&entry, 1, &timeout, nullptr);
    if (n < 0) return errno == EINTR ? PortWait::Timeout : PortWait::Hangup;
    if (n == 0) return PortWait::Timeout;
    if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) return PortWait::Hangup;
    return PortWait::Input;
}

PortError PortLastError() {
    return errno;
}

std::string PortErrorReason(PortError error, const std::string& device) {
    switch (error) {
        case EACCES:
        case EPERM:
            return PermissionDeniedReason(device, DeviceAccessOf(device));
        case EWOULDBLOCK:
        case EBUSY:
            return device + " is in use by another program.";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "There is no serial device " + device + ".";
        default:
            return device + ": " + std::generic_category().message(error) + ".";
    }
}

namespace {

std::string userName(uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    return user ? user->pw_name : std::to_string(uid);
}

// "rw-rw----", as ls shows the bits.
std::string modeText(unsigned mode) {
    std::string text;
    for (int shift = 6; shift >= 0; shift -= 3) {
        text += (mode >> shift) & 4 ? 'r' : '-';
        text += (mode >> shift) & 2 ? 'w' : '-';
        text += (mode >> shift) & 1 ? 'x' : '-';
    }
    return text;
}

}  // namespace

DeviceAccess DeviceAccessOf(const std::string& device) {
    DeviceAccess access;
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) return access;
    access.known = true;
    access.owner = userName(info.st_uid);
    access.mode = info.st_mode & 0777;
    access.rootGroup = info.st_gid == 0;
    const group* g = ::getgrgid(info.st_gid);
    access.group = g ? g->gr_name : std::to_string(info.st_gid);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(0, count)));
    access.inGroupNow = ::getegid() == info.st_gid ||
                        std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
    const passwd* user = ::getpwuid(::getuid());
    if (user && (user->pw_gid == info.st_gid)) access.inGroupListed = true;
    for (char** member = g && user ? g->gr_mem : nullptr; member && *member; ++member) {
        if (std::strcmp(*member, user->pw_name) == 0) access.inGroupListed = true;
    }
    return access;
}

std::string PermissionDeniedReason(const std::string& device, const DeviceAccess& access) {
    const std::string denied = "Permission denied on " + device;
    if (!access.known) return denied + ".";
    const bool groupMayUse = (access.mode & 060) == 060;
    if (access.rootGroup || !groupMayUse) {
        return denied + ": it belongs to " + access.owner + " (group " + access.group + ", mode " +
               modeText(access.mode) +
               "), and no group that a user could join may use it; ask the machine's "
               "administrator for access.";
    }
    if (access.inGroupNow) {
        return denied + " (owner " + access.owner + ", group " + access.group + ", mode " +
               modeText(access.mode) + "), although this login is in group '" + access.group +
               "': something else refuses it (an access control list, a security module).";
    }
    if (access.inGroupListed) {
        return denied + ". Your user is in the '" + access.group +
               "' group, but this login is not yet: log out and in again.";
    }
    return denied + ". Add your user to the '" + access.group + "' group (sudo usermod -aG " +
           access.group + " $USER) and log in again.";
}
