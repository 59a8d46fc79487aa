// The serial link to the card: a port object that owns the open port, its speed, the frame
// awaiting its reply, the reply deadline, the resend count and the timing of replies. One object
// per run; objects for different ports are independent.
#pragma once

#include <cstdint>
#include <string>

#include "link/Frames.h"
#include "link/Port.h"
#include "link/SteadyClock.h"
#include "link/Timeouts.h"

inline constexpr const char* PortGoneReason = "The port's device is gone (unplugged).";

inline constexpr std::int32_t GreetingBaud = 19200;
inline constexpr std::int32_t TransferBaud = 115200;

// A card that does not echo the command byte of each frame as the first byte of its reply.
inline constexpr int NoEcho = -1;

class SerialLink {
public:
    SerialLink() = default;
    ~SerialLink() { ClosePort(); }
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Opens and configures the port `name` ("COM1".."COM20" or a device path) as a raw 8N1 line
    // at `baud`. Returns "" when it could, else why not in words (the port is then closed).
    // Shows nothing: what to show is the caller's.
    std::string OpenPort(const std::string& name, std::int32_t baud);
    void ClosePort();  // drops both queues and closes; a second call does nothing
    bool IsOpen() const { return port_.IsOpen(); }
    // The port itself, to look at (its line settings); closed while IsOpen is false.
    const Port& Device() const { return port_; }

    // Writes `frame` (sealed), resets the resend count and arms the reply deadline.
    void SendFrame(const Frame& frame);
    // Writes the same bytes again, counts the resend and arms the deadline.
    void ResendFrame();

    // Bytes waiting in the receive queue; 0 when the query fails.
    std::uint32_t PendingInput() const;

    // Reads the awaited reply (its length and the checksum) into the reply buffer. A failed or
    // short read leaves a reply whose checksum is bad, so stale bytes are never taken for a good
    // reply; it then returns false.
    bool ReadReply();
    const std::uint8_t* Reply() const { return rx_; }
    // The reply whole, checksum included, is intact.
    bool ReplyIntact() const { return FrameChecksum(rx_, tx_.replyLength + 1) == 0; }
    std::uint32_t ReplySize() const { return static_cast<std::uint32_t>(tx_.replyLength) + 1; }
    const Frame& Sent() const { return tx_; }  // the frame awaiting its reply, sealed

    // Reads away whatever waits in the receive queue; returns the count. At a passed deadline the
    // bytes waiting cannot be the reply to the frame (a whole one would have been read): noise,
    // or the start of a cut reply, which would otherwise spoil every later reply count.
    std::uint32_t DiscardInput();

    // After a good reply to a frame that went out 1 + `owed` times, the card may still answer the
    // extra transmissions. Reads away up to `owed` whole replies as they come, waiting at most
    // OwedReplyWaitNs() in all, so that the next reply belongs to the next frame. What else waits
    // is the caller's to discard before its next frame. With `echoed` (0 to 255: the card echoes
    // the command byte), a reply that begins with another byte answers an earlier frame: it is
    // read away too, but does not count as owed, and its size is added to *strayBytes. Returns
    // the count of owed replies read away.
    int DiscardOwedReplies(std::int32_t owed, int echoed, std::uint32_t* strayBytes);
    // How long DiscardOwedReplies waits: as long as any reply may take (the whole reply wait),
    // not a bound learned from earlier replies: a card whose twin reply came 300 ms after the
    // first, past a learned 100 ms, had every later acknowledgement taken for the frame before it.
    static std::int64_t OwedReplyWaitNs();

    void ArmReplyDeadline(int seconds);
    bool ReplyDeadlinePending() const;

    // Waits until the reply being awaited may be complete or the deadline has passed, given the
    // count that PendingInput last reported. Spins for a few microseconds before it blocks, so a
    // prompt reply is seen as fast as by a busy loop; never waits past the deadline, and never
    // longer than MaxWaitSliceNs at a time. Returns at once, with Gone() true, on a hang-up.
    void WaitForReply(std::uint32_t pending);

    // The port hung up (a pulled USB adapter: hang-up, then EIO on every call, and its device
    // node goes). Nothing can come from that port again; cleared by OpenPort.
    bool Gone() const { return gone_; }
    std::int32_t ResendCount() const { return resendCount_; }

private:
    void WriteFrame();
    std::int64_t ExchangeLineNs() const;
    void SteerLateBy(bool wholeAtTheWake, std::int64_t lineNs);
    void NotePace(std::int64_t took, std::int64_t lineNs);
    enum class Seen;
    void NoteInput(Seen seen);
    std::int64_t SpinUntilNs() const;
    std::int64_t ReplyDueNs() const;
    std::int64_t UntilDeadlineNs() const;

    Port port_;
    bool gone_ = false;
    std::int32_t baudSetting_ = GreetingBaud;
    Frame tx_;                               // the frame awaiting its reply, sealed
    std::uint8_t rx_[FrameBufferSize] = {};  // the last reply read
    std::int32_t resendCount_ = 0;           // resends of tx_ since its SendFrame
    std::int32_t replyDeadline_ = 0;         // whole seconds of the link clock

    // The timing of replies, which decides how each reply is awaited (SerialLink.cpp).
    std::int64_t sentAtNs_ = 0;   // when the frame now awaiting its reply was written
    bool firstInputSeen_ = true;  // input has arrived since that write
    std::uint32_t framesWritten_ = 0;
    bool replyTimeKnown_ = false;   // a reply has been timed since the object was made
    std::int64_t replyTimeNs_ = 0;  // running estimate of the time from a write to its reply
    std::int64_t lateByNs_ = 0;     // how far past the line time a paced sleep ends
    bool pacedLine_ = false;
    int paceSamples_ = 0;
    std::int64_t quickestPermille_ = 0;
};

// The clock of the reply deadline: steady, counted in nanoseconds. It is the process's one test
// seam for time: tests put in a fixed clock for the deadline rule, or a faster one (speedup > 1)
// so that deadlines and other bounds on this clock pass in a fraction of real time.
struct LinkClock {
    std::int64_t (*nowNs)();
    std::int64_t speedup;
};
LinkClock SetLinkClock(LinkClock clock);  // returns the clock it replaces
std::int64_t LinkNowNs();
