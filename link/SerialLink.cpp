#include "link/SerialLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<std::int64_t (*)()> clockNow{&SteadyNowNs};
std::atomic<std::int64_t> clockSpeedup{1};

constexpr std::int64_t NsPerSecond = 1'000'000'000;
// Every ProbeEvery-th reply is awaited without a paced sleep (see ReplyDueNs).
constexpr std::uint32_t ProbeEvery = 16;
constexpr std::int64_t OversleepAtMost = 16;  // a sleep ends within lineNs / 16 of the line time
// About one reply in this many is already whole when the worker wakes from a paced sleep.
constexpr std::int64_t WokenAfterReplyOneIn = 5;
// Whether the line is paced is judged on the fewest replies per window of this many.
constexpr int PaceWindow = 32;
constexpr std::int64_t PacedAtLeastPermille = 900;  // of the line time

std::int32_t linkSeconds() {
    return static_cast<std::int32_t>(LinkNowNs() / NsPerSecond);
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

// How the reply was seen. Timed: it came while the worker waited, with no sleep before. After the
// sleep: it came in the poll after a sleep, which ended too soon. Whole at the wake: it was there
// when a sleep ended, having come at some unknown earlier time; only that the card is not later
// than the sleep is known.
enum class SerialLink::Seen { Timed, AfterTheSleep, WholeAtTheWake };

// The time that the frame just written and its reply take on the line at the current speed.
std::int64_t SerialLink::ExchangeLineNs() const {
    const std::int64_t bytes = std::int64_t{tx_.length} + 1 + tx_.replyLength + 1;
    return bytes * 10 * NsPerSecond / baudSetting_;
}

// How long past the line time of the exchange the sleep before a paced reply ends (the card adds
// its own time, a UART's FIFO or a USB adapter's latency). It is moved so that about one reply in
// WokenAfterReplyOneIn is already whole when the worker wakes: a sleep that ends after the reply
// loses line time on every frame, one that ends well before it leaves the poll to be woken by
// every byte of a reply that comes byte by byte. Steered by whether each reply was whole at the
// wake, not by the mean reply time: a mean, with the early replies unseen behind the sleep, kept
// the sleep ending after most replies.
void SerialLink::SteerLateBy(bool wholeAtTheWake, std::int64_t lineNs) {
    const std::int64_t step = 10 * NsPerSecond / baudSetting_ / 16;  // a sixteenth of a byte
    if (wholeAtTheWake) {
        lateByNs_ = std::max<std::int64_t>(lateByNs_ - (WokenAfterReplyOneIn - 1) * step, 0);
    } else {
        lateByNs_ = std::min(lateByNs_ + step, lineNs / OversleepAtMost);
    }
}

// Whether the line is paced: on a real line no reply has ever come before its exchange's line
// time. A pseudo-terminal answers at once, however slowly a loaded machine lets the card run some
// of the time: one quick reply shows it. Judged on the fewest replies per window, so that a line
// once judged paced is judged again from fresh samples.
void SerialLink::NotePace(std::int64_t took, std::int64_t lineNs) {
    const std::int64_t permille = took * 1000 / std::max<std::int64_t>(lineNs, 1);
    if (permille < PacedAtLeastPermille) pacedLine_ = false;
    quickestPermille_ = paceSamples_ == 0 ? permille : std::min(quickestPermille_, permille);
    if (++paceSamples_ == PaceWindow) {
        pacedLine_ = quickestPermille_ >= PacedAtLeastPermille;
        paceSamples_ = 0;
    }
}

void SerialLink::NoteInput(Seen seen) {
    if (firstInputSeen_) return;
    firstInputSeen_ = true;
    if (resendCount_ > 0) return;  // the reply may be to an earlier transmission
    const std::int64_t lineNs = ExchangeLineNs();
    if (seen == Seen::WholeAtTheWake) return SteerLateBy(true, lineNs);
    const std::int64_t took = SteadyNowNs() - sentAtNs_;
    replyTimeNs_ = replyTimeKnown_ ? replyTimeNs_ + (took - replyTimeNs_) / 8 : took;
    replyTimeKnown_ = true;
    NotePace(took, lineNs);
    // One reply held up (a slow erase, say) moves the sleep's end by a step, not by its delay.
    SteerLateBy(seen == Seen::Timed && took - lineNs < lateByNs_, lineNs);
}

// Spin only right after a write (for SpinAtMostNs), and only while replies have really been
// coming within SpinWhenRepliesWithinNs: a card that is slow or silent is awaited blocked from
// the start, so waiting out a silent card costs next to nothing.
std::int64_t SerialLink::SpinUntilNs() const {
    if (!replyTimeKnown_ || replyTimeNs_ >= SpinWhenRepliesWithinNs) return 0;
    return sentAtNs_ + SpinAtMostNs;
}

// On a paced line no reply can be complete before the frame and the reply have crossed it, and a
// card adds its own time: the worker sleeps until shortly before the reply is whole (lateByNs_),
// so that the poll after it is woken by the last byte or two rather than by every byte of a reply
// that comes byte by byte. The sleep ends at most a sixteenth of the line time past the line
// time.
std::int64_t SerialLink::ReplyDueNs() const {
    const std::int64_t lineNs = ExchangeLineNs();
    // Every ProbeEvery-th frame is awaited without the sleep, so that the reply time is measured
    // afresh: a sleep must never be what keeps the estimate up (through a pseudo-terminal under
    // load, a few slow replies would otherwise pace a fast line for ever).
    if (!pacedLine_ || framesWritten_ % ProbeEvery == 0) return 0;
    return sentAtNs_ + lineNs + std::min(lateByNs_, lineNs / OversleepAtMost);
}

// Real nanoseconds until the reply deadline.
std::int64_t SerialLink::UntilDeadlineNs() const {
    const std::int64_t left = std::int64_t{replyDeadline_} * NsPerSecond - LinkNowNs();
    return left <= 0 ? 0 : left / clockSpeedup.load();
}

std::string SerialLink::OpenPort(const std::string& name, std::int32_t baud) {
    ClosePort();
    const std::string device = PortDevicePath(name);
    if (device.empty()) return name.empty() ? "No port is selected." : "Unknown port " + name + ".";
    if (!port_.OpenExclusive(device.c_str())) return PortErrorReason(PortLastError(), device);
    gone_ = false;
    baudSetting_ = baud > 0 ? baud : GreetingBaud;
    lateByNs_ = 0;
    pacedLine_ = false;
    paceSamples_ = 0;
    if (!port_.SetUpLine(baudSetting_)) {
        const PortError error = PortLastError();
        ClosePort();  // the port is not left held after a failed set-up
        return PortErrorReason(error, device);
    }
    return {};
}

void SerialLink::ClosePort() {
    if (!port_.IsOpen()) return;
    // A frame still going out is let go out whole (a cut frame would be garbage to the card),
    // for at most twice a full frame's line time; what is left after that is dropped.
    port_.Drain(2 * FrameBufferSize * 10 * NsPerSecond / baudSetting_ + CloseDrainSlackNs);
    port_.Purge();
    port_.Close();
}

void SerialLink::WriteFrame() {
    // A failed write shows up as a missing reply, which the deadline turns into a resend.
    const std::span<const std::uint8_t> bytes = tx_.Sealed();
    port_.Write(bytes.data(), bytes.size(), ReplyWaitSeconds * NsPerSecond / clockSpeedup.load());
    sentAtNs_ = SteadyNowNs();
    firstInputSeen_ = false;
    ++framesWritten_;
}

void SerialLink::SendFrame(const Frame& frame) {
    tx_ = frame;
    WriteFrame();
    resendCount_ = 0;
    ArmReplyDeadline(ReplyWaitSeconds);
}

void SerialLink::ResendFrame() {
    WriteFrame();
    ++resendCount_;
    ArmReplyDeadline(ReplyWaitSeconds);
}

std::uint32_t SerialLink::PendingInput() const {
    std::uint32_t count = 0;
    return port_.BytesWaiting(&count) ? count : 0;
}

bool SerialLink::ReadReply() {
    const std::size_t size = ReplySize();
    if (port_.Read(rx_, size) == size) return true;
    // Spoil the checksum so that whatever the buffer holds fails the reply check.
    rx_[tx_.replyLength] = static_cast<std::uint8_t>(FrameChecksum(rx_, tx_.replyLength) + 1);
    return false;
}

std::uint32_t SerialLink::DiscardInput() {
    std::uint8_t scratch[FrameBufferSize];
    std::uint32_t discarded = 0;
    // Bounded: a line that never stops delivering must not keep the caller here.
    for (int round = 0; round < 16; ++round) {
        const std::uint32_t pending = std::min<std::uint32_t>(PendingInput(), sizeof scratch);
        if (pending == 0) break;
        const std::size_t n = port_.Read(scratch, pending);
        discarded += static_cast<std::uint32_t>(n);
        if (n == 0) break;
    }
    return discarded;
}

std::int64_t SerialLink::OwedReplyWaitNs() {
    return NsPerSecond * ReplyWaitSeconds / clockSpeedup.load();
}

int SerialLink::DiscardOwedReplies(std::int32_t owed, int echoed, std::uint32_t* strayBytes) {
    const std::uint32_t size = ReplySize();
    const std::int64_t until = SteadyNowNs() + OwedReplyWaitNs();
    std::uint8_t scratch[FrameBufferSize];
    int collected = 0;
    while (collected < owed) {
        if (PendingInput() >= size) {
            if (port_.Read(scratch, size) != size) break;
            if (echoed != NoEcho && scratch[0] != echoed) {
                *strayBytes += size;
            } else {
                ++collected;
            }
            continue;
        }
        const std::int64_t left = until - SteadyNowNs();
        if (left <= 0 || port_.WaitInput(left, size) == PortWait::Hangup) break;
    }
    return collected;
}

void SerialLink::ArmReplyDeadline(int seconds) {
    replyDeadline_ = linkSeconds() + seconds;
}

bool SerialLink::ReplyDeadlinePending() const {
    return linkSeconds() < replyDeadline_;
}

void SerialLink::WaitForReply(std::uint32_t pending) {
    const std::uint32_t expected = ReplySize();
    std::int64_t slice = std::min(UntilDeadlineNs(), MaxWaitSliceNs);
    if (slice <= 0) return;
    if (pending > 0) {
        // Part of a reply (wait for the line time of the rest) or surplus bytes, which no
        // count can cure (wait out the deadline in slices rather than spin on it).
        const std::int64_t rest =
            pending < expected ? std::int64_t{expected - pending} * 10 * NsPerSecond / baudSetting_
                               : slice;
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min(std::max(rest, std::int64_t{50'000}), slice)));
        return;
    }
    const std::int64_t asleepNs = std::min(ReplyDueNs() - SteadyNowNs(), slice);
    if (asleepNs > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(asleepNs));
        if (asleepNs == slice) return;
        slice -= asleepNs;
        if (PendingInput() >= expected) return NoteInput(Seen::WholeAtTheWake);
    }
    const std::int64_t spinUntil = std::min(SpinUntilNs(), SteadyNowNs() + slice);
    while (SteadyNowNs() < spinUntil) {
        if (PendingInput() != 0) return NoteInput(Seen::Timed);
    }
    switch (port_.WaitInput(slice, expected)) {
        case PortWait::Input:
            NoteInput(asleepNs > 0 ? Seen::AfterTheSleep : Seen::Timed);
            break;
        case PortWait::Timeout:
            break;
        case PortWait::Hangup:
            gone_ = true;  // a pulled adapter: nothing will arrive, resends cannot help
            break;
    }
}
