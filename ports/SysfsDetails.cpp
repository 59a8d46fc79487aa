#include <filesystem>
#include <fstream>

#include "ports/SerialPorts.h"

namespace fs = std::filesystem;

namespace {
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}
}  // namespace

void FillFromSysfs(SerialPortEntry* port, const std::string& sysRoot) {
    const std::string name = fs::path(port->path).filename().string();
    std::error_code error;
    // canonical follows the link into the devices tree, so that the parents climbed below are
    // those of the hardware, not of class/tty.
    fs::path device = fs::canonical(fs::path(sysRoot) / "class/tty" / name / "device", error);
    if (error) return;
    // Up from the port to the USB device that carries it (the one with an idVendor).
    const fs::path devices = fs::canonical(fs::path(sysRoot) / "devices", error);
    for (; !error && device != devices && device.has_relative_path(); device = device.parent_path()) {
        if (!fs::exists(device / "idVendor")) continue;
        if (port->description.empty()) port->description = firstLine(device / "product");
        if (port->manufacturer.empty()) port->manufacturer = firstLine(device / "manufacturer");
        if (port->serialNumber.empty()) port->serialNumber = firstLine(device / "serial");
        // Stop at the nearest one: a hub further up has an idVendor too.
        return;
    }
}
