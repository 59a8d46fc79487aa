#include "SerialPorts.h"

#include <algorithm>
#include <cctype>

#include "Port.h"

namespace {
bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
}  // namespace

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
    if (port.manufacturer != port.description) add(port.manufacturer);
    if (!port.serialNumber.empty()) add("S/N " + port.serialNumber);
    return out;
}

std::vector<SerialPortEntry> PortsAfterTheFixedItems(std::vector<SerialPortEntry> ports) {
    std::erase_if(ports, [](const SerialPortEntry& port) {
        const std::string device = PortDevicePath(port.path);
        if (device.empty()) return true;
        for (int n = 1; n <= FixedPortItems; ++n) {
            if (device == PortDevicePath("COM" + std::to_string(n))) return true;
        }
        return false;
    });
    SortNaturally(ports);
    ports.erase(std::unique(ports.begin(), ports.end(),
                            [](const auto& x, const auto& y) { return x.path == y.path; }),
                ports.end());
    return ports;
}
