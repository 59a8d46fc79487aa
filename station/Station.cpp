#include "station/Station.h"

#include <algorithm>
#include <thread>

#include "cards/Interrupts.h"
#include "link/Port.h"
#include "ports/PortDevice.h"
#include "station/CardRate.h"
#include "station/OperatorInput.h"
#include "station/StationTimeouts.h"
#include "text/Printable.h"

namespace {

// How a port's process finds its card: at once, by the run's own greeting; or between cards, by
// the hello alone, once the card just written is taken out, or (an empty slot) as soon as a card
// answers.
enum class Wait { Run, TakeOut, Empty };

// What the station keeps of one port, beside its card (the card it is writing or waiting for, or
// its last one), which is in the supervisor's place of the same number.
struct Slot {
    bool startWhenEnded = false;  // Enter came while it waited between cards: a card next
    bool away = false;            // without --wait: its device went since its last card
    CardStatus::Counts counts;
    long cards = 0;
    std::optional<CardStatus> last;  // its last ended card
    // What its cards do after their run, as seen: they answer the hello (their silence then
    // says the slot is empty), or stay silent (silence proves nothing); unknown at first.
    std::optional<bool> cardsAnswer;
    bool fromTakeOut = false;  // its process waits for the card just written to be taken out
    SteadyTime restarted{};    // when its greeting was last started again after ending by itself
};

class Station {
public:
    Station(const CardJob& job, const WriteOutcome& checked, const StationIo& io)
        : job_(job),
          checked_(checked),
          io_(io),
          supervisor_(job, checked.imageSha256, *io.view),
          slots_(checked.cards.size()) {
        for (const CardStatus& card : checked.cards) supervisor_.Add(card);
    }

    int Run() {
        Say(io_.events,
            "Enter: a card on every waiting port; q: end once the running cards have ended." +
                std::string(job_.waitSeconds > 0
                                ? " A port greets for its next card once its card is taken out."
                                : " A port whose device is unplugged and plugged again starts its "
                                  "next card by itself."));
        for (std::size_t i = 0; i < slots_.size(); ++i) Start(i, Wait::Run, true);
        io_.view->Started(supervisor_.Cards());
        SteadyTime now = std::chrono::steady_clock::now();
        SteadyTime nextTick = now + io_.view->TickEvery();
        SteadyTime nextLook = now + DeviceComeBackLookMs;
        SteadyTime nextState = now;
        for (;;) {
            const bool running = supervisor_.AnyRunning();
            if (ending_ && !running) break;
            const auto timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::min(nextTick, nextLook) - now),
                                            std::chrono::milliseconds(1), StationInputLookMs);
            if (!running && inputEnded_) {
                std::this_thread::sleep_for(timeout);  // nothing to read, nothing running
            } else if (!running) {
                Operator(timeout);
            }
            // With cards running, the wait is for them: the supervisor's.
            const Supervisor::Round round =
                supervisor_.Follow(running ? timeout : std::chrono::milliseconds(0));
            now = round.now;
            // Ctrl-C: the supervisor stops every process; nothing more starts.
            if (supervisor_.Interrupted() && !ending_) {
                ending_ = true;
                for (Slot& slot : slots_) slot.startWhenEnded = false;
            }
            // What the cards said comes first: a port whose card has just answered is no longer
            // waiting when the operator's line is looked at.
            for (const std::size_t i : round.ended) Ended(i);
            if (running && !inputEnded_) Operator(std::chrono::milliseconds(0));
            Remote();
            if (now >= nextLook) {
                LookForDevices();
                nextLook = now + DeviceComeBackLookMs;
            }
            if (now >= nextTick) {
                io_.view->Tick(supervisor_.Cards(), now);
                nextTick = now + io_.view->TickEvery();
            }
            if (now >= nextState || stateChanged_) {
                Tell();
                nextState = now + StationStateEveryMs;
            }
        }
        Tell();
        io_.view->Stopped(supervisor_.Cards());
        std::fprintf(io_.events, "station ended; totals: %s\n", TotalsText().c_str());
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            std::fprintf(io_.events, "  %s: %s\n", SlotName(supervisor_.Card(i)).c_str(),
                         CountsText(slots_[i].counts).c_str());
        }
        std::fflush(io_.events);
        return CombinedStatus(statuses_);
    }

private:
    // A line that stays: above the view's live lines when it has them, else on `out`.
    void Say(std::FILE* out, const std::string& line) {
        const std::string shown = Printable(line);
        if (io_.view->Say(shown)) return;
        std::fprintf(out, "%s\n", shown.c_str());
        std::fflush(out);
    }

    double CardsPerHour() const { return rate_.PerHour(std::chrono::steady_clock::now()); }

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
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            state.ports.push_back({supervisor_.Card(i), slots_[i].last, WhyNotAgain(i)});
        }
        state.totals = totals_;
        state.cardsPerHour = CardsPerHour();
        state.ending = ending_;
        if (recordsStopped_ && io_.recordsMark) state.records = io_.recordsMark();
        io_.changed(state);
    }

    // What was asked from elsewhere, as if the operator had typed it.
    void Remote() {
        if (!io_.commands) return;
        for (const StationCommand& command : io_.commands()) {
            switch (command.kind) {
                case StationCommand::NextCard:
                    if (!ending_) NextOnEveryWaitingPort();
                    break;
                case StationCommand::Again:
                    if (const auto i = SlotNamed(command.slot)) Again(*i);
                    break;
                case StationCommand::Stop:
                    End();
                    break;
            }
        }
    }

    // A card on port `i`: a card process that greets its card at once, or one that first waits
    // for the card in place to be taken out (or, `Wait::Empty`, for none) and the next one to
    // answer.
    void Start(std::size_t i, Wait wait, bool first = false) {
        Slot& slot = slots_[i];
        const bool next = wait != Wait::Run;
        CardStatus card;
        card.port = supervisor_.Card(i).port;
        card.label = supervisor_.Card(i).label;
        if (first) {
            card = supervisor_.Card(i);  // as the check found it
        } else {
            LookUpPort(card, job_.portDetails);  // a re-plugged port may bring another
            card.awaited = next;  // the card that answers may come through another adapter
        }
        ReadyCard(job_, checked_, card);
        // A card's own process waits --wait for its answer; one that first waits for the next
        // card greets without a bound, then writes at once.
        if (next) card.wait = std::chrono::seconds(0);
        card.phase = wait == Wait::TakeOut ? CardPhase::TakeOut
                     : wait == Wait::Empty ? CardPhase::NextCard
                                           : CardPhase::Greeting;
        card.station = slot.counts;
        if (wait == Wait::TakeOut && slot.last && slot.last->result != RunResult::Success) {
            card.lastFailure =
                slot.last->reason.empty() ? ResultText(*slot.last->result) : slot.last->reason;
        }
        slot.startWhenEnded = false;
        if (recordsStopped_ || (io_.starting && !io_.starting(i, card))) {
            supervisor_.Card(i) = std::move(card);
            return RecordsNotKept(i);
        }
        if (recordsResumed_) {  // said once a card's row is kept, not before
            recordsResumed_ = false;
            Say(io_.events, "records are kept again");
        }
        supervisor_.Card(i) = std::move(card);
        slot.fromTakeOut = wait == Wait::TakeOut;
        const bool started =
            supervisor_.Start(i, next, {wait == Wait::Empty, slot.cardsAnswer.value_or(false)});
        stateChanged_ = true;
        io_.view->Changed(supervisor_.Card(i));
        if (!started) Ended(i);
    }

    // Waits for the next card on port `i` without a process: Enter, or the device coming back.
    void Idle(std::size_t i) {
        CardStatus& last = supervisor_.Card(i);
        CardStatus card;
        card.port = last.port;
        card.label = last.label;
        card.device = last.device;
        card.phase = CardPhase::NextCard;
        card.started = card.phaseStarted = std::chrono::steady_clock::now();
        card.station = slots_[i].counts;
        last = std::move(card);
        slots_[i].away = !DevicePresent(PortDevicePath(last.port));
        io_.view->Changed(last);
    }

    void Ended(std::size_t i) {
        Slot& slot = slots_[i];
        CardStatus& card = supervisor_.Card(i);
        Learn(slot, card);
        // Stopped for Enter just as its card answered: the card is written at once, from the
        // start; the stopped run is not a card of its own.
        if (slot.startWhenEnded && !ending_ && *card.result == RunResult::Interrupted) {
            return Start(i, Wait::Run);
        }
        // A process that ended between cards found no card: nothing to count. Stopped, it did
        // as it was told. Ended by itself (killed, crashed) it is started again, once for each
        // time; not when it refused the image (it would only refuse it again), nor when it ends
        // again at once: the port then waits for Enter or its device.
        if (BetweenCards(card.phase)) {
            if (io_.neverCame) io_.neverCame(i);
            if (ending_) {
                card.finished = false;  // the station ends with it as it was
                return;
            }
            // Stopped for Enter while its card answered in place: written now.
            if (supervisor_.Stopping(i)) {
                if (slot.startWhenEnded) return Start(i, Wait::Run);
                return Idle(i);
            }
            const SteadyTime now = std::chrono::steady_clock::now();
            if (*card.result != RunResult::ReadError &&
                (slot.restarted == SteadyTime{} ||
                 now - slot.restarted >= GreetingRestartAfterMs)) {
                slot.restarted = now;
                Say(io_.events,
                    SlotName(card) + ": its greeting ended (" +
                        (card.reason.empty() ? OutcomeText(card) : Printable(card.reason)) +
                        "); greeting again");
                return Start(i, card.phase == CardPhase::TakeOut ? Wait::TakeOut : Wait::Empty);
            }
            Say(io_.events, SlotName(card) +
                                ": cannot wait for the next card: " + OutcomeText(card) +
                                " (Enter, or the port's device plugged again, starts one)");
            return Idle(i);
        }
        const bool written = *card.result == RunResult::Success;
        ++(written ? slot.counts.written : slot.counts.failed);
        ++(written ? totals_.written : totals_.failed);
        rate_.Ended(i, std::chrono::steady_clock::now(), written);
        statuses_.push_back(ResultExitStatus(*card.result));
        const StationCount count{++slot.cards, ++stationCards_};
        card.station = slot.counts;
        slot.last = card;
        stateChanged_ = true;
        io_.view->Changed(card);
        if (io_.ended) io_.ended(card, count);
        const bool kept = !io_.recordsMark || io_.recordsMark().empty();
        if (io_.results) {  // a stream of its own (a file, a pipe): not the live lines' terminal
            std::fprintf(io_.results, "%s\n", ResultText(card).c_str());
            std::fflush(io_.results);
        } else {
            Say(io_.events, ResultText(card));
        }
        Say(io_.events, SlotName(card) + ": card " + std::to_string(count.portCard) +
                            " ended; totals: " + TotalsText());
        if (ending_ || InterruptRequested()) return;  // Ctrl-C: nothing more starts
        if (!kept) return RecordsNotKept(i);
        if (job_.waitSeconds > 0) return Start(i, Wait::TakeOut);
        Idle(i);
    }

    // What the card written before did after its run, from a process that waited for it to be
    // taken out: it answered, or it stayed silent until a new card answered.
    static void Learn(Slot& slot, const CardStatus& card) {
        if (card.answeredAfterRun) {
            slot.cardsAnswer = true;
        } else if (slot.fromTakeOut && !BetweenCards(card.phase) && slot.last &&
                   slot.last->result == RunResult::Success) {
            slot.cardsAnswer = false;
        }
        slot.fromTakeOut = false;
    }

    // A record could not be kept: no card starts until the operator resumes and the records
    // are kept again; the running cards end and are reported. The mark stays above the live
    // lines, said once, and the exit status says so (4).
    void RecordsNotKept(std::size_t i) {
        if (!recordsStopped_) {
            recordsStopped_ = true;
            stateChanged_ = true;
            statuses_.push_back(ExitLogFailed);
            Say(io_.events, (io_.recordsMark ? io_.recordsMark() : std::string()) +
                                " (no card starts; Enter tries again)");
        }
        Idle(i);
    }

    // Enter or the page's next card while no card starts for the records: they are kept again
    // first.
    bool RecordsResumed() {
        if (!recordsStopped_) return true;
        if (io_.resume && !io_.resume()) {
            Say(io_.events, io_.recordsMark ? io_.recordsMark() : std::string());
            return false;
        }
        recordsStopped_ = false;
        recordsResumed_ = true;
        stateChanged_ = true;
        return true;
    }

    void Operator(std::chrono::milliseconds timeout) {
        for (;;) {
            std::string line;
            switch (ReadOperatorLine(timeout, &line)) {
                case OperatorInput::Line:
                    if (line == "q" || line == "Q") {
                        End();
                    } else if (!ending_) {
                        NamedOrEveryWaitingPort(line);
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

    // An empty line is Enter; a line naming a slot (its port or label) writes that slot's card
    // again; any other names none, and is said so rather than taken for Enter.
    void NamedOrEveryWaitingPort(std::string line) {
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t") + 1);
        if (line.empty()) return NextOnEveryWaitingPort();
        if (const auto i = SlotNamed(line)) return Again(*i);
        Say(io_.events, "no slot is named " + line +
                            " (a PORT or a --label NAME); Enter alone starts a card on every "
                            "waiting slot, q ends the station");
    }

    std::optional<std::size_t> SlotNamed(const std::string& name) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const CardStatus& card = supervisor_.Card(i);
            if (name == card.port || (!card.label.empty() && name == card.label)) return i;
        }
        return std::nullopt;
    }

    // "Write this card again" on slot `i`: said why when it cannot start now.
    void Again(std::size_t i) {
        if (ending_ || !RecordsResumed()) return;
        NextOn(i, true);
    }

    // Enter: every port that has no card being written starts one now, once records are kept.
    void NextOnEveryWaitingPort() {
        if (!RecordsResumed()) return;
        for (std::size_t i = 0; i < slots_.size(); ++i) NextOn(i, false);
    }

    // Why no card can start on port `i` now; empty when one can. A card starts only where one
    // answers: a slot with no process greets until one does; a card in place that answers the
    // hello is written again; an empty slot, or a card that stays silent once written, goes on
    // greeting, and no card is failed for its absence.
    std::string WhyNotAgain(std::size_t i) const {
        if (ending_) return "the station is ending";
        if (!supervisor_.Running(i)) return {};
        const CardStatus& card = supervisor_.Card(i);
        if (!BetweenCards(card.phase)) return "its card is being written";
        if (supervisor_.Stopping(i)) return "its card is starting already";
        if (card.phase == CardPhase::TakeOut && card.answeredAfterRun) return {};
        if (card.phase == CardPhase::PortTrouble) return PhaseText(card);
        return "no card answers in place; the next one is written as it answers";
    }

    // A card on port `i` now, where one can start (said why not, for a slot named or between
    // cards). A port that greets for its next card stops greeting first (it holds the port).
    void NextOn(std::size_t i, bool named) {
        const std::string why = WhyNotAgain(i);
        if (!why.empty()) {
            const bool between = supervisor_.Running(i) &&
                                 BetweenCards(supervisor_.Card(i).phase) &&
                                 !supervisor_.Stopping(i);
            if (named || between) Say(io_.events, SlotName(supervisor_.Card(i)) + ": " + why);
            return;
        }
        if (!supervisor_.Running(i)) return Start(i, Wait::Empty);
        supervisor_.Stop(i);
        slots_[i].startWhenEnded = true;
    }

    // q or the end of the input: nothing more starts; the ports that wait between cards stop.
    void End() {
        if (ending_) return;
        ending_ = true;
        stateChanged_ = true;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            slots_[i].startWhenEnded = false;
            if (supervisor_.Running(i) && BetweenCards(supervisor_.Card(i).phase)) {
                supervisor_.Stop(i);
            }
        }
    }

    // Without --wait: a waiting port whose device went away and came back has its next card.
    void LookForDevices() {
        if (ending_ || recordsStopped_) return;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (supervisor_.Running(i)) continue;
            const bool present = DevicePresent(PortDevicePath(supervisor_.Card(i).port));
            if (!present) {
                slots_[i].away = true;
            } else if (slots_[i].away) {
                Start(i, Wait::Run);
            }
        }
    }

    const CardJob& job_;
    const WriteOutcome& checked_;
    const StationIo& io_;
    Supervisor supervisor_;  // the ports' card processes
    std::vector<Slot> slots_;
    CardRate rate_{slots_.size()};
    CardStatus::Counts totals_;
    long stationCards_ = 0;
    std::vector<ExitStatus> statuses_;
    bool ending_ = false;
    bool recordsStopped_ = false;  // a record could not be kept: no card starts
    bool recordsResumed_ = false;  // resumed since: said with the next card that starts
    bool stateChanged_ = false;    // a card started or ended since the station was last told
    bool inputEnded_ = false;      // standard input has ended: no more lines will come
};

}  // namespace

int RunStation(const CardJob& job, const WriteOutcome& checked, const StationIo& io) {
    return Station(job, checked, io).Run();
}
