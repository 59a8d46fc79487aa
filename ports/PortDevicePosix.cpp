// A port's device on POSIX (Linux): stat, and /proc/tty/drivers for what a character device is.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "ports/PortDevice.h"

namespace {

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

}  // namespace

bool DevicePresent(const std::string& device) {
    struct stat info {};
    return ::stat(device.c_str(), &info) == 0;  // follows a link to its device
}

namespace {

// The kernel's terminal driver that serves the character device MAJOR:MINOR, by the type it gives
// in /proc/tty/drivers ("serial", "pty:slave", "console", "system:/dev/tty", ...); empty when
// none does. Lines end in "MAJOR MINOR[-LAST] TYPE"; the driver's name before them may hold
// blanks. False when the list cannot be read.
bool terminalDriverType(unsigned major, unsigned minor, std::string* type) {
    std::ifstream list("/proc/tty/drivers");
    if (!list) return false;
    type->clear();
    for (std::string line; std::getline(list, line);) {
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        if (words.size() < 4) continue;
        const std::string& range = words[words.size() - 2];
        unsigned first = 0, last = 0;
        const int got = std::sscanf(range.c_str(), "%u-%u", &first, &last);
        if (got < 1) continue;
        if (got == 1) last = first;
        if (std::to_string(major) == words[words.size() - 3] && minor >= first && minor <= last) {
            *type = words.back();
            return true;
        }
    }
    return true;
}

}  // namespace

PortDeviceCheck CheckPortDevice(const std::string& device) {
    using Kind = PortDeviceCheck::Kind;
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) {  // follows links
        if (errno == ENOENT || errno == ENOTDIR) return {Kind::Missing, {}};
        return {Kind::Unknown, systemReason(errno)};
    }
    if (S_ISREG(info.st_mode)) return {Kind::Other, "a regular file"};
    if (S_ISDIR(info.st_mode)) return {Kind::Other, "a directory"};
    if (S_ISFIFO(info.st_mode)) return {Kind::Other, "a FIFO"};
    if (S_ISSOCK(info.st_mode)) return {Kind::Other, "a socket"};
    if (S_ISBLK(info.st_mode)) return {Kind::Other, "a block device (a disk)"};
    if (!S_ISCHR(info.st_mode)) return {Kind::Other, "no device"};
    std::string type;
    if (!terminalDriverType(major(info.st_rdev), minor(info.st_rdev), &type)) {
        return {Kind::Unknown, "/proc/tty/drivers cannot be read"};
    }
    if (type.empty()) return {Kind::Other, "a character device that is no terminal"};
    // The terminals that are no line to a card; every other driver type (serial, pty:slave, one
    // that a newer kernel brings) is taken for one.
    const struct {
        const char* type;
        const char* what;
    } others[] = {
        {"console", "a virtual console"},
        {"system:vtmaster", "a virtual console"},
        {"system:console", "the system console"},
        {"system:/dev/tty", "the terminal of the process that opens it"},
        {"system", "the pseudo-terminal multiplexer"},
        {"pty:master", "the master side of a pseudo-terminal"},
    };
    for (const auto& other : others) {
        if (type == other.type) return {Kind::Other, other.what};
    }
    return {Kind::Serial, {}};
}
