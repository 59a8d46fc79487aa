#include "station/Station.h"

#include <algorithm>
#include <thread>

#include "cli/Console.h"
#include "cli/Display.h"
#include "link/Port.h"
#include "cli/System.h"
#include "link/Timeouts.h"

namespace {

// One port of the station.
struct Slot {
    CardStatus card;     // the card it is writing or waiting for, or its last one
    CardRun run;         // the card's process, while `running`
    bool running = false;
    bool stopping = false;        // its process was told to stop
    bool startWhenEnded = false;  // Enter came while it waited between cards: a card next
    bool away = false;            // without --wait: its device went since its last card
    CardStatus::Counts counts;
    long cards = 0;
    std::optional<CardStatus> last;  // its last ended card
};

class Station {
public:
    Station(const Options& options, const WriteOutcome& job, const StationIo& io)
        : options_(options), job_(job), io_(io), slots_(job.cards.size()) {
        for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].card = job.cards[i];
    }

    int Run() {
        Say(io_.events,
            "Enter: a card on every waiting port; q: end once the running cards have ended." +
            std::string(options_.waitSeconds > 0
                            ? " A port greets for its next card once its card is taken out."
                            : " A port whose device is unplugged and plugged again starts its "
                              "next card by itself."));
        for (Slot& slot : slots_) Start(slot, false, true);
        io_.view->Started(Cards());
        SteadyTime now = std::chrono::steady_clock::now();
        SteadyTime nextTick = now + io_.view->TickEvery();
        SteadyTime nextLook = now + DeviceComeBackLookMs;
        SteadyTime nextState = now;
        for (;;) {
            std::vector<ChildProcess*> children;
            for (Slot& slot : slots_) {
                if (slot.running) children.push_back(slot.run.Child());
            }
            if (ending_ && children.empty()) break;
            const auto timeout = std::clamp(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::min(nextTick, nextLook) - now),
                std::chrono::milliseconds(1), StationInputLookMs);
            if (children.empty() && inputEnded_) {
                std::this_thread::sleep_for(timeout);  // nothing to read, nothing running
            } else if (children.empty()) {
                Operator(timeout);
            } else {
                WaitForChildren(children, timeout);
            }
            now = std::chrono::steady_clock::now();
            if (InterruptRequested()) Interrupt(now);
            // What the cards said comes first: a port whose card has just answered is no longer
            // waiting when the operator's line is looked at.
            for (Slot& slot : slots_) {
                if (slot.running && slot.run.Follow(slot.card, now, *io_.view)) Ended(slot);
            }
            if (!children.empty() && !inputEnded_) Operator(std::chrono::milliseconds(0));
            Remote();
            if (now >= nextLook) {
                LookForDevices();
                nextLook = now + DeviceComeBackLookMs;
            }
            if (now >= nextTick) {
                io_.view->Tick(Cards(), now);
                nextTick = now + io_.view->TickEvery();
            }
            if (now >= nextState || stateChanged_) {
                Tell();
                nextState = now + StationStateEveryMs;
            }
        }
        Tell();
        io_.view->Stopped(Cards());
        std::fprintf(io_.events, "station ended; totals: %s\n", TotalsText().c_str());
        for (const Slot& slot : slots_) {
            std::fprintf(io_.events, "  %s: %s\n", slot.card.port.c_str(),
                         CountsText(slot.counts).c_str());
        }
        std::fflush(io_.events);
        return CombinedStatus(statuses_);
    }

private:
    std::vector<CardStatus> Cards() const {
        std::vector<CardStatus> cards;
        for (const Slot& slot : slots_) cards.push_back(slot.card);
        return cards;
    }

    // A line that stays: above the view's live lines when it has them, else on `out`.
    void Say(std::FILE* out, const std::string& line) {
        if (io_.view->Say(line)) return;
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    }

    double CardsPerHour() const {
        const double hours =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() /
            3600;
        return hours > 0 ? static_cast<double>(totals_.written) / hours : 0.0;
    }

    std::string TotalsText() const {
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.1f cards per hour", CardsPerHour());
        return CountsText(totals_) + ", " + rate;
    }

    // Tells those who watch from elsewhere what the station is doing.
    void Tell() {
        stateChanged_ = false;
        if (!io_.changed) return;
        StationState state;
        for (const Slot& slot : slots_) state.ports.push_back({slot.card, slot.last});
        state.totals = totals_;
        state.cardsPerHour = CardsPerHour();
        state.ending = ending_;
        io_.changed(state);
    }

    // What was asked from elsewhere, as if the operator had typed it.
    void Remote() {
        if (!io_.commands) return;
        for (const StationCommand command : io_.commands()) {
            switch (command) {
                case StationCommand::NextCard:
                    if (!ending_) NextOnEveryWaitingPort();
                    break;
                case StationCommand::Stop:
                    End();
                    break;
            }
        }
    }

    // A card on `slot`'s port: a card process, or with `next` one that first waits for the
    // card in place to be taken out and the next one to answer.
    void Start(Slot& slot, bool next, bool first = false) {
        CardStatus card;
        card.port = slot.card.port;
        if (first) {
            card = slot.card;  // as the check found it
        } else {
            LookUpPort(card, !options_.log.empty());  // a re-plugged port may bring another
            card.awaited = next;  // the card that answers may come through another adapter
        }
        card.started = card.phaseStarted = std::chrono::steady_clock::now();
        // A card's own process waits --wait for its answer; one that first waits for the next
        // card greets without a bound, then writes at once.
        card.wait = std::chrono::seconds(next ? 0 : options_.waitSeconds);
        card.writeEnd = ImageEnd(options_.tail, *job_.imageBytes);
        card.phase = next ? CardPhase::TakeOut : CardPhase::Greeting;
        card.station = slot.counts;
        slot.card = std::move(card);
        slot.stopping = slot.startWhenEnded = false;
        slot.running = slot.run.Start(options_, slot.card, job_.imageSha256, next);
        stateChanged_ = true;
        io_.view->Changed(slot.card);
        if (!slot.running) Ended(slot);
    }

    // Waits for the next card without a process: Enter, or the device coming back.
    void Idle(Slot& slot) {
        CardStatus card;
        card.port = slot.card.port;
        card.device = slot.card.device;
        card.phase = CardPhase::NextCard;
        card.started = card.phaseStarted = std::chrono::steady_clock::now();
        card.station = slot.counts;
        slot.card = std::move(card);
        slot.away = !DevicePresent(PortDevicePath(slot.card.port));
        io_.view->Changed(slot.card);
    }

    void Ended(Slot& slot) {
        slot.running = false;
        // Stopped for Enter just as its card answered: the card is written at once, from the
        // start; the stopped run is not a card of its own.
        if (slot.startWhenEnded && !ending_ && *slot.card.result == CardResult::Interrupted) {
            return Start(slot, false);
        }
        // A process that ended between cards found no card: nothing to count. Stopped, it did
        // as it was told; else (it could not be started, the image changed) it is not started
        // again by itself, which would only fail again: the port waits for Enter or its device.
        if (BetweenCards(slot.card.phase)) {
            if (ending_) {
                slot.card.finished = false;  // the station ends with it as it was
                return;
            }
            if (*slot.card.result != CardResult::Interrupted) {
                Say(io_.events, slot.card.port + ": cannot wait for the next card: " +
                                    OutcomeText(slot.card) +
                                    " (Enter, or the port's device plugged again, starts one)");
            } else if (slot.startWhenEnded) {
                return Start(slot, false);
            }
            return Idle(slot);
        }
        const bool written = *slot.card.result == CardResult::Success;
        ++(written ? slot.counts.written : slot.counts.failed);
        ++(written ? totals_.written : totals_.failed);
        statuses_.push_back(StatusOf(*slot.card.result));
        const StationCount count{++slot.cards, ++stationCards_};
        slot.card.station = slot.counts;
        slot.last = slot.card;
        stateChanged_ = true;
        io_.view->Changed(slot.card);
        if (io_.ended) io_.ended(slot.card, count);
        if (io_.results) {  // a stream of its own (a file, a pipe): not the live lines' terminal
            std::fprintf(io_.results, "%s\n", ResultText(slot.card).c_str());
            std::fflush(io_.results);
        } else {
            Say(io_.events, ResultText(slot.card));
        }
        Say(io_.events, slot.card.port + ": card " + std::to_string(count.portCard) +
                            " ended; totals: " + TotalsText());
        if (ending_ || InterruptRequested()) return;  // Ctrl-C: nothing more starts
        if (options_.waitSeconds > 0) return Start(slot, true);
        Idle(slot);
    }

    void Operator(std::chrono::milliseconds timeout) {
        for (;;) {
            std::string line;
            switch (ReadOperatorLine(timeout, &line)) {
                case OperatorInput::Line:
                    if (line == "q" || line == "Q") {
                        End();
                    } else if (!ending_) {
                        NextOnEveryWaitingPort();
                    }
                    timeout = std::chrono::milliseconds(0);
                    continue;  // several lines may wait
                case OperatorInput::End:
                    inputEnded_ = true;
                    if (io_.inputEndsStation) End();
                    return;
                case OperatorInput::Interrupted:
                case OperatorInput::Timeout:
                    return;
            }
        }
    }

    // Enter: every port that has no card being written starts one now; one that greets for its
    // next card stops greeting first (it holds the port).
    void NextOnEveryWaitingPort() {
        for (Slot& slot : slots_) {
            if (!slot.running) {
                Start(slot, false);
            } else if (BetweenCards(slot.card.phase) && !slot.stopping) {
                slot.run.Child()->CloseInput();
                slot.stopping = slot.startWhenEnded = true;
            }
        }
    }

    // q or the end of the input: nothing more starts; the ports that wait between cards stop.
    void End() {
        if (ending_) return;
        ending_ = true;
        stateChanged_ = true;
        for (Slot& slot : slots_) {
            slot.startWhenEnded = false;
            if (slot.running && BetweenCards(slot.card.phase) && !slot.stopping) {
                slot.run.Child()->CloseInput();
                slot.stopping = true;
            }
        }
    }

    // Ctrl-C: every process is told to stop, and killed when it does not in time.
    void Interrupt(SteadyTime now) {
        if (!interrupted_) {
            interrupted_ = true;
            stopAt_ = now;
            ending_ = true;
            for (Slot& slot : slots_) {
                slot.startWhenEnded = false;
                if (slot.running && !slot.stopping) {
                    slot.run.Child()->CloseInput();
                    slot.stopping = true;
                }
            }
        } else if (now - stopAt_ > CardStopGraceSeconds) {
            for (Slot& slot : slots_) {
                if (slot.running) slot.run.Child()->Kill();
            }
        }
    }

    // Without --wait: a waiting port whose device went away and came back has its next card.
    void LookForDevices() {
        if (ending_) return;
        for (Slot& slot : slots_) {
            if (slot.running) continue;
            const bool present = DevicePresent(PortDevicePath(slot.card.port));
            if (!present) {
                slot.away = true;
            } else if (slot.away) {
                Start(slot, false);
            }
        }
    }

    const Options& options_;
    const WriteOutcome& job_;
    const StationIo& io_;
    std::vector<Slot> slots_;
    const SteadyTime start_ = std::chrono::steady_clock::now();
    CardStatus::Counts totals_;
    long stationCards_ = 0;
    std::vector<ExitStatus> statuses_;
    bool ending_ = false;
    bool interrupted_ = false;
    bool stateChanged_ = false;  // a card started or ended since the station was last told
    bool inputEnded_ = false;    // standard input has ended: no more lines will come
    SteadyTime stopAt_{};
};

}  // namespace

int RunStation(const Options& options, const WriteOutcome& job, const StationIo& io) {
    return Station(options, job, io).Run();
}
