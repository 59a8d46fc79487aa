// --list-ports: the serial ports of this machine.
#pragma once

#include <cstdio>

// Prints one port per line (path, description, maker, serial number), in natural order.
// Returns the exit status.
int ListPorts(std::FILE* out);
