#include "cli/PortList.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "ports/SerialPorts.h"

int ListPorts(std::FILE* out, bool json) {
    const std::vector<SerialPortEntry> ports = ListSerialPorts();
    if (json) {
        nlohmann::ordered_json document = nlohmann::ordered_json::array();
        for (const SerialPortEntry& p : ports) {
            const StableNames stable = StableNamesOf(p.path);
            document.push_back({{"path", p.path},
                                {"description", p.description},
                                {"manufacturer", p.manufacturer},
                                {"serial_number", p.serialNumber},
                                {"by_id", stable.byId},
                                {"by_path", stable.byPath}});
        }
        // Without the replace handler, dump would throw on a description that is not UTF-8.
        const std::string text =
            document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(out, "%s\n", text.c_str());
        return 0;
    }
    // Goes to standard error rather than `out`, so that a script reading the list gets no line
    // that is not a port.
    if (ports.empty()) std::fputs("korvex-write: this machine shows no serial port\n", stderr);
    // The longest path sets the column: with /dev/ttyUSB2 (12) and /dev/ttyUSB10 (13) the first is
    // padded by one space.
    std::size_t width = 0;
    for (const SerialPortEntry& p : ports) width = std::max(width, p.path.size());
    for (const SerialPortEntry& p : ports) {
        const std::string details = PortDetails(p);
        std::fprintf(out, "%-*s  %s\n", static_cast<int>(width), p.path.c_str(),
                     details.empty() ? "-" : details.c_str());
        // The names that survive re-plugging, beneath: a script may give them as PORT.
        const StableNames stable = StableNamesOf(p.path);
        for (const std::string& name : {stable.byId, stable.byPath}) {
            if (!name.empty())
                std::fprintf(out, "%-*s  %s\n", static_cast<int>(width), "", name.c_str());
        }
    }
    return 0;
}
