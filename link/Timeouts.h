// The bounds on time of the link and the transfer: each name carries its unit, each value the
// reason for it. Only the clock-independent ones are std::chrono durations; the link's are counted
// on its own clock (LinkNowNs), which tests may run faster than real time. Those above them live
// with their policy: cards/CardTimeouts.h, station/StationTimeouts.h, windows/WindowTimeouts.h,
// cli/CliTimeouts.h.
#pragma once

#include <chrono>
#include <cstdint>

// --- The link -------------------------------------------------------------------------------

// How long a frame's reply is awaited before the frame goes out again: a card answers within a
// second (two at most while it erases); the deadline is armed in whole seconds of the link clock.
inline constexpr int ReplyWaitSeconds = 2;
// Longest single sleep while a reply is awaited, so that a stop request or a hang-up is seen
// within a tenth of a second.
inline constexpr std::int64_t MaxWaitSliceNs = 100'000'000;
// A reply that comes within this time (a fast line) is awaited by spinning on the queue count:
// blocking in poll() for it would cost about as much again.
inline constexpr std::int64_t SpinWhenRepliesWithinNs = 250'000;
// Longest spin after a write; past it the wait blocks, so a slow card costs no CPU.
inline constexpr std::int64_t SpinAtMostNs = 2'000'000;
// A frame still going out at the close is let go out whole for twice a full frame's line time
// and this much more (a UART's FIFO, an adapter's buffer).
inline constexpr std::int64_t CloseDrainSlackNs = 20'000'000;
// Windows: the bound on the first write of a port, until the port's speed says how long a
// frame takes on the line.
inline constexpr unsigned long FirstWriteMs = 2000;

// --- The transfer ---------------------------------------------------------------------------

// A block that has answered "busy" for this long is taken for a card stuck on an error: an erase
// takes well under a second.
inline constexpr std::int64_t BusyGiveUpSeconds = 60;
// How often a port that is not there yet (--wait), or a fresh one that refuses its open, is
// looked at again: a tenth of a second is nothing beside a card's run.
inline constexpr auto DeviceLookEveryMs = std::chrono::milliseconds(100);
