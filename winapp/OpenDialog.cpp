#include "winapp/OpenDialog.h"

#include <commdlg.h>

#include <algorithm>

#include "link/WideText.h"

namespace {
constexpr std::size_t NameBufferSize = 32768;  // long paths as well
}

OPENFILENAMEW TOpenDialog::Settings(HWND owner, std::vector<wchar_t>& buffer) const {
    const std::wstring name = WideFromUtf8(FileName);
    buffer.assign(NameBufferSize, L'\0');
    std::copy_n(name.begin(), std::min(name.size(), NameBufferSize - 1), buffer.begin());
    OPENFILENAMEW settings{};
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
    std::vector<wchar_t> buffer;
    OPENFILENAMEW settings = Settings(owner, buffer);
    bool chosen = GetOpenFileNameW(&settings);
    if (!chosen && CommDlgExtendedError() == FNERR_INVALIDFILENAME) {
        // The name offered (the last one, from a folder that has gone) is refused: offer none.
        buffer.assign(buffer.size(), L'\0');
        chosen = GetOpenFileNameW(&settings);
    }
    if (!chosen) return false;
    FileName = Utf8FromWide(buffer.data());
    return true;
}
