// OpenDialog1: the system's open-file dialog with the stored settings: no file-type filter, no
// default extension, no initial folder, no title of its own, the read-only box hidden, resizable,
// one file, a typed name that need not exist, and the name chosen last offered at the next use.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class TOpenDialog {
public:
    std::string FileName;  // the name chosen last, in UTF-8

    // The settings of one run of the dialog; `buffer` holds FileName and receives the choice.
    // Wide, so that a name in any script comes back whole.
    OPENFILENAMEW Settings(HWND owner, std::vector<wchar_t>& buffer) const;

    // Runs the dialog; true with FileName set to the chosen file's full path, false when the
    // user cancels.
    bool Execute(HWND owner);
};
