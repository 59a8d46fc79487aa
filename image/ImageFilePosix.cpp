// Image files on POSIX systems.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "image/ImageFile.h"
#include "link/Frames.h"

namespace {

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

ImageFileResult refused(std::string reason, std::int64_t size = 0) {
    return {ImageFileStatus::Refused, size, std::move(reason)};
}

// Opens an image file for reading: a regular file of at most ImageSize bytes, whose facts go to
// `info`. Returns the descriptor, or -1 with `result` saying why it was refused.
int openImage(const std::string& path, struct stat* info, ImageFileResult* result) {
    // O_NONBLOCK: opening a FIFO or a terminal must not wait for a writer or a carrier before
    // the check below can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *result = refused(systemReason(errno));
        return -1;
    }
    if (::fstat(fd, info) != 0) {
        *result = refused(systemReason(errno));
    } else if (!S_ISREG(info->st_mode)) {
        *result = refused(S_ISDIR(info->st_mode) ? "is a directory" : "is not a regular file");
    } else if (info->st_size > ImageSize) {
        *result = refused("is larger than the card's 33,554,432 bytes", info->st_size);
    } else {
        // A regular file never blocks; clearing the flag keeps reads plain on every file system.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    return -1;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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
    struct stat info {};
    ImageFileResult result;
    const int fd = openImage(path, &info, &result);
    if (fd < 0) return result;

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

// The file or the share stays open: a file for its reads and the check that it is unchanged.
struct ImageFileMap::State {
    int fd = -1;
    void* bytes = nullptr;
    std::size_t size = 0;
    struct stat mapped {};

    ~State() {
        if (bytes) ::munmap(bytes, size);
        if (fd >= 0) ::close(fd);
    }
};

ImageFileMap::ImageFileMap() = default;
ImageFileMap::~ImageFileMap() = default;

std::span<const std::uint8_t> ImageFileMap::Bytes() const {
    if (!state_ || !state_->bytes) return {};
    return {static_cast<const std::uint8_t*>(state_->bytes), state_->size};
}

std::int64_t ImageFileMap::Size() const {
    return state_ ? state_->mapped.st_size : 0;
}

bool ImageFileMap::Read(std::int64_t offset, std::span<std::uint8_t> into,
                        std::string* reason) const {
    if (!state_) {
        *reason = "the image is not open";
        return false;
    }
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(state_->fd, into.data() + done, into.size() - done,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            struct stat now {};
            *reason = ::fstat(state_->fd, &now) != 0
                          ? "the file was cut short while it was read"
                          : "the file was cut short to " + std::to_string(now.st_size) +
                                " of its " + std::to_string(state_->mapped.st_size) +
                                " bytes while it was read";
            return false;
        } else if (errno != EINTR) {
            *reason = systemReason(errno);
            return false;
        }
    }
    return true;
}

bool ImageFileMap::Unchanged() const {
    if (!state_) return false;
    struct stat now {};
    if (::fstat(state_->fd, &now) != 0) return false;
    return now.st_size == state_->mapped.st_size && sameTime(now.st_mtim, state_->mapped.st_mtim) &&
           sameTime(now.st_ctim, state_->mapped.st_ctim);
}

namespace {

// Maps the open share of `state` (its facts in `state->mapped`) and keeps it in `into`.
ImageFileResult mapOpen(std::unique_ptr<ImageFileMap::State> state,
                        std::unique_ptr<ImageFileMap::State>* into) {
    state->size = static_cast<std::size_t>(state->mapped.st_size);
    if (state->size > 0) {  // an empty file has nothing to map
        void* bytes = ::mmap(nullptr, state->size, PROT_READ, MAP_SHARED, state->fd, 0);
        if (bytes == MAP_FAILED) {
            return {ImageFileStatus::Failed, state->mapped.st_size, systemReason(errno)};
        }
        state->bytes = bytes;
    }
    const std::int64_t size = state->mapped.st_size;
    *into = std::move(state);
    return {ImageFileStatus::Read, size, {}};
}

constexpr int ShareSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

class SealedShare : public ImageShare {
public:
    explicit SealedShare(int fd) : fd_(fd) {}
    ~SealedShare() override { ::close(fd_); }
    std::intptr_t Handle() const override { return fd_; }

private:
    int fd_;
};

}  // namespace

ImageFileResult OpenImageFile(const std::string& path, ImageFileMap* map) {
    map->state_.reset();
    auto state = std::make_unique<ImageFileMap::State>();
    ImageFileResult result;
    state->fd = openImage(path, &state->mapped, &result);
    if (state->fd < 0) return result;
    state->size = static_cast<std::size_t>(state->mapped.st_size);
    const std::int64_t size = state->mapped.st_size;
    map->state_ = std::move(state);
    return {ImageFileStatus::Read, size, {}};
}

std::unique_ptr<ImageShare> MakeImageShare(std::span<const std::uint8_t> bytes,
                                           std::string* error) {
    const int made = ::memfd_create("korvex-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0) {
        *error = "no shared image memory: " + systemReason(errno);
        return nullptr;
    }
    // Above the standard descriptors, so that a child's copy of it is never the original.
    const int fd = ::fcntl(made, F_DUPFD_CLOEXEC, 10);
    ::close(made);
    if (fd < 0) {
        *error = "no shared image memory: " + systemReason(errno);
        return nullptr;
    }
    auto share = std::make_unique<SealedShare>(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "no shared image memory: " + systemReason(n < 0 ? errno : ENOSPC);
            return nullptr;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, ShareSeals) != 0) {
        *error = "cannot seal the shared image memory: " + systemReason(errno);
        return nullptr;
    }
    return share;
}

ImageFileResult MapImageShare(std::intptr_t handle, ImageFileMap* map) {
    map->state_.reset();
    auto state = std::make_unique<ImageFileMap::State>();
    // A copy: the state closes its own.
    state->fd = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
    if (state->fd < 0) return refused("no shared image: " + systemReason(errno));
    const int seals = ::fcntl(state->fd, F_GET_SEALS);
    if (seals < 0 || (seals & ShareSeals) != ShareSeals) {
        return refused("the shared image is not sealed");
    }
    if (::fstat(state->fd, &state->mapped) != 0) return refused(systemReason(errno));
    if (state->mapped.st_size > ImageSize) {
        return refused("is larger than the card's 33,554,432 bytes", state->mapped.st_size);
    }
    return mapOpen(std::move(state), &map->state_);
}
