// The serial ports that the machine has, with what the system knows of each: for the port list
// of the window and for `korvex-write --list-ports`.
#pragma once

#include <string>
#include <vector>

struct SerialPortEntry {
    std::string path;  // what opens it: a device path, or "COMn" on Windows
    std::string description;
    std::string manufacturer;
    std::string serialNumber;
};

// The ports in natural order of their paths (ttyUSB2 before ttyUSB10).
std::vector<SerialPortEntry> ListSerialPorts();

#ifndef _WIN32
// Fills what is still empty of a USB port's entry with what the kernel says of its USB device in
// sysfs under `sysRoot` (product, manufacturer, serial): there with or without a udev daemon,
// whose database Qt's port information reads them from.
void FillFromSysfs(SerialPortEntry* port, const std::string& sysRoot = "/sys");
#endif

// The names of a port that survive re-plugging and reboots: the links under /dev/serial/by-id
// (maker, product and serial number) and /dev/serial/by-path (the socket it is plugged in) that
// lead to it. Empty when there are none (a port on the board, a pty, Windows).
struct StableNames {
    std::string byId;
    std::string byPath;
};
StableNames StableNamesOf(const std::string& device, const std::string& root = "/dev/serial");

// The device that a port's path leads to once links are followed (/dev/serial/by-id/... ->
// /dev/ttyUSB0); the path itself where there is no link (and on Windows).
std::string ResolveDevice(const std::string& device);

// The listed entry of the port that `device` opens (the same device after links are followed);
// only the path when the system lists no such port.
SerialPortEntry DescribePort(const std::string& device);

// Orders names as people do: runs of digits compare by their value.
bool NaturalLess(const std::string& a, const std::string& b);
void SortNaturally(std::vector<SerialPortEntry>& ports);

// A window's port list starts with COM1..COM20, always there, whether the machine has them or
// not. These are the machine's ports to list after them, in natural order, each once: those that
// a name of the fixed items already opens are left out, and so are names that open nothing here.
inline constexpr int FixedPortItems = 20;
std::vector<SerialPortEntry> PortsAfterTheFixedItems(std::vector<SerialPortEntry> ports);

// What the system knows of a port in one line ("USB Serial, FTDI, S/N A1B2"); empty when nothing.
std::string PortDetails(const SerialPortEntry& port);
