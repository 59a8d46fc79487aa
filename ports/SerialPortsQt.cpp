// The machine's serial ports as Qt's serial port information sees them (udev and sysfs on Linux).
#include <QSerialPortInfo>

#include "SerialPorts.h"

std::vector<SerialPortEntry> ListSerialPorts() {
    std::vector<SerialPortEntry> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        ports.push_back({info.systemLocation().toStdString(), info.description().toStdString(),
                         info.manufacturer().toStdString(), info.serialNumber().toStdString()});
    }
    SortNaturally(ports);
    return ports;
}
