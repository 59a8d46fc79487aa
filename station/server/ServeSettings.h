// What --serve, --token-file and --public-origin ask of the station's server, checked before
// any port opens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct ServeAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port, chosen by the system
    bool Loopback() const;
};

// "[ADDR:]PORT" (PORT 0 to 65535; ADDR an IPv4 address, "localhost" or "[IPv6]"); nothing, with
// why in `error`, when it is not one.
std::optional<ServeAddress> ParseServeAddress(const std::string& text, std::string* error);

// The token of --token-file: the file's first line, without its line end. Empty, with why in
// `error`, when the file cannot be read or holds no token (of at least MinTokenLength bytes).
inline constexpr std::size_t MinTokenLength = 16;
std::string ReadToken(const std::string& path, std::string* error);

// The origin a reverse proxy in front serves the page from ("https://station.example",
// "http://10.0.0.5:8443"): a scheme (http or https), a host and maybe a port, nothing after
// but a "/". Lowercased, without the "/"; nothing, with why in `error`, when it is not one.
std::optional<std::string> ParsePublicOrigin(const std::string& text, std::string* error);

// Who may ask: the token (empty: none is asked for, the loopback address only) and the public
// origin (empty: none).
struct ServeAccess {
    std::string token;
    std::string publicOrigin;
};
