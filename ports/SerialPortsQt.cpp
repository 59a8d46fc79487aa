// The machine's serial ports as Qt's serial port information sees them (udev and sysfs on Linux),
// with what sysfs says where Qt has nothing.
#include <QSerialPortInfo>

#include "ports/SerialPorts.h"

std::vector<SerialPortEntry> ListSerialPorts() {
    std::vector<SerialPortEntry> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        ports.push_back({info.systemLocation().toStdString(), info.description().toStdString(),
                         info.manufacturer().toStdString(), info.serialNumber().toStdString()});
        FillFromSysfs(&ports.back());  // no udev daemon running: Qt finds no details
    }
    SortNaturally(ports);
    return ports;
}
