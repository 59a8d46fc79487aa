#include "station/CardRate.h"

#include <algorithm>

namespace {

constexpr auto Window = std::chrono::minutes(10);
constexpr std::size_t WindowCards = 20;

using Seconds = std::chrono::duration<double>;

}  // namespace

CardRate::CardRate(std::size_t ports) : ports_(ports) {}

void CardRate::Ended(std::size_t port, Time at, bool written) {
    std::deque<End>& ends = ports_.at(port);
    ends.push_back({at, written});
    // The oldest end is dropped once the window can never start at it again: more than the
    // window's cards follow it and the end after it is older than the window.
    while (ends.size() > WindowCards + 1 && ends[1].at <= at - Window) ends.pop_front();
}

double CardRate::PerHour(Time now) const {
    double perHour = 0;
    for (const std::deque<End>& ends : ports_) {
        if (ends.size() < 2) continue;  // no whole card since the port's first: not measured
        // The window starts at an end: the newest at least Window old, or the one before the
        // last WindowCards, whichever is older.
        std::size_t from = 0;
        while (from + 1 < ends.size() && ends[from + 1].at <= now - Window) ++from;
        const std::size_t lastCards =
            ends.size() > WindowCards + 1 ? ends.size() - WindowCards - 1 : 0;
        from = std::min(from, lastCards);
        const std::size_t cards = ends.size() - 1 - from;
        const long written = std::count_if(ends.begin() + static_cast<long>(from) + 1, ends.end(),
                                           [](const End& e) { return e.written; });
        // Between its ends a port keeps its pace; past one more of its mean cycles with no card
        // the wait counts too, so that a port nobody feeds falls off.
        const double span = Seconds(ends.back().at - ends[from].at).count();
        const double idle = Seconds(now - ends.back().at).count();
        const double counted = std::max(span, span + idle - span / static_cast<double>(cards));
        if (counted > 0) perHour += 3600.0 * static_cast<double>(written) / counted;
    }
    return perHour;
}
