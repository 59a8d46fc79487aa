// Image files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "link/Frames.h"
#include "image/ImageFile.h"

namespace {

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

ImageFileResult refused(std::string reason, std::int64_t size = 0) {
    return {ImageFileStatus::Refused, size, std::move(reason)};
}

}  // namespace

std::int64_t SystemImageFileRead(std::intptr_t file, void* into, std::size_t size, int* error) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(file), into, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            *error = errno;
            return -1;
        }
    }
}

ImageFileResult ReadImageFile(const std::string& path, std::uint8_t* buffer, ImageFileRead read) {
    // O_NONBLOCK: opening a FIFO or a terminal must not wait for a writer or a carrier before
    // the check below can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refused(systemReason(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return refused(systemReason(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return refused(S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file");
    }
    if (info.st_size > ImageSize) {
        ::close(fd);
        return refused("is larger than the card's 33,554,432 bytes", info.st_size);
    }
    // A regular file never blocks; clearing the flag keeps reads plain on every file system.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    const auto size = static_cast<std::size_t>(info.st_size);
    std::size_t done = 0;
    int error = 0;
    while (done < size) {
        const std::int64_t n = read(fd, buffer + done, size - done, &error);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done == size) return {ImageFileStatus::Read, info.st_size, {}};
    return {ImageFileStatus::Failed, info.st_size,
            error != 0 ? systemReason(error)
                       : "the file ended after " + std::to_string(done) + " of " +
                             std::to_string(size) + " bytes"};
}
