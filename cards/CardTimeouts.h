// The bounds on time of the card processes and of the writer that supervises them: each name
// carries its unit, each value the reason for it.
#pragma once

#include <chrono>

// --- The supervisor ---------------------------------------------------------------------

// The writer: how long the card processes are given to close their ports after a stop before
// they are killed. A card stops before its next frame, so this is more than a reply wait
// (ReplyWaitSeconds) and a frame's drain at the close.
inline constexpr auto CardStopGraceSeconds = std::chrono::seconds(5);
// The writer's longest sleep: what it acts on wakes it by itself (a card's output or end, an
// interruption), so the bound paces only the check of the stop grace; each wake costs a little
// CPU.
inline constexpr auto WriterLongestWaitMs = std::chrono::milliseconds(1000);
// A card process whose output has ended exits in moments: its exit is looked for this soon.
inline constexpr auto ChildExitLookMs = std::chrono::milliseconds(10);

// --- A card's process ---------------------------------------------------------------------

// A card process: at most five progress lines a second, since every line wakes the writer.
inline constexpr auto ProgressSendEveryMs = std::chrono::milliseconds(200);
// On Windows an image that another program holds open for writing is refused until it is
// closed: a refused read is tried again this long (a copy that is just being finished).
inline constexpr auto ImageReadPatienceSeconds = std::chrono::seconds(2);
// udev gives a device node its group and mode moments after the node appears: until then an
// ordinary user's open is refused, so a fresh device's open is tried again this long.
inline constexpr auto FreshDeviceSettleSeconds = std::chrono::seconds(1);

// --- Windows: the console and the children's pipes ------------------------------------------

// Windows: when the console window closes or the session ends, the system ends the process as
// soon as the console handler returns (at most 5 s later on its own); holding the handler this
// long gives the cards the time to close their ports and report.
inline constexpr unsigned long ClosingGraceMs = 4000;
// Windows: the console handler only stores the interrupt flag, so a wait looks at it this often
// (the children, which get Ctrl-C too, wake the wait anyway with their reports).
inline constexpr auto InterruptPollMs = std::chrono::milliseconds(50);
// Windows: one try to cancel the blocked read of standard input waits this long for the thread
// to end; Windows cancels a pipe read at once, Wine cannot, and the tries are then given up.
inline constexpr unsigned long CancelWaitMs = 10;
