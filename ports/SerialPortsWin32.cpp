// The machine's serial ports as Windows lists them under HARDWARE\DEVICEMAP\SERIALCOMM: the
// value's data is the port's name ("COM3"), its name the driver's device ("\Device\VCP0").
// Plug and Play (SetupAPI) adds what it knows of a port: its friendly name, its maker and the
// serial number in its instance ID.
#include <windows.h>
// initguid.h before devguid.h, so that the class GUIDs are defined here.
#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>

#include "SerialPorts.h"

namespace {

std::string deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    char text[512] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type,
                                             reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                             nullptr) ||
        type != REG_SZ) {
        return {};
    }
    return text;
}

// The serial number in an instance ID: USB\VID_0403&PID_6001\A10KX3Q2 (a USB device's own), or
// FTDIBUS\VID_0403+PID_6001+A10KX3Q2A\0000. Windows makes up IDs with '&' for devices that have
// none: those are no serial number.
std::string serialOf(const std::string& instance) {
    const std::size_t last = instance.rfind('\\');
    if (instance.rfind("USB\\", 0) == 0 && last != std::string::npos) {
        const std::string tail = instance.substr(last + 1);
        return tail.find('&') == std::string::npos ? tail : std::string();
    }
    const std::size_t plus = instance.rfind('+');
    if (plus != std::string::npos && last != std::string::npos && plus < last) {
        return instance.substr(plus + 1, last - plus - 1);
    }
    return {};
}

void addDeviceFacts(std::vector<SerialPortEntry>& ports) {
    const HDEVINFO set =
        ::SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        const HKEY key =
            ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[64] = {};
        DWORD size = sizeof name - 1, type = 0;
        const bool named =
            ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                               &size) == ERROR_SUCCESS &&
            type == REG_SZ;
        ::RegCloseKey(key);
        if (!named) continue;
        const auto port = std::find_if(ports.begin(), ports.end(),
                                       [&](const SerialPortEntry& p) { return p.path == name; });
        if (port == ports.end()) continue;
        if (std::string friendly = deviceProperty(set, device, SPDRP_FRIENDLYNAME);
            !friendly.empty()) {
            port->description = friendly;
        }
        port->manufacturer = deviceProperty(set, device, SPDRP_MFG);
        char instance[512] = {};
        if (::SetupDiGetDeviceInstanceIdA(set, &device, instance, sizeof instance, nullptr)) {
            port->serialNumber = serialOf(instance);
        }
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<SerialPortEntry> ListSerialPorts() {
    std::vector<SerialPortEntry> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return ports;
    }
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
        if (!path.empty()) ports.push_back({path, std::string(name, nameSize), {}, {}});
    }
    RegCloseKey(key);
    addDeviceFacts(ports);
    SortNaturally(ports);
    return ports;
}
