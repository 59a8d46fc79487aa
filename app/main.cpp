// Korvex Card Writer: writes a 32 MiB flash image into a card on a serial port.
#include <QGuiApplication>

#include "app/Application.h"

int main(int argc, char** argv) {
    // Ties the window to the installed desktop entry (its name and icon in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral(KCW_APP_ID));
    return RunApplication(argc, argv, SystemSeams());
}
