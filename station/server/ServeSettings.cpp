/*
 * Checks the server's command line settings and brings them into one fixed form. The three readers
 * are independent of each other and share a convention: on bad input they write a message for the
 * user to `error` and return an empty result, and on success they leave `error` alone. `error` is
 * written without a test, so it must point to a string. Only ReadToken touches the file system,
 * and no host name is looked up.
 */
#include "station/server/ServeSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

bool ServeAddress::Loopback() const {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<ServeAddress> ParseServeAddress(const std::string& text, std::string* error) {
    ServeAddress address;
    std::string port = text;
    // The last colon is the one before the port, since an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080".
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        const bool bracketed =
            address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']';
        // Without brackets "::1:80" could be an address alone or an address and a port, so a colon
        // left in a bare host is refused. So is ":80", which names no host although it has the
        // colon.
        if (address.host.empty() || (!bracketed && address.host.find(':') != std::string::npos)) {
            *error = "--serve: \"" + text + "\" is not [ADDR:]PORT (an IPv6 address in brackets)";
            return std::nullopt;
        }
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // The empty port needs its own test, as strtol reads it as 0 and stops at the end, just like a
    // real "0". Text left after the digits, as in "80x", shows in `end`. A number too large for a
    // long comes back as the largest or smallest long and fails the range.
    if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
        *error = "--serve: \"" + port + "\" is not a port number (0 to 65535)";
        return std::nullopt;
    }
    address.port = static_cast<int>(number);
    return address;
}

// The token is what stands before the first newline, less any carriage returns and spaces at its
// end. Spaces in front or in the middle stay part of it, and later lines are not read.
std::string ReadToken(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    std::string token;
    // Also fails for an empty file, where getline has nothing to read. A file that begins with an
    // empty line gets past this and is refused by the length below.
    if (!file || !std::getline(file, token)) {
        *error = path + ": cannot read the token from it";
        return {};
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    // Measured after the trimming, so trailing spaces do not help a short token: 14 characters and
    // two spaces are refused.
    if (token.size() < MinTokenLength) {
        *error = path + ": its first line must be the token, at least " +
                 std::to_string(MinTokenLength) + " characters (for example: head -c 24 " +
                 "/dev/urandom | base64 > " + path + ")";
        return {};
    }
    return token;
}

std::optional<std::string> ParsePublicOrigin(const std::string& text, std::string* error) {
    std::string origin = text;
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    const std::size_t scheme = origin.find("://");
    std::string host = scheme == std::string::npos ? "" : origin.substr(scheme + 3);
    std::string port;
    const std::size_t colon = host.rfind(':');
    // A colon with a bracket after it belongs to an IPv6 address and does not start a port. In
    // "[::1]:8443" the last colon has none after it, so the host is "[::1]" and the port "8443".
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    const bool named = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
    // A colon with nothing after it, as in "host:", is refused. The length and digit tests come
    // before atoi, so it sees at most 99999 and cannot overflow. Port 0 is refused here, though
    // ParseServeAddress takes it, because a browser must be able to reach this one.
    const bool numbered =
        colon == std::string::npos ||
        (!port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::atoi(port.c_str()) >= 1 && std::atoi(port.c_str()) <= 65535);
    const std::string schemeName = origin.substr(0, scheme);
    // A missing scheme is tested first. In that case `schemeName` is the whole text and `host` is
    // empty.
    if (scheme == std::string::npos || (schemeName != "http" && schemeName != "https") ||
        !(named || bracketed) || !numbered) {
        *error = "--public-origin: \"" + text +
                 "\" is not an origin such as https://station.example (http or https, a host, "
                 "maybe a port, no path)";
        return std::nullopt;
    }
    return origin;
}
