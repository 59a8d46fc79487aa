// Korvex Card Writer for Windows: writes a 32 MiB flash image into a card on a serial port.
#include <stdlib.h>  // __argc, __argv
#include <windows.h>

#include <string>
#include <vector>

#include "winapp/Application.h"
#include "cli/Console.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    Arguments arguments(__argc, __argv);  // UTF-8, from the wide command line
    const std::vector<std::string> values(arguments.Values(),
                                          arguments.Values() + arguments.Count());
    return RunApplication(instance, values);
}
