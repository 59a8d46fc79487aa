// Korvex Card Writer for Windows: writes a 32 MiB flash image into a card on a serial port.
#include <stdlib.h>  // __argc, __argv
#include <windows.h>
// After windows.h, which it needs: CommandLineToArgvW.
#include <shellapi.h>

#include <string>
#include <vector>

#include "link/WideText.h"
#include "winapp/Application.h"

namespace {

// The arguments in UTF-8, from the wide command line: a file name in any script arrives whole.
// Where it cannot be had, __argv in the ANSI code page, the best there is.
std::vector<std::string> argumentsInUtf8() {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(__argv, __argv + __argc);
    std::vector<std::string> values;
    for (int i = 0; i < count; ++i) values.push_back(Utf8FromWide(wide[i]));
    ::LocalFree(wide);
    return values;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    return RunApplication(instance, argumentsInUtf8(), SystemSeams());
}
