// How far a run has come and how long its rest takes, as every front end shows it: the windows'
// status line, the command line's progress lines and the station.
#pragma once

#include <optional>

// A pace (a rate, a time left) is told only once the run has gone on for longer than this: over
// the first chunks it says more about the line's start than about the run.
inline constexpr double PaceAfterSeconds = 0.5;

inline bool HasPace(double seconds) {
    return seconds > PaceAfterSeconds;
}

// The whole percent of `done` (0 to 1), cut, not rounded: 100 only once all is done.
inline int PercentDone(double done) {
    return static_cast<int>(done * 100);
}

// The time the rest takes at the pace so far, where the share `done` (0 to 1) took `seconds`;
// none before there is a pace, or while nothing is done.
inline std::optional<double> SecondsLeftAtPace(double done, double seconds) {
    if (!HasPace(seconds) || done <= 0) return std::nullopt;
    return seconds * (1 - done) / done;
}
