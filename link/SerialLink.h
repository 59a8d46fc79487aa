// The serial link to the card: one process-wide link, driven as free functions.
#pragma once

#include <cstdint>
#include <string>

#include "Port.h"
#include "SteadyClock.h"
#include "Timeouts.h"

extern std::string PortName;        // "COM1".."COM20" or a device path; empty: nothing selected
extern std::int32_t BaudSetting;    // speed for the next OpenPort
extern NativePort PortHandle;       // the port of the last OpenPort; InvalidPort after a failure
extern NativeLine LineSettings;     // read afresh at every open (defined with the port primitives)
extern std::int32_t ResendCount;    // resends of the frame in TxBuffer since its SendFrame
extern std::int32_t ReplyDeadline;  // whole seconds of the link clock
extern std::string
    OpenPortFailure;  // why the last OpenPort failed, in words; empty after a good one
// Set by WaitForReply when the port hung up (a pulled USB adapter: hang-up, then EIO on every
// call, and its device node goes); cleared by OpenPort. Nothing can come from that port again.
extern bool PortGone;
inline constexpr const char* PortGoneReason = "The port's device is gone (unplugged).";

inline constexpr std::int32_t GreetingBaud = 19200;
inline constexpr std::int32_t TransferBaud = 115200;

// Opens and configures the port (raw 8N1 at BaudSetting). On failure shows "Error open port."
// (with the system's reason as detail) once, leaves the port closed and PortHandle invalid, and
// returns false.
bool OpenPort(const std::string& name);
void ClosePort();  // drops both queues and closes; a second call does nothing

void SendFrame();  // appends the checksum, writes the frame, resets ResendCount, arms the deadline
void ResendFrame();  // writes the same bytes again, counts the resend, arms the deadline

// Bytes waiting in the receive queue; 0 when the query fails.
std::uint32_t PendingInput(NativePort handle);

// Reads ReplyLength + 1 bytes into RxBuffer. A failed or short read leaves a reply whose
// checksum is bad, so stale bytes are never taken for a good reply; it then returns false.
bool ReadReply();

// Reads away whatever waits in the receive queue; returns the count. At a passed deadline the
// bytes waiting cannot be the reply to the frame (a whole one would have been read): noise, or
// the start of a cut reply, which would otherwise spoil every later reply count.
std::uint32_t DiscardInput();

// After a good reply to a frame that went out 1 + `owed` times, the card may still answer the
// extra transmissions. Reads away up to `owed` whole replies as they come, waiting at most
// OwedReplyWaitNs() in all, so that the next reply belongs to the next frame. What else waits
// is the caller's to discard before its next frame. With `echoed` (0 to 255: the card echoes the
// command byte), a reply that begins with another byte answers an earlier frame: it is read away
// too, but does not count as owed, and its size is added to *strayBytes. Returns the count of
// owed replies read away.
int DiscardOwedReplies(std::int32_t owed, int echoed, std::uint32_t* strayBytes);
inline constexpr int NoEcho = -1;
// How long DiscardOwedReplies waits: as long as any reply may take (the whole reply wait), not a
// bound learned from earlier replies: a card whose twin reply came 300 ms after the first, past
// a learned 100 ms, had every later acknowledgement taken for the frame before it.
std::int64_t OwedReplyWaitNs();

void ArmReplyDeadline(int seconds);
bool ReplyDeadlinePending();

// Waits until the reply being awaited may be complete or the deadline has passed, given the
// count that PendingInput last reported. Spins for a few microseconds before it blocks, so a
// prompt reply is seen as fast as by a busy loop; never waits past the deadline, and never
// longer than MaxWaitSliceNs at a time. Returns at once, with PortGone set, on a hang-up.
void WaitForReply(std::uint32_t pending);

// The clock of the reply deadline: steady, counted in nanoseconds. Tests put in their own:
// a fixed clock for the deadline rule, or a faster one (speedup > 1) so that deadlines and
// other bounds on this clock pass in a fraction of real time.
struct LinkClock {
    std::int64_t (*nowNs)();
    std::int64_t speedup;
};
LinkClock SetLinkClock(LinkClock clock);  // returns the clock it replaces
std::int64_t LinkNowNs();
