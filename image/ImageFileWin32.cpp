// Image files on Windows: opened for reading so that other programs may read the file too (a
// preview pane, an editor that holds it open) but none may write it while it is read or mapped.
// The name goes to the system as UTF-16.
#include <windows.h>

#include <string>

#include "image/ImageFile.h"
#include "link/Frames.h"
#include "link/SystemErrorText.h"
#include "link/WideText.h"

namespace {

ImageFileResult refused(std::string reason, std::int64_t size = 0) {
    return {ImageFileStatus::Refused, size, std::move(reason)};
}

// Opens an image file for reading: a file on disk of at most ImageSize bytes, whose size goes to
// `size`. Returns the handle, or INVALID_HANDLE_VALUE with `result` saying why it was refused.
HANDLE openImage(const std::string& path, std::int64_t* size, ImageFileResult* result) {
    const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *result = refused(SystemErrorText(GetLastError()));
        return file;
    }
    LARGE_INTEGER bytes{};
    // A named pipe or a device opens too; only a file on disk is an image.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        *result = refused("is not a regular file");
    } else if (!GetFileSizeEx(file, &bytes)) {
        *result = refused(SystemErrorText(GetLastError()));
    } else if (bytes.QuadPart > ImageSize) {
        *result = refused("is larger than the card's 33,554,432 bytes", bytes.QuadPart);
    } else {
        *size = bytes.QuadPart;
        return file;
    }
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

std::int64_t SystemImageFileRead(std::intptr_t file, void* into, std::size_t size, int* error) {
    DWORD got = 0;
    const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(reinterpret_cast<HANDLE>(file), into, ask, &got, nullptr)) {
        *error = static_cast<int>(GetLastError());
        return -1;
    }
    return got;
}

ImageFileResult ReadImageFile(const std::string& path, std::uint8_t* buffer, ImageFileRead read) {
    std::int64_t size = 0;
    ImageFileResult result;
    const HANDLE file = openImage(path, &size, &result);
    if (file == INVALID_HANDLE_VALUE) return result;
    const auto total = static_cast<std::size_t>(size);
    std::size_t done = 0;
    int error = 0;
    while (done < total) {
        const std::int64_t n =
            read(reinterpret_cast<std::intptr_t>(file), buffer + done, total - done, &error);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    CloseHandle(file);
    if (done == total) return {ImageFileStatus::Read, size, {}};
    return {ImageFileStatus::Failed, size,
            error != 0 ? SystemErrorText(static_cast<DWORD>(error))
                       : "the file ended after " + std::to_string(done) + " of " +
                             std::to_string(total) + " bytes"};
}

// The file stays open for its reads: its share mode keeps every writer out. Windows makes no
// share, so nothing is mapped.
struct ImageFileMap::State {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::size_t size = 0;

    ~State() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

ImageFileMap::ImageFileMap() = default;
ImageFileMap::~ImageFileMap() = default;

std::span<const std::uint8_t> ImageFileMap::Bytes() const {
    return {};
}

std::int64_t ImageFileMap::Size() const {
    return state_ ? static_cast<std::int64_t>(state_->size) : 0;
}

bool ImageFileMap::Read(std::int64_t offset, std::span<std::uint8_t> into,
                        std::string* reason) const {
    if (!state_ || state_->file == INVALID_HANDLE_VALUE) {
        *reason = "the image is not open";
        return false;
    }
    std::size_t done = 0;
    while (done < into.size()) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        OVERLAPPED where{};  // a read at this offset on the synchronous handle
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        const std::size_t left = into.size() - done;
        const DWORD ask = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        if (!ReadFile(state_->file, into.data() + done, ask, &got, &where)) {
            const DWORD error = GetLastError();
            if (error != ERROR_HANDLE_EOF) {
                *reason = SystemErrorText(error);
                return false;
            }
        }
        if (got == 0) {
            *reason = "the file was cut short while it was read";
            return false;
        }
        done += got;
    }
    return true;
}

bool ImageFileMap::Unchanged() const {
    return state_ != nullptr;
}

ImageFileResult OpenImageFile(const std::string& path, ImageFileMap* map) {
    map->state_.reset();
    auto state = std::make_unique<ImageFileMap::State>();
    std::int64_t size = 0;
    ImageFileResult result;
    state->file = openImage(path, &size, &result);
    if (state->file == INVALID_HANDLE_VALUE) return result;
    state->size = static_cast<std::size_t>(size);
    map->state_ = std::move(state);
    return {ImageFileStatus::Read, size, {}};
}

std::unique_ptr<ImageShare> MakeImageShare(std::span<const std::uint8_t>, std::string* error) {
    error->clear();
    return nullptr;
}

ImageFileResult MapImageShare(std::intptr_t, ImageFileMap* map) {
    map->state_.reset();
    return refused("no shared image on this system");
}
