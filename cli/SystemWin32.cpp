// The system's services on Windows: VirtualAlloc for the image, the DOS device names for a port's
// presence.
#include <windows.h>

#include <cstdio>
#include <new>

#include "cli/System.h"

void ImageMemoryFree::operator()(std::uint8_t* memory) const {
    ::VirtualFree(memory, 0, MEM_RELEASE);
}

ImageMemory AllocateImageMemory(std::size_t size) {
    // Whole pages straight from the system; large pages need a privilege that users lack.
    void* memory = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!memory) throw std::bad_alloc();
    return ImageMemory(static_cast<std::uint8_t*>(memory));
}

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
