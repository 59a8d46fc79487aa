// The windows' bounds on time: each name carries its unit, each value the reason for it.
#pragma once

#include <chrono>

// While a run is going the window shows the merged display changes at this rate (50 per
// second): more often than the eye needs, seldom enough to cost the window next to nothing.
inline constexpr int DisplayIntervalMs = 20;
// How long a closing window waits for the worker to close the port and end; past it the
// process ends at once rather than tear the window down under a live thread.
inline constexpr auto WindowCloseWaitMs = std::chrono::milliseconds(1000);
// The status line is worked out again at most this often: four times a second, so that the
// seconds it counts move smoothly, without formatting it for every frame.
inline constexpr int StatusLineEveryMs = 250;
