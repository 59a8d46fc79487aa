// --repeat --serve: the station on a page and an HTTP API, served by the writer itself.
//
// One page, built into the program, and the API under /api/: the station's state, its records,
// a stream of events (Server-Sent Events, which the page uses), and the operator's two commands
// (next card on every waiting port, stop). Nothing else is served: no files.
//
// Safe by default: it binds the loopback address unless told otherwise, and binding any other
// needs a token, which every request must then carry (Authorization: Bearer, or a session cookie
// from the page's login form). A POST needs an Origin that names this server, and on the
// loopback address the Host must name it too (a page elsewhere that renames itself to 127.0.0.1
// is not let in). Requests are bounded in size, and every error is a JSON body.
//
// The server can never slow or stop a card: the cards run in their own processes, the station
// hands the server copies without waiting for it, and each client has a bounded queue of events
// and is dropped when it lags.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "station/Station.h"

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

// The station's state as the API gives it (GET /api/station).
std::string StationJson(const StationState& state, const Options& options,
                        const WriteOutcome& job);

class StationServer {
public:
    // Binds `address` and serves from threads of its own; nullptr, with why in `error`, when it
    // cannot bind. `token` empty: no token is asked for (the loopback address only).
    static std::unique_ptr<StationServer> Start(const ServeAddress& address, std::string token,
                                                std::string* error);
    virtual ~StationServer() = default;  // stops serving (Stop), waiting as long as it takes

    // Stops serving: ends every event stream and waits up to `wait` for every connection to
    // end; false when a client still holds one (the server's threads are then still running).
    virtual bool Stop(std::chrono::milliseconds wait) = 0;

    // The port it listens on (the one chosen when 0 was asked for).
    virtual int Port() const = 0;
    // The station's state now (StationJson), for GET /api/station and the event stream.
    virtual void Publish(std::string stationJson) = 0;
    // A card's record as it ended (CardRecord), with its station_card as its sequence number.
    virtual void Record(long sequence, std::string recordJson) = 0;
    // What was asked through POST /api/next and /api/stop since the last call.
    virtual std::vector<StationCommand> TakeCommands() = 0;
};
