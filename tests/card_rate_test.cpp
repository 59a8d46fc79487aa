// The station's cards per hour: measured between the cards' ends, over the last 10 minutes or
// the last 20 cards, never from the station's first seconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/CardRate.h"

namespace {

using Time = CardRate::Time;
using std::chrono::duration_cast;

Time At(double seconds) {
    return Time() + duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
}

// A port's cards: the first ends at `first`, then one every `cycle` seconds (`cards` in all).
struct Cards {
    std::size_t port;
    double first, cycle;
    int cards;
    bool everyOtherFails = false;
};

struct Case {
    std::string what;
    std::vector<Cards> runs;
    double now;  // seconds
    double perHour;
};

TEST(CardRate, Cases) {
    const Case cases[] = {
        // The complaint: 16 cards in place at the start, all ended within a second of 8 s.
        {"sixteen first cards: no rate yet",
         [] {
             std::vector<Cards> runs;
             for (std::size_t p = 0; p < 16; ++p) runs.push_back({p, 8.0 + 0.03 * p, 0, 1});
             return runs;
         }(),
         8.5, 0},
        {"no card yet", {}, 100, 0},
        // 64 KiB: 6.64 s of line and a 11.36 s swap, 18 s a card.
        {"one port at its pace, just after a card", {{0, 6.64, 18, 5}}, 6.64 + 4 * 18, 200},
        {"one port at its pace, between two cards", {{0, 6.64, 18, 5}}, 6.64 + 4 * 18 + 17, 200},
        {"four ports at one pace, started apart",
         {{0, 6.6, 18, 6}, {1, 7.1, 18, 6}, {2, 9.0, 18, 6}, {3, 6.9, 18, 6}},
         100,
         800},
        {"a port with its first card only adds nothing",
         {{0, 6.6, 18, 6}, {1, 7.0, 0, 1}},
         100,
         200},
        {"a failed card every other: half the written cards",
         {{0, 6.6, 18, 9, true}},
         6.6 + 8 * 18,
         100},
        // Its pace held for one more cycle, then the wait counts: 4 cards over 72 + 36 - 18 s.
        {"a port nobody feeds falls off", {{0, 0, 18, 5}}, 72 + 36, 160},
        // An hour at 18 s, then 10 minutes at 9 s: the old pace is forgotten.
        {"the last 10 minutes", {{0, 0, 18, 201}, {0, 3600 + 9, 9, 67}}, 3600 + 603, 400},
        // 15 cards at 120 s, then 10 minutes at 60 s: the last 20 cards (10 of each) hold more
        // than the 10 minutes.
        {"a slow port: the last 20 cards", {{0, 0, 120, 15}, {0, 1680 + 60, 60, 10}}, 2280, 40},
    };
    for (const Case& c : cases) {
        CardRate rate(16);
        for (const Cards& run : c.runs) {
            for (int i = 0; i < run.cards; ++i) {
                rate.Ended(run.port, At(run.first + run.cycle * i),
                           !(run.everyOtherFails && i % 2 == 1));
            }
        }
        EXPECT_NEAR(rate.PerHour(At(c.now)), c.perHour, 0.01 * c.perHour + 1e-9) << c.what;
    }
}

}  // namespace
