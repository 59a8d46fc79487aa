// Korvex Card Writer for Windows: writes a 32 MiB flash image into a card on a serial port.
#include <windows.h>

#include "Application.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    return RunApplication(instance);  // the command line is not read
}
