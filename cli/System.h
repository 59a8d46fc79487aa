// What the command-line writer needs of the system besides processes and the console: memory for
// the image, the --log file, the record's host name and time, and what a port's device is. One
// implementation per system (SystemPosix.cpp, SystemWin32.cpp).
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

// A file that records are appended to whole: opened for appending (created when missing), and
// each Append is one write at the file's end, so several writers can share the file without
// their records ever interleaving.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // False, with the system's reason in `error`, when the text was not written whole.
    virtual bool Append(const std::string& text, std::string* error) = 0;
};
// nullptr, with the system's reason in `error`, when the file cannot be opened for appending.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string* error);

// This machine's name.
std::string HostName();
// The time now in UTC, ISO 8601 with milliseconds: "2026-12-15T18:39:26.123Z".
std::string UtcNowText();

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
