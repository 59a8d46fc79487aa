// --list-ports: the serial ports of this machine.
#pragma once

#include <cstdio>

// Prints the ports in natural order (ttyUSB2 before ttyUSB10): a line per port with its path and
// what the system knows of it (description, maker, serial number), or with `json` one document
// [{"path", "description", "manufacturer", "serial_number"}, ...]. Returns the exit status.
int ListPorts(std::FILE* out, bool json);
