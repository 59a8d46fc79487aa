// What the command-line writer needs of the system besides processes, the console and the
// record's file: memory for the image, and what a port's device is. One implementation per system
// (SystemPosix.cpp, SystemWin32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Memory for an image of `size` bytes, not initialised, in pages as large as the system gives
// (filling 32 MiB of small pages costs a page fault per 4 KiB, which dominates the CPU that a
// card's process uses). Throws std::bad_alloc when there is none.
struct ImageMemoryFree {
    void operator()(std::uint8_t* memory) const;
};
using ImageMemory = std::unique_ptr<std::uint8_t[], ImageMemoryFree>;
ImageMemory AllocateImageMemory(std::size_t size);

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
