// Korvex Card Writer: writes a 32 MiB flash image into a card on a serial port.
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

#include "app/Application.h"
#include "app/NoDisplay.h"

int main(int argc, char** argv) {
#ifdef __linux__  // X11 or Wayland, named by the environment
    const std::string noDisplay =
        NoDisplayText(argc, argv, [](const char* name) { return std::getenv(name); });
    if (!noDisplay.empty()) {
        std::fprintf(stderr, "%s\n", noDisplay.c_str());
        return NoDisplayExitStatus;
    }
#endif
    // Ties the window to the installed desktop entry (its name and icon in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral(KCW_APP_ID));
    return RunApplication(argc, argv, SystemSeams());
}
