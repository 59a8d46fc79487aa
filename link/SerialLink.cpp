#include "SerialLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Frames.h"
#include "Port.h"
#include "WindowRequests.h"

std::string PortName;
std::int32_t BaudSetting = GreetingBaud;
NativePort PortHandle = InvalidPort;
std::int32_t ResendCount = 0;
std::int32_t ReplyDeadline = 0;
std::string OpenPortFailure;
bool PortGone = false;

namespace {

bool portIsOpen = false;  // guards ClosePort: PortHandle keeps its number after the close

std::atomic<std::int64_t (*)()> clockNow{&SteadyNowNs};
std::atomic<std::int64_t> clockSpeedup{1};

constexpr std::int64_t NsPerSecond = 1'000'000'000;
// Replies that come within SpinWhenRepliesWithinNs are awaited by spinning; those that take
// longer (the line time of a frame at 115200 baud is 1 to 15 ms) are awaited blocked, so the
// worker uses next to no CPU. The choice follows a running estimate of the reply time.

std::int64_t sentAtNs = 0;   // when the frame now awaiting its reply was written
bool firstInputSeen = true;  // input has arrived since that write
std::uint32_t framesWritten = 0;
constexpr std::uint32_t ProbeEvery = 16;
constexpr std::int64_t OversleepAtMost = 16;  // a sleep ends within lineNs / 16 of the line time
bool replyTimeKnown = false;                  // a reply has been timed since the link started
std::int64_t replyTimeNs = 0;  // running estimate of the time from a write to its reply

// The time that the frame just written and its reply take on the line at the current speed.
std::int64_t exchangeLineNs() {
    const std::int64_t baud = BaudSetting > 0 ? BaudSetting : GreetingBaud;
    const std::int64_t bytes = std::int64_t{TxLength} + 1 + ReplyLength + 1;
    return bytes * 10 * NsPerSecond / baud;
}

// How long past the line time of the exchange the sleep before a paced reply ends (the card adds
// its own time, a UART's FIFO or a USB adapter's latency). It is moved so that about one reply in
// WokenAfterReplyOneIn is already whole when the worker wakes: a sleep that ends after the reply
// loses line time on every frame, one that ends well before it leaves the poll to be woken by
// every byte of a reply that comes byte by byte. Steered by whether each reply was whole at the
// wake, not by the mean reply time: a mean, with the early replies unseen behind the sleep, kept
// the sleep ending after most replies.
std::int64_t lateByNs = 0;
constexpr std::int64_t WokenAfterReplyOneIn = 5;

void steerLateBy(bool wholeAtTheWake, std::int64_t lineNs) {
    const std::int64_t baud = BaudSetting > 0 ? BaudSetting : GreetingBaud;
    const std::int64_t step = 10 * NsPerSecond / baud / 16;  // a sixteenth of a byte's time
    if (wholeAtTheWake) {
        lateByNs = std::max<std::int64_t>(lateByNs - (WokenAfterReplyOneIn - 1) * step, 0);
    } else {
        lateByNs = std::min(lateByNs + step, lineNs / OversleepAtMost);
    }
}

// Whether the line is paced: on a real line no reply has ever come before its exchange's line
// time. A pseudo-terminal answers at once, however slowly a loaded machine lets the card run some
// of the time: one quick reply shows it. Judged on the fewest replies per window, so that a line
// once judged paced is judged again from fresh samples.
constexpr int PaceWindow = 32;
constexpr std::int64_t PacedAtLeastPermille = 900;  // of the line time
bool pacedLine = false;
int paceSamples = 0;
std::int64_t quickestPermille = 0;

void notePace(std::int64_t took, std::int64_t lineNs) {
    const std::int64_t permille = took * 1000 / std::max<std::int64_t>(lineNs, 1);
    if (permille < PacedAtLeastPermille) pacedLine = false;
    quickestPermille = paceSamples == 0 ? permille : std::min(quickestPermille, permille);
    if (++paceSamples == PaceWindow) {
        pacedLine = quickestPermille >= PacedAtLeastPermille;
        paceSamples = 0;
    }
}

// How the reply was seen. Timed: it came while the worker waited, with no sleep before. After the
// sleep: it came in the poll after a sleep, which ended too soon. Whole at the wake: it was there
// when a sleep ended, having come at some unknown earlier time; only that the card is not later
// than the sleep is known.
enum class Seen { Timed, AfterTheSleep, WholeAtTheWake };

void noteInput(Seen seen = Seen::Timed) {
    if (firstInputSeen) return;
    firstInputSeen = true;
    if (ResendCount > 0) return;  // the reply may be to an earlier transmission
    const std::int64_t lineNs = exchangeLineNs();
    if (seen == Seen::WholeAtTheWake) return steerLateBy(true, lineNs);
    const std::int64_t took = SteadyNowNs() - sentAtNs;
    replyTimeNs = replyTimeKnown ? replyTimeNs + (took - replyTimeNs) / 8 : took;
    replyTimeKnown = true;
    notePace(took, lineNs);
    // One reply held up (a slow erase, say) moves the sleep's end by a step, not by its delay.
    steerLateBy(seen == Seen::Timed && took - lineNs < lateByNs, lineNs);
}

// Spin only right after a write, and only while replies have really been coming within the spin
// window: a card that is slow or silent is awaited blocked from the start, so waiting out a
// silent card costs next to nothing.
std::int64_t spinUntilNs() {
    if (!replyTimeKnown || replyTimeNs >= SpinWhenRepliesWithinNs) return 0;
    return sentAtNs + SpinAtMostNs;
}

// On a paced line no reply can be complete before the frame and the reply have crossed it, and a
// card adds its own time: the worker sleeps until shortly before the reply is whole (lateByNs),
// so that the poll after it is woken by the last byte or two rather than by every byte of a reply
// that comes byte by byte. The sleep ends at most a sixteenth of the line time past the line
// time.
std::int64_t replyDueNs() {
    const std::int64_t lineNs = exchangeLineNs();
    // Every ProbeEvery-th frame is awaited without the sleep, so that the reply time is measured
    // afresh: a sleep must never be what keeps the estimate up (through a pseudo-terminal under
    // load, a few slow replies would otherwise pace a fast line for ever).
    if (!pacedLine || framesWritten % ProbeEvery == 0) return 0;
    return sentAtNs + lineNs + std::min(lateByNs, lineNs / OversleepAtMost);
}

std::int32_t linkSeconds() {
    return static_cast<std::int32_t>(LinkNowNs() / NsPerSecond);
}

// Real nanoseconds until the reply deadline.
std::int64_t untilDeadlineNs() {
    const std::int64_t left = std::int64_t{ReplyDeadline} * NsPerSecond - LinkNowNs();
    return left <= 0 ? 0 : left / clockSpeedup.load();
}

bool failOpen(const std::string& reason) {
    OpenPortFailure = reason;
    RequestMessageBox("Error open port.", reason);
    return false;
}

}  // namespace

LinkClock SetLinkClock(LinkClock clock) {
    LinkClock previous{clockNow.exchange(clock.nowNs), clockSpeedup.load()};
    clockSpeedup.store(clock.speedup < 1 ? 1 : clock.speedup);
    return previous;
}

std::int64_t LinkNowNs() {
    return clockNow.load()();
}

bool OpenPort(const std::string& name) {
    const std::string device = PortDevicePath(name);
    if (device.empty()) {
        PortHandle = InvalidPort;
        return failOpen(name.empty() ? "No port is selected." : "Unknown port " + name + ".");
    }
    PortHandle = PortOpenExclusive(device.c_str());
    if (PortHandle == InvalidPort) return failOpen(PortErrorReason(PortLastError(), device));
    portIsOpen = true;
    PortGone = false;
    lateByNs = 0;
    pacedLine = false;
    paceSamples = 0;

    const bool configured = PortGetLine(PortHandle, &LineSettings) &&
                            PortMakeLine(&LineSettings, BaudSetting) &&
                            PortSetLine(PortHandle, LineSettings);
    if (!configured) {
        const PortError error = PortLastError();
        ClosePort();  // the port is not left held after a failed set-up
        PortHandle = InvalidPort;
        return failOpen(PortErrorReason(error, device));
    }
    OpenPortFailure.clear();
    return true;
}

void ClosePort() {
    if (!portIsOpen) return;
    portIsOpen = false;
    // A frame still going out is let go out whole (a cut frame would be garbage to the card),
    // for at most twice a full frame's line time; what is left after that is dropped.
    const std::int64_t baud = BaudSetting > 0 ? BaudSetting : GreetingBaud;
    PortDrain(PortHandle, 2 * FrameBufferSize * 10 * NsPerSecond / baud + CloseDrainSlackNs);
    PortPurge(PortHandle);
    PortClose(PortHandle);
}

namespace {
void writeFrame() {
    // A failed write shows up as a missing reply, which the deadline turns into a resend.
    PortWrite(PortHandle, TxBuffer, static_cast<std::size_t>(TxLength) + 1,
              ReplyWaitSeconds * NsPerSecond / clockSpeedup.load());
    sentAtNs = SteadyNowNs();
    firstInputSeen = false;
    ++framesWritten;
}
}  // namespace

void SendFrame() {
    TxBuffer[TxLength] = FrameChecksum(TxBuffer, TxLength);
    writeFrame();
    ResendCount = 0;
    ArmReplyDeadline(ReplyWaitSeconds);
}

void ResendFrame() {
    writeFrame();
    ++ResendCount;
    ArmReplyDeadline(ReplyWaitSeconds);
}

std::uint32_t PendingInput(NativePort handle) {
    std::uint32_t count = 0;
    return PortBytesWaiting(handle, &count) ? count : 0;
}

bool ReadReply() {
    const auto size = static_cast<std::size_t>(ReplyLength) + 1;
    if (PortRead(PortHandle, RxBuffer, size) == size) return true;
    // Spoil the checksum so that whatever the buffer holds fails the reply check.
    RxBuffer[ReplyLength] = static_cast<std::uint8_t>(FrameChecksum(RxBuffer, ReplyLength) + 1);
    return false;
}

std::uint32_t DiscardInput() {
    std::uint8_t scratch[FrameBufferSize];
    std::uint32_t discarded = 0;
    // Bounded: a line that never stops delivering must not keep the caller here.
    for (int round = 0; round < 16; ++round) {
        const std::uint32_t pending =
            std::min<std::uint32_t>(PendingInput(PortHandle), sizeof scratch);
        if (pending == 0) break;
        const std::size_t n = PortRead(PortHandle, scratch, pending);
        discarded += static_cast<std::uint32_t>(n);
        if (n == 0) break;
    }
    return discarded;
}

std::int64_t OwedReplyWaitNs() {
    return NsPerSecond * ReplyWaitSeconds / clockSpeedup.load();
}

int DiscardOwedReplies(std::int32_t owed, int echoed, std::uint32_t* strayBytes) {
    const auto size = static_cast<std::uint32_t>(ReplyLength) + 1;
    const std::int64_t until = SteadyNowNs() + OwedReplyWaitNs();
    std::uint8_t scratch[FrameBufferSize];
    int collected = 0;
    while (collected < owed) {
        if (PendingInput(PortHandle) >= size) {
            if (PortRead(PortHandle, scratch, size) != size) break;
            if (echoed != NoEcho && scratch[0] != echoed) {
                *strayBytes += size;
            } else {
                ++collected;
            }
            continue;
        }
        const std::int64_t left = until - SteadyNowNs();
        if (left <= 0 || PortWaitInput(PortHandle, left, size) == PortWait::Hangup) break;
    }
    return collected;
}

void ArmReplyDeadline(int seconds) {
    ReplyDeadline = linkSeconds() + seconds;
}

bool ReplyDeadlinePending() {
    return linkSeconds() < ReplyDeadline;
}

void WaitForReply(std::uint32_t pending) {
    const auto expected = static_cast<std::uint32_t>(ReplyLength) + 1;
    std::int64_t slice = std::min(untilDeadlineNs(), MaxWaitSliceNs);
    if (slice <= 0) return;
    if (pending > 0) {
        // Part of a reply (wait for the line time of the rest) or surplus bytes, which no
        // count can cure (wait out the deadline in slices rather than spin on it).
        const std::int64_t baud = BaudSetting > 0 ? BaudSetting : GreetingBaud;
        const std::int64_t rest =
            pending < expected ? std::int64_t{expected - pending} * 10 * NsPerSecond / baud : slice;
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min(std::max(rest, std::int64_t{50'000}), slice)));
        return;
    }
    const std::int64_t asleepNs = std::min(replyDueNs() - SteadyNowNs(), slice);
    if (asleepNs > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(asleepNs));
        if (asleepNs == slice) return;
        slice -= asleepNs;
        if (PendingInput(PortHandle) >= expected) return noteInput(Seen::WholeAtTheWake);
    }
    const std::int64_t spinUntil = std::min(spinUntilNs(), SteadyNowNs() + slice);
    while (SteadyNowNs() < spinUntil) {
        if (PendingInput(PortHandle) != 0) return noteInput();
    }
    switch (PortWaitInput(PortHandle, slice, expected)) {
        case PortWait::Input:
            noteInput(asleepNs > 0 ? Seen::AfterTheSleep : Seen::Timed);
            break;
        case PortWait::Timeout:
            break;
        case PortWait::Hangup:
            PortGone = true;  // a pulled adapter: nothing will arrive, resends cannot help
            break;
    }
}
