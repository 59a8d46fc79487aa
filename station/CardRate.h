// Cards per hour as the station is doing now, not since its start. Each port is measured between
// the ends of its own cards: its first card (in place when the station started, so without a
// swap) only starts its measure, so the figure never comes from the station's first seconds. A
// port's window is its last 10 minutes or its last 20 cards, whichever holds more cards (a slow
// port has few cards in 10 minutes); the station's rate is the sum of its ports'.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

class CardRate {
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit CardRate(std::size_t ports);

    // A card ended on `port` at `at` (in order of time); only written cards are counted, but
    // every card's end marks the port's pace.
    void Ended(std::size_t port, Time at, bool written);

    // Written cards per hour at `now`; 0 until some port has ended a card after its first.
    double PerHour(Time now) const;

private:
    struct End {
        Time at;
        bool written;
    };
    std::vector<std::deque<End>> ports_;
};
