// --repeat: a production station. Every port cycles on its own: as soon as its card has ended,
// the card's result, reason and the totals are shown, and the port waits for its next card and
// starts it, whatever the other ports are doing. The next card is
//   - with --wait: the next card that answers the greeting after the last one stopped answering
//     (the port's process greets with the hello alone, which starts nothing on a card);
//   - without: the port's device coming back after it went away (a card with its own adapter,
//     re-plugged);
//   - and on every waiting port: Enter (a line on standard input).
// "q", the end of the input or Ctrl-C end the station once the running cards have ended (Ctrl-C:
// been interrupted); a port waiting for its next card has no card to end. The station is the
// policy (what starts next on each port); the card processes are the Supervisor's.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cards/Writer.h"

// Which card of the station a card was: its port's own count and the station's.
struct StationCount {
    long portCard = 0;     // 1, 2, 3 ... on its port
    long stationCard = 0;  // 1, 2, 3 ... on every port together, in the order they ended
};

// What the station is doing, for those who watch it from elsewhere (the page of --serve).
struct StationState {
    struct Port {
        CardStatus card;                 // the card now, or what the port waits for
        std::optional<CardStatus> last;  // the port's last ended card
        // Why "write this card again" cannot start a card on the port now; empty when it can.
        std::string againRefused;
    };
    std::vector<Port> ports;
    CardStatus::Counts totals;
    double cardsPerHour = 0;
    bool ending = false;  // nothing more starts: the running cards end, then the station
    // "records are not being kept: WHY" while no card starts for a record; empty while kept.
    std::string records;
};

// What may be asked of the station from elsewhere, as the operator asks at the terminal.
struct StationCommand {
    enum Kind {
        NextCard,  // Enter: a card on every waiting port
        Again,     // a line naming a slot: its card written again
        Stop,      // q: end once the running cards have ended
    };
    StationCommand(Kind kind, std::string slot = {}) : kind(kind), slot(std::move(slot)) {}
    bool operator==(const StationCommand&) const = default;

    Kind kind;
    std::string slot;  // Again: the slot's port or label
};

struct StationIo {
    ProgressView* view = nullptr;  // for the station's whole life
    std::FILE* events = nullptr;   // the totals and the prompt (standard error)
    // Each card's result line as it ends (standard output); nullptr: through the view, which
    // shares the terminal.
    std::FILE* results = nullptr;
    // Called with each card as it ends, before its result line is shown (its record: the log,
    // --json, the page).
    std::function<void(const CardStatus&, const StationCount&)> ended;
    // Told what the station is doing at most every StationStateEveryMs, and at once when a card
    // starts or ends; must not block.
    std::function<void(const StationState&)> changed;
    // Asked for what was asked of the station since the last call; must not block.
    std::function<std::vector<StationCommand>()> commands;
    // The records (--records, --log). `starting` is asked as a card is about to start on a port:
    // false when its record cannot be kept, and the card does not start. `neverCame`: the card
    // `starting` was asked for never came (its port was stopped while it waited). `recordsMark`:
    // "records are not being kept: WHY", empty while they are; while it is not, no card starts.
    // `resume` (Enter, the page's next card): keeps what waits; true once the records are kept.
    std::function<bool(std::size_t port, CardStatus&)> starting;  // may give it its number
    std::function<void(std::size_t port)> neverCame;
    std::function<std::string()> recordsMark;
    std::function<bool()> resume;
    // The end of standard input ends the station, as q does; not when the station is steered
    // from elsewhere (--serve: a service's input is often /dev/null).
    bool inputEndsStation = true;
};

// Runs the station on the ports of `job`, checked as `checked`, until the operator ends it;
// returns the exit status of every card together (130 when Ctrl-C stopped a card).
int RunStation(const CardJob& job, const WriteOutcome& checked, const StationIo& io);
