#include "OpenDialog.h"

#include <commdlg.h>

#include <algorithm>

namespace {
constexpr std::size_t NameBufferSize = 32768;  // long paths as well
}

OPENFILENAMEA TOpenDialog::Settings(HWND owner, std::vector<char>& buffer) const {
    buffer.assign(NameBufferSize, '\0');
    std::copy_n(FileName.begin(), std::min(FileName.size(), NameBufferSize - 1), buffer.begin());
    OPENFILENAMEA settings{};
    settings.lStructSize = sizeof settings;
    settings.hwndOwner = owner;
    settings.lpstrFile = buffer.data();
    settings.nMaxFile = static_cast<DWORD>(buffer.size());
    // No OFN_FILEMUSTEXIST or OFN_PATHMUSTEXIST: a typed name is handed on as it is, and the
    // read refuses a file that does not exist.
    settings.Flags = OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_EXPLORER;
    return settings;
}

bool TOpenDialog::Execute(HWND owner) {
    std::vector<char> buffer;
    OPENFILENAMEA settings = Settings(owner, buffer);
    bool chosen = GetOpenFileNameA(&settings);
    if (!chosen && CommDlgExtendedError() == FNERR_INVALIDFILENAME) {
        // The name offered (the last one, from a folder that has gone) is refused: offer none.
        buffer.assign(buffer.size(), '\0');
        chosen = GetOpenFileNameA(&settings);
    }
    if (!chosen) return false;
    FileName = buffer.data();
    return true;
}
