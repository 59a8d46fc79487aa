// --repeat --serve: the station on a page and an HTTP API, served by the writer itself.
//
// One page, built into the program, and the API under /api/: the station's state, its records,
// a stream of events (Server-Sent Events, which the page uses), and the operator's commands (next
// card on every waiting port, write one slot's card again, stop). Nothing else is served: no
// files.
//
// Safe by default: it binds the loopback address unless told otherwise, and binding any other
// needs a token, which every request must then carry (Authorization: Bearer, or a session cookie
// from the page's login form; never in the address). A POST needs an Origin that names this
// server (or the public origin of a proxy in front), and on the loopback address the Host must
// name it too (a page elsewhere that renames itself to 127.0.0.1 is not let in).
//
// Its network cannot grow its memory or hold it up: one thread serves every connection; every
// request is bounded before it is read and must have come whole within a deadline; connections
// and event streams are bounded per client address and in all, and past a bound the oldest makes
// room. The station hands it text (the state, each record) without waiting for it, and the only
// lock they share is held for a swap.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "station/Station.h"
#include "station/server/ServeSettings.h"

class StationServer {
public:
    // Binds `address` and serves from a thread of its own; nullptr, with why in `error`, when it
    // cannot bind.
    static std::unique_ptr<StationServer> Start(const ServeAddress& address, ServeAccess access,
                                                std::string* error);
    virtual ~StationServer() = default;  // stops serving (Stop)

    // Stops serving: ends every connection at once and waits up to `wait` for the server's
    // thread to end; false when it had to be broken off at `wait` (nothing is left running).
    virtual bool Stop(std::chrono::milliseconds wait) = 0;

    // The port it listens on (the one chosen when 0 was asked for).
    virtual int Port() const = 0;
    // The station's state now (StationJson), for GET /api/station and the event stream.
    virtual void Publish(std::string stationJson) = 0;
    // A card's record as it ended (CardRecord), with its station_card as its sequence number.
    virtual void Record(long sequence, std::string recordJson) = 0;
    // What was asked through POST /api/next, /api/again and /api/stop since the last call.
    virtual std::vector<StationCommand> TakeCommands() = 0;
};
