// Every bound on time in the program, in one place: each name carries its unit, each value the
// reason for it. Only the clock-independent ones are std::chrono durations; the link's are counted
// on its own clock (LinkNowNs), which tests may run faster than real time.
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

// --- The windows ----------------------------------------------------------------------------

// While a run is going the window shows the merged display changes at this rate (50 per
// second): more often than the eye needs, seldom enough to cost the window next to nothing.
inline constexpr int DisplayIntervalMs = 20;
// How long a closing window waits for the worker to close the port and end; past it the
// process ends at once rather than tear the window down under a live thread.
inline constexpr auto WindowCloseWaitMs = std::chrono::milliseconds(1000);
// The status line is worked out again at most this often: four times a second, so that the
// seconds it counts move smoothly, without formatting it for every frame.
inline constexpr int StatusLineEveryMs = 250;

// --- korvex-write ---------------------------------------------------------------------------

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
// The live lines are redrawn five times a second: the figures move smoothly, and a terminal
// over a slow link is not flooded.
inline constexpr auto LiveRedrawEveryMs = std::chrono::milliseconds(200);
// --repeat: how often the waiting ports are looked at for a device that was unplugged and comes
// back; a quarter of a second is quicker than a person plugging in the next card.
inline constexpr auto DeviceComeBackLookMs = std::chrono::milliseconds(250);
// --repeat: how soon a line from the operator is seen while cards run (the cards' output wakes
// the writer by itself).
inline constexpr auto StationInputLookMs = std::chrono::milliseconds(100);
// --repeat --serve: the page and the API are told what the station is doing this often (and at
// once when a card starts or ends): the tiles move smoothly, and a client costs little.
inline constexpr auto StationStateEveryMs = std::chrono::milliseconds(500);
// --repeat --serve: at the station's end the server's connections are given this long to end; a
// client that holds one longer does not keep the writer from ending.
inline constexpr auto ServerStopWaitMs = std::chrono::milliseconds(2000);
// --wait takes at most a day (the manual says 0 to 86400): a longer one is taken for a mistyped
// number rather than waited out.
inline constexpr int MaxWaitSeconds = 24 * 3600;

// A card process: at most five progress lines a second, since every line wakes the writer.
inline constexpr auto ProgressSendEveryMs = std::chrono::milliseconds(200);
// On Windows an image that another program holds open for writing is refused until it is
// closed: a refused read is tried again this long (a copy that is just being finished).
inline constexpr auto ImageReadPatienceSeconds = std::chrono::seconds(2);
// How often a port that is not there yet (--wait), or a fresh one that refuses its open, is
// looked at again: a tenth of a second is nothing beside a card's run.
inline constexpr auto DeviceLookEveryMs = std::chrono::milliseconds(100);
// udev gives a device node its group and mode moments after the node appears: until then an
// ordinary user's open is refused, so a fresh device's open is tried again this long.
inline constexpr auto FreshDeviceSettleSeconds = std::chrono::seconds(1);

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
