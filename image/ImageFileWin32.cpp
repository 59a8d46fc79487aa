// Image files on Windows: opened for reading so that other programs may read the file too (a
// preview pane, an editor that holds it open) but none may write it while it is read. The name
// goes to the system as UTF-16.
#include <windows.h>

#include <string>

#include "link/Frames.h"
#include "image/ImageFile.h"
#include "link/SystemErrorText.h"
#include "link/WideText.h"

namespace {

ImageFileResult refused(std::string reason, std::int64_t size = 0) {
    return {ImageFileStatus::Refused, size, std::move(reason)};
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
    const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return refused(SystemErrorText(GetLastError()));
    // A named pipe or a device opens too; only a file on disk is an image.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return refused("is not a regular file");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return refused(SystemErrorText(error));
    }
    if (size.QuadPart > ImageSize) {
        CloseHandle(file);
        return refused("is larger than the card's 33,554,432 bytes", size.QuadPart);
    }
    const auto total = static_cast<std::size_t>(size.QuadPart);
    std::size_t done = 0;
    int error = 0;
    while (done < total) {
        const std::int64_t n =
            read(reinterpret_cast<std::intptr_t>(file), buffer + done, total - done, &error);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    CloseHandle(file);
    if (done == total) return {ImageFileStatus::Read, size.QuadPart, {}};
    return {ImageFileStatus::Failed, size.QuadPart,
            error != 0 ? SystemErrorText(static_cast<DWORD>(error))
                       : "the file ended after " + std::to_string(done) + " of " +
                             std::to_string(total) + " bytes"};
}
