#include "PortList.h"

int ListPorts(std::FILE* out) {
    std::fputs("korvex-write: listing ports is not available in this build\n", out);
    return 1;
}
