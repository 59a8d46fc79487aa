// --list-ports: the serial ports of this machine.
#pragma once

#include <cstdio>

// Prints the ports in natural order (ttyUSB2 before ttyUSB10): a line per port with its path and
// what the system knows of it (description, maker, serial number), then its stable names
// (/dev/serial/by-id, by-path) on lines of their own beneath; or with `json` one document
// [{"path", "description", "manufacturer", "serial_number", "by_id", "by_path"}, ...]. Returns
// the exit status.
int ListPorts(std::FILE* out, bool json);
