// A port's device on Windows: the DOS device names tell whether it is there.
#include <windows.h>

#include "ports/PortDevice.h"

bool DevicePresent(const std::string& device) {
    // \\.\COM3 is present while the system has a device named COM3.
    const std::string prefix = "\\\\.\\";
    const std::string name = device.rfind(prefix, 0) == 0 ? device.substr(prefix.size()) : device;
    char target[1024];
    return ::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}

PortDeviceCheck CheckPortDevice(const std::string&) {
    // A COM port's name tells nothing of it until it is opened, and the open says why it fails.
    return {PortDeviceCheck::Kind::Unknown, {}};
}
