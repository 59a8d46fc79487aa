// What a port's device is, and whether it is there, told without opening it. One implementation
// per system (PortDevicePosix.cpp, PortDeviceWin32.cpp).
#pragma once

#include <string>

// True when the port's device is there now (a pulled USB adapter's is gone; a link to it leads
// nowhere).
bool DevicePresent(const std::string& device);

// What a port's device is, told without opening it: opening a serial port moves its modem lines,
// which some cards take for a reset.
struct PortDeviceCheck {
    enum class Kind {
        Serial,   // a terminal device that is no console: a serial port, a pseudo-terminal
        Missing,  // nothing by that name, or a link that leads nowhere
        Other,    // something else; `what` says what ("a regular file", ...)
        Unknown,  // cannot be told here (Windows: never): the card's open will say
    } kind = Kind::Unknown;
    std::string what;
};
PortDeviceCheck CheckPortDevice(const std::string& device);
