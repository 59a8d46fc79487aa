#include "Rounds.h"

#include <algorithm>
#include <map>

#include "Console.h"
#include "Display.h"
#include "Port.h"
#include "System.h"
#include "Timeouts.h"

namespace {

struct Tally {
    long written = 0;
    long failed = 0;
};

std::string tallyText(const Tally& t) {
    return std::to_string(t.written) + " written, " + std::to_string(t.failed) + " failed";
}

void printTotals(std::FILE* out, const std::vector<CardStatus>& ports,
                 const std::map<std::string, Tally>& tallies, const Tally& all, int round,
                 double hours) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f cards per hour",
                  hours > 0 ? static_cast<double>(all.written) / hours : 0.0);
    std::fprintf(out, "round %d ended; totals: %s, %s\n", round, tallyText(all).c_str(), rate);
    for (const CardStatus& port : ports) {
        std::fprintf(out, "  %s: %s\n", port.port.c_str(),
                     tallyText(tallies.at(port.port)).c_str());
    }
}

}  // namespace

int RunRounds(const Options& options, const WriteOutcome& job, const RoundsIo& io) {
    const std::vector<CardStatus>& ports = job.cards;
    std::map<std::string, Tally> tallies;
    for (const CardStatus& p : ports) tallies[p.port];
    Tally all;
    std::vector<ExitStatus> statuses;
    std::vector<bool> next(ports.size(), true);   // the ports of the next round
    std::vector<bool> away(ports.size(), false);  // its device went away since its last card
    const SteadyTime start = std::chrono::steady_clock::now();

    for (int round = 1;; ++round) {
        WriteOutcome outcome = job;
        outcome.cards.clear();
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (next[i]) outcome.cards.push_back(ports[i]);
        }
        // Each card's record names the adapter it was written through, not the first round's.
        if (round > 1) {
            for (CardStatus& card : outcome.cards) LookUpPort(card, !options.log.empty());
        }
        if (io.terminal) std::fputs("\x1b[H\x1b[2J", io.events);  // one screen, redrawn
        std::fprintf(io.events, "round %d on %zu port%s\n", round, outcome.cards.size(),
                     outcome.cards.size() == 1 ? "" : "s");
        std::fflush(io.events);
        RunJob(options, outcome, *io.makeView(),
               [&](const CardStatus& card) { io.ended(card, round); });

        PrintResults(io.results, options, outcome);
        for (const CardStatus& card : outcome.cards) {
            Tally& t = tallies[card.port];
            const bool written = *card.result == CardResult::Success;
            ++(written ? t.written : t.failed);
            ++(written ? all.written : all.failed);
            statuses.push_back(StatusOf(*card.result));
        }
        if (options.json) {
            std::fputs(ResultsJson(options, outcome, round).c_str(), stdout);
        }
        std::fflush(stdout);
        const double hours =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3600;
        printTotals(io.events, ports, tallies, all, round, hours);
        if (InterruptRequested()) return ExitInterrupted;

        std::fprintf(io.events,
                     "Enter: next round on every port; q: end. A port whose device is unplugged "
                     "and plugged again starts by itself.\n");
        std::fflush(io.events);
        std::fill(next.begin(), next.end(), false);
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (!DevicePresent(PortDevicePath(ports[i].port))) away[i] = true;
        }
        for (bool waiting = true; waiting;) {
            std::string line;
            switch (ReadOperatorLine(DeviceComeBackLookMs, &line)) {
                case OperatorInput::Line:
                    if (line == "q" || line == "Q") return CombinedStatus(statuses);
                    std::fill(next.begin(), next.end(), true);
                    waiting = false;
                    break;
                case OperatorInput::End:
                case OperatorInput::Interrupted:
                    return CombinedStatus(statuses);
                case OperatorInput::Timeout:
                    for (std::size_t i = 0; i < ports.size(); ++i) {
                        const bool present = DevicePresent(PortDevicePath(ports[i].port));
                        if (!present) {
                            away[i] = true;
                        } else if (away[i]) {
                            next[i] = true;
                            waiting = false;
                        }
                    }
                    break;
            }
        }
        std::fill(away.begin(), away.end(), false);
    }
}
