// The command line's bounds: each name carries its unit, each value the reason for it.
#pragma once

#include <chrono>

// The live lines are redrawn five times a second: the figures move smoothly, and a terminal
// over a slow link is not flooded.
inline constexpr auto LiveRedrawEveryMs = std::chrono::milliseconds(200);
// --wait takes at most a day (the manual says 0 to 86400): a longer one is taken for a mistyped
// number rather than waited out.
inline constexpr int MaxWaitSeconds = 24 * 3600;
