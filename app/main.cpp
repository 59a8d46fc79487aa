// Korvex Card Writer: writes a 32 MiB flash image into a card on a serial port.
#include "Application.h"

int main(int argc, char** argv) {
    return RunApplication(argc, argv);
}
