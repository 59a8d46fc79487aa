// The machine's serial ports as Windows lists them under HARDWARE\DEVICEMAP\SERIALCOMM (the
// value's data is the port's name, "COM3"; its name the driver's device, "\Device\VCP0"), with
// what the device manager knows of each from its Ports class (SetupAPI).
#include <windows.h>
// After windows.h, which they need.
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "ports/SerialPorts.h"
#include "link/WideText.h"

namespace {

// The device setup class "Ports (COM & LPT)".
const GUID PortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE*>(text),
                                           sizeof text - sizeof(wchar_t), nullptr) ||
        type != REG_SZ) {
        return {};
    }
    return Utf8FromWide(text);
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t), type = 0;
    const bool read = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                       reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS &&
                      type == REG_SZ;
    RegCloseKey(key);
    return read ? Utf8FromWide(name) : std::string{};
}

// The serial number in an instance ID: USB\VID_0403&PID_6001\A10KX3Q2 (a USB device's own), or
// FTDIBUS\VID_0403+PID_6001+A10KX3Q2A\0000 (FTDI's own driver). Windows makes up IDs with '&'
// for devices that have none: those are no serial number.
std::string usbSerialNumber(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t id[512] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &device, id, 511, nullptr)) return {};
    const std::string text = Utf8FromWide(id);
    const std::size_t last = text.rfind('\\');
    if (last == std::string::npos) return {};
    if (upper(text).rfind("USB\\", 0) == 0) {
        const std::string serial = text.substr(last + 1);
        return serial.find('&') == std::string::npos ? serial : std::string{};
    }
    const std::size_t plus = text.rfind('+');
    if (plus != std::string::npos && plus < last) return text.substr(plus + 1, last - plus - 1);
    return {};
}

// What the device manager shows of each present port, by the port's name in upper case.
std::map<std::string, SerialPortEntry> knownPorts() {
    std::map<std::string, SerialPortEntry> known;
    const HDEVINFO set = SetupDiGetClassDevsW(&PortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return known;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        const std::string name = portName(set, device);
        if (name.empty()) continue;
        SerialPortEntry entry{name, deviceProperty(set, device, SPDRP_FRIENDLYNAME), {}, {}};
        if (entry.description.empty()) {
            entry.description = deviceProperty(set, device, SPDRP_DEVICEDESC);
        }
        // "USB Serial Port (COM5)": the port's name is shown already.
        const std::string suffix = " (" + name + ")";
        if (entry.description.size() > suffix.size() &&
            upper(entry.description).ends_with(upper(suffix))) {
            entry.description.resize(entry.description.size() - suffix.size());
        }
        entry.manufacturer = deviceProperty(set, device, SPDRP_MFG);
        // "(Standard port types)" and the like say that no maker is known.
        if (entry.manufacturer.starts_with("(")) entry.manufacturer.clear();
        entry.serialNumber = usbSerialNumber(set, device);
        known[upper(name)] = entry;
    }
    SetupDiDestroyDeviceInfoList(set);
    return known;
}

}  // namespace

std::vector<SerialPortEntry> ListSerialPorts() {
    std::vector<SerialPortEntry> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return ports;
    }
    const std::map<std::string, SerialPortEntry> known = knownPorts();
    for (DWORD index = 0;; ++index) {
        char name[256];
        BYTE data[256];
        DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0;
        const LONG status =
            RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = 0;
        std::string path(reinterpret_cast<const char*>(data));
        while (!path.empty() && path.back() == '\0') path.pop_back();
        if (path.empty()) continue;
        const auto details = known.find(upper(path));
        if (details != known.end()) {
            ports.push_back({path, details->second.description, details->second.manufacturer,
                             details->second.serialNumber});
        } else {
            ports.push_back({path, {}, {}, {}});
        }
    }
    RegCloseKey(key);
    SortNaturally(ports);
    return ports;
}
