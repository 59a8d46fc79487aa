/*
 * Talks to a peer over one TCP connection using newline-terminated text commands, and turns the
 * replies into strings, flags and reports. The constructor opens the socket; a request method then
 * sends one line and reads the reply before returning, because replies are matched to commands by
 * order alone. Bytes received beyond the current line wait in pending_ for the next read.
 * SharedImageFile does not use the connection: it writes an image into a shared directory.
 */
#include "tests/win/CardHostClient.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <fstream>

namespace {

// Winsock, started once for the process.
bool startWinsock() {
    // The static initialiser runs once, even with concurrent callers, so a failed start is
    // remembered and not retried.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

CardHost::CardHost() : socket_(INVALID_SOCKET) {
    const char* host = std::getenv("KCW_CARD_HOST");  // 127.0.0.1:PORT
    // Each early return leaves socket_ at INVALID_SOCKET, which the request methods test before
    // sending.
    if (!host || !startWinsock()) return;
    const std::string address = host;
    const auto colon = address.find(':');
    if (colon == std::string::npos) return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(std::atoi(address.c_str() + colon + 1)));
    // inet_pton takes only a dotted IPv4 address, so a host name such as localhost leaves the
    // object unconnected.
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) return;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    if (::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::closesocket(s);
        return;
    }
    socket_ = s;
}

CardHost::~CardHost() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
}

bool CardHost::Send(const std::string& line) {
    const std::string text = line + "\n";
    return ::send(socket_, text.data(), static_cast<int>(text.size()), 0) ==
           static_cast<int>(text.size());
}

bool CardHost::ReadLine(std::string* line) {
    for (;;) {
        // TCP keeps no line boundaries: if "ok\nrea" arrives, "ok" is returned and "rea" stays
        // until a later recv completes it.
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            *line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        char buffer[4096];
        const int n = ::recv(socket_, buffer, sizeof buffer, 0);
        // Zero means the peer closed the connection, a negative value an error; an unfinished line
        // is not handed out.
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string CardHost::Start(const std::string& options) {
    return Ask("card " + options);
}

std::string CardHost::Stall() {
    return Ask("stall");
}

std::string CardHost::Ask(const std::string& command) {
    if (socket_ == INVALID_SOCKET) {
        return "no card host: set KCW_CARD_HOST, or run the tests with "
               "tests/win/run-wine-tests.sh";
    }
    std::string answer;
    if (!Send(command) || !ReadLine(&answer)) return "the card host went away";
    // An empty result means success; any reply not starting with "ready " is returned whole as the
    // error text.
    return answer.rfind("ready ", 0) == 0 ? std::string{} : answer;
}

CardReport CardHost::Finish(int quietMs) {
    CardReport report;
    if (socket_ == INVALID_SOCKET || !Send("finish " + std::to_string(quietMs))) return report;
    // A lone "." ends the report. A lost connection ends it too, keeping the lines read so far.
    for (std::string line; ReadLine(&line) && line != ".";) {
        report.text += line + "\n";
        const auto equals = line.find('=');
        // "reads=12" stores 12 under "reads", and a repeated key keeps its last value. Violation
        // lines may contain '=', so they go into the text only.
        if (equals != std::string::npos && line.rfind("violation:", 0) != 0) {
            report.values[line.substr(0, equals)] = std::atol(line.c_str() + equals + 1);
        }
    }
    return report;
}

bool CardHost::Unlink() {
    return Command("unlink");
}

bool CardHost::Power(bool on) {
    return Command(on ? "power on" : "power off");
}

CardHost::HttpAnswer CardHost::Http(const std::string& method, int port,
                                    const std::string& path) {
    HttpAnswer answer;
    if (socket_ == INVALID_SOCKET ||
        !Send("http " + method + " " + std::to_string(port) + " " + path) ||
        !ReadLine(&answer.status)) {
        answer.status = "error no card host";
        return answer;
    }
    // Line breaks are dropped: "ab" and "cd" become "abcd".
    for (std::string line; ReadLine(&line) && line != ".";) answer.body += line;
    return answer;
}

bool CardHost::Command(const std::string& command) {
    std::string answer;
    return socket_ != INVALID_SOCKET && Send(command) && ReadLine(&answer) && answer == "ok";
}

std::string SharedImageFile(const std::string& name, const std::vector<std::uint8_t>& image) {
    const char* dir = std::getenv("KCW_SHARE_DIR");  // a Linux path; Wine sees it on drive Z:
    if (!dir) return {};
    const std::string linuxPath = std::string(dir) + "/" + name;
    std::string windowsPath = "Z:" + linuxPath;
    for (char& c : windowsPath) {
        // "/tmp/a" is opened as "Z:\tmp\a", but the caller gets the Linux form back.
        if (c == '/') c = '\\';
    }
    std::ofstream file(windowsPath, std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return file ? linuxPath : std::string{};
}
