// The console on Windows: the wide command line and the console's escape sequences for the live
// lines.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "cli/Console.h"
#include "link/WideText.h"

namespace {

HANDLE streamHandle(StdStream stream) {
    return ::GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(StdStream stream) {
    const HANDLE handle = streamHandle(stream);
    DWORD mode = 0;
    if (!handle || handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_CHAR ||
        !::GetConsoleMode(handle, &mode)) {
        return false;  // a file, a pipe, or a character device that is no console (NUL)
    }
    // Redrawn lines need the console's escape sequences; a console too old for them gets the
    // log of a non-terminal instead.
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalColumns(StdStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(streamHandle(stream), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

Arguments::Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; ++i) strings_.push_back(Utf8FromWide(wide[i]));
        ::LocalFree(wide);
    } else {
        strings_.assign(argv, argv + argc);  // in the ANSI code page, the best there is
    }
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}
