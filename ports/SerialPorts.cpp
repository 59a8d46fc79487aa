#include "ports/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "link/Port.h"

namespace {
bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Path parts that do not exist are kept, so an unplugged device still gives a usable path; on an
// error the input comes back unchanged.
std::string canonical(const std::string& path) {
    std::error_code error;
    const std::filesystem::path c = std::filesystem::weakly_canonical(path, error);
    return error ? path : c.string();
}

// The first link in `folder`, in natural order, that leads to `device` (canonical).
std::string linkTo(const std::string& folder, const std::string& device) {
    std::vector<std::string> names;
    std::error_code error;
    // A missing folder sets the error and gives an empty loop, hence an empty name.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (canonical(entry.path().string()) == device) names.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the choice repeatable.
    std::sort(names.begin(), names.end(), NaturalLess);
    return names.empty() ? std::string() : names.front();
}

}  // namespace

StableNames StableNamesOf(const std::string& device, const std::string& root) {
    const std::string target = canonical(device);
    return {linkTo(root + "/by-id", target), linkTo(root + "/by-path", target)};
}

std::string ResolveDevice(const std::string& device) {
    // Only a path of this system's own form is followed: \\.\COM1 is no file path.
    if (device.empty() || device[0] != '/') return device;
    return canonical(device);
}

SerialPortEntry DescribePort(const std::string& device) {
    const std::string target = canonical(device);
    for (SerialPortEntry& port : ListSerialPorts()) {
        // Windows lists "COM3" for the device \\.\COM3.
        if (port.path == device || "\\\\.\\" + port.path == device ||
            canonical(port.path) == target) {
            return port;
        }
    }
    return {device, {}, {}, {}};
}

bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Compare the values without leading zeros: first by length, then digit by digit.
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // Comparing lengths first avoids converting to a number, so long runs cannot overflow:
            // COM007 against COM10 leaves 7 and 10, and one digit sorts before two.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int order = a.compare(si, ei - si, b, sj, ej - sj);
            if (order != 0) return order < 0;
            if (ei - i != ej - j) return ei - i < ej - j;  // "01" after "1": a stable tie-break
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one name is used up here; the shorter remainder sorts first, and identical names
    // give false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

void SortNaturally(std::vector<SerialPortEntry>& ports) {
    std::stable_sort(ports.begin(), ports.end(),
                     [](const auto& x, const auto& y) { return NaturalLess(x.path, y.path); });
}

std::string PortDetails(const SerialPortEntry& port) {
    std::string out;
    const auto add = [&out](const std::string& part) {
        if (part.empty()) return;
        if (!out.empty()) out += ", ";
        out += part;
    };
    add(port.description);
    // A maker's name that merely repeats the description is shown once.
    if (port.manufacturer != port.description) add(port.manufacturer);
    if (!port.serialNumber.empty()) add("S/N " + port.serialNumber);
    return out;
}

std::vector<SerialPortEntry> PortsAfterTheFixedItems(std::vector<SerialPortEntry> ports) {
    std::erase_if(ports, [](const SerialPortEntry& port) {
        // Comparing device paths lets COM3 and \\.\COM3 count as the same port.
        const std::string device = PortDevicePath(port.path);
        if (device.empty()) return true;
        for (int n = 1; n <= FixedPortItems; ++n) {
            if (device == PortDevicePath("COM" + std::to_string(n))) return true;
        }
        return false;
    });
    // The sort must come before unique, which drops only neighbours; NaturalLess ties only
    // identical paths, so duplicates end up side by side.
    SortNaturally(ports);
    ports.erase(std::unique(ports.begin(), ports.end(),
                            [](const auto& x, const auto& y) { return x.path == y.path; }),
                ports.end());
    return ports;
}
