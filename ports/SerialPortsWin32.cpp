// The machine's serial ports as Windows lists them under HARDWARE\DEVICEMAP\SERIALCOMM: the
// value's data is the port's name ("COM3"), its name the driver's device ("\Device\VCP0").
#include <windows.h>

#include "SerialPorts.h"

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
    SortNaturally(ports);
    return ports;
}
