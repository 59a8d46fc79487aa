// The station's own server with a state given on standard input, for the page's tests in a
// browser: every state a slot can be in, without cards to bring them about.
//
//   station_page_fixture      then, one per line:  station JSON   |   record NUMBER JSON
//
// Says "page: http://127.0.0.1:PORT/" once it listens; ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <string>

#include "station/server/StationServer.h"

int main() {
    std::string error;
    const auto server = StationServer::Start(ServeAddress{}, ServeAccess{}, &error);
    if (!server) {
        std::fprintf(stderr, "station_page_fixture: %s\n", error.c_str());
        return 1;
    }
    std::printf("page: http://127.0.0.1:%d/\n", server->Port());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("station ", 0) == 0) {
            server->Publish(line.substr(8));
        } else if (line.rfind("record ", 0) == 0) {
            const std::size_t space = line.find(' ', 7);
            server->Record(std::stol(line.substr(7, space - 7)), line.substr(space + 1));
        } else if (!line.empty()) {
            std::fprintf(stderr, "station_page_fixture: not a state or a record: %s\n",
                         line.c_str());
        }
    }
    return server->Stop(std::chrono::seconds(2)) ? 0 : 1;
}
