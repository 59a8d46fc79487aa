// libmicrohttpd as the station's server would use it, for the attacks of station_clients.py
// (--server): one event thread (epoll), its own bounds (a memory pool per connection for the
// request line and headers, connections per address and in all, an idle timeout), a token's
// login form taken only with a Content-Length, the station's state as a fixed document. Not part
// of the build; compiled by hand:
//   g++ -O2 -std=c++20 bench/mhd_probe.cpp -lmicrohttpd -o /tmp/mhd_probe && /tmp/mhd_probe
// prints its port, serves until killed.
#include <microhttpd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const std::string State(400, 'x');

MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body) {
    MHD_Response* response = MHD_create_response_from_buffer(body.size(), (void*)body.data(),
                                                             MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "Content-Type", "application/json");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result handle(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, size_t* size, void** state) {
    if (*state == nullptr) {  // the headers alone: the body, if any, comes in later calls
        const char* encoding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           "Transfer-Encoding");
        const char* compressed = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             "Content-Encoding");
        if (encoding) return answer(connection, 411, "{\"error\":\"chunked\"}");
        if (compressed) return answer(connection, 415, "{\"error\":\"compressed\"}");
        *state = new std::string;
        return MHD_YES;
    }
    auto* body = static_cast<std::string*>(*state);
    if (*size > 0) {
        if (body->size() + *size > 4096) return answer(connection, 413, "{\"error\":\"large\"}");
        body->append(upload, *size);
        *size = 0;
        return MHD_YES;
    }
    if (std::strcmp(method, "POST") == 0) return answer(connection, 401, "{\"error\":\"token\"}");
    if (std::strcmp(url, "/api/station") == 0) return answer(connection, 200, State);
    return answer(connection, 404, "{\"error\":\"none\"}");
}

void done(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<std::string*>(*state);
}

}  // namespace

int main() {
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, handle, nullptr,
        MHD_OPTION_CONNECTION_LIMIT, 256u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 64u,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024),
        MHD_OPTION_CONNECTION_TIMEOUT, 5u, MHD_OPTION_NOTIFY_COMPLETED, done, nullptr,
        MHD_OPTION_END);
    if (!daemon) return 1;
    std::printf("%u\n", MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port);
    std::fflush(stdout);
    for (;;) ::pause();
}
