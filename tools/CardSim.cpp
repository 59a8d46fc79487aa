/*
 * Plays a flash card on the master side of a pseudo-terminal, so that a tool can open the slave
 * side and greet, erase and write it as over a serial line. Start opens the pair and launches a
 * thread in Run, which cuts the incoming bytes into frames. HandleFrame checks each against the
 * current phase, changes the simulated flash and has Reply and Send queue the answer, which
 * ServeOutgoing writes out when due. Faults are keyed to the frame count in the report, either
 * listed in the options or drawn by FaultPlan. Finish joins the thread before it completes and
 * copies the report.
 */
#include "tools/CardSim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "link/Frames.h"
#include "link/SteadyClock.h"

namespace {

constexpr std::uint8_t Ready = 0xAA;
// Also the status sent in answer to greetings, speed, erase, write and end commands, not just to a
// poll on an unfinished erase.
constexpr std::uint8_t Busy = 0x00;
constexpr std::int32_t BlockSize = 0x20000;
constexpr std::int32_t WindowSize = 0x100000;
// Bounds the stored texts alone; violationCount goes on counting past it.
constexpr std::size_t MaxViolationTexts = 20;

// Shows at most the first 12 bytes, so that a full write frame does not swamp a violation's text.
std::string hex(const std::uint8_t* bytes, int size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < size && i < 12; ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    if (size > 12) text += " ...";
    return text;
}

// The flash address in a write frame's address field.
std::int32_t writeAddress(const std::uint8_t* frame) {
    // Skips the command and length bytes.
    return WriteAddressAt(frame + 2);
}

// Gives 0 for a speed not listed, B0 included. Callers that divide by the result must guard for
// that, as Send, HandleFrame and CountLine do.
int baudOf(speed_t code) {
    switch (code) {
        case B19200:
            return 19200;
        case B115200:
            return 115200;
        case B9600:
            return 9600;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        default:
            return 0;
    }
}

// Bounds the list of single faults; the totals for each kind in the report stay complete.
constexpr std::size_t MaxFaultLog = 64;

// Merges the frame numbers with a listed fault, whatever its sort. FaultPlan uses the set just to
// keep random faults away from them; the listed faults themselves are applied in HandleFrame and
// Reply.
std::set<long> fixedFaults(const CardSimOptions& options) {
    std::set<long> frames = options.loseFrames;
    frames.insert(options.dropReplies.begin(), options.dropReplies.end());
    frames.insert(options.badReplies.begin(), options.badReplies.end());
    frames.insert(options.lateFrames.begin(), options.lateFrames.end());
    return frames;
}

}  // namespace

// The array is indexed by the enumerator's value, so its order must follow FaultKind. A kind added
// without a name here would yield a null pointer. ParseFaultKinds accepts the same spellings.
const char* FaultKindName(FaultKind kind) {
    static const char* const names[FaultKindCount] = {
        "reply-lost", "frame-lost", "reply-bad", "late", "cut", "split", "noise", "garbled"};
    return names[static_cast<int>(kind)];
}

// Turns a comma-separated list into one bit per kind: "late,cut" has indexes 3 and 4, so it gives
// 8 + 16 = 24. An unknown or empty name between commas, or an empty text, returns false and leaves
// the mask as it was.
bool ParseFaultKinds(const std::string& text, unsigned* mask) {
    if (text == "all") {
        *mask = AllFaultKinds;
        return true;
    }
    unsigned kinds = 0;
    std::stringstream in(text);
    for (std::string name; std::getline(in, name, ',');) {
        int found = -1;
        for (int k = 0; k < FaultKindCount; ++k) {
            if (name == FaultKindName(static_cast<FaultKind>(k))) found = k;
        }
        if (found < 0) return false;
        kinds |= 1u << found;
    }
    *mask = kinds;
    return kinds != 0;
}

FaultPlan::FaultPlan(const RandomFaults& faults, std::set<long> fixed)
    : faults_(faults), fixed_(std::move(fixed)), random_(faults.seed) {
    // Ascending order matters: Next picks by index into this list, so the same seed and mask give
    // the same kinds again.
    for (int k = 0; k < FaultKindCount; ++k) {
        if (faults.kinds & (1u << k)) kinds_.push_back(static_cast<FaultKind>(k));
    }
}

// Decides whether the given frame gets a random fault, and which. Call it once per frame with
// rising numbers: the isolation test measures from the last fault, and the random stream advances
// by a fixed amount per call.
FaultDraw FaultPlan::Next(long number, int size) {
    FaultDraw draw;
    if (!faults_.on || kinds_.empty()) return draw;
    // Two values a frame, always: one for whether, one cut into the kind and its details.
    const double chance = static_cast<double>(random_() >> 11) * 0x1p-53;
    std::uint64_t bits = random_();
    // Peels independent small values off one number, remainder first, then quotient. With bits at
    // 1000 and eight kinds, the kind's index is 0 and 125 remains; the variant is 125 % 3 = 2 and
    // 41 remains; the mask is 1 << (41 % 8) = 2. The ranges taken multiply to far less than 2^64,
    // so the bits do not run out.
    const auto take = [&bits](std::uint64_t n) {
        const auto value = static_cast<int>(bits % n);
        bits /= n;
        return value;
    };
    draw.kind = kinds_[static_cast<std::size_t>(take(kinds_.size()))];
    draw.variant = take(3);
    draw.mask = static_cast<std::uint8_t>(1u << take(8));
    draw.noiseCount = 1 + take(2);
    // Initialisers in braces are evaluated left to right, so the two bytes come from the draw in a
    // fixed order.
    draw.noise = {static_cast<std::uint8_t>(take(256)), static_cast<std::uint8_t>(take(256))};
    draw.delayMs = 1 + take(8);
    const int spread = take(1 << 16);
    switch (draw.kind) {
        // Variant 0 puts the checksum off by one, variant 1 flips a bit in one of the four reply
        // bytes. Folding three values into two makes variant 0 come up twice as often.
        case FaultKind::ReplyBad:
            draw.variant %= 2;
            draw.at = spread % 4;
            break;
        case FaultKind::ReplyCut:
        case FaultKind::ReplySplit:
            // From 1 to 3, so a four-byte reply loses or delays at least one byte and still starts
            // with one.
            draw.at = 1 + spread % 3;
            break;
        case FaultKind::FrameGarbled:
            // Lands between index 2 and the checksum: for a 173-byte frame, 2 + spread % 171 gives
            // 2 to 172. The lower bound of 1 keeps the modulo from dividing by zero.
            draw.at = 2 + spread % std::max(1, size - 2);
            break;
        default:
            break;
    }
    // Tested after the draw, so that a suppressed fault uses up the same random values and later
    // frames keep theirs. With 3 isolation frames and a fault at frame 10, the next can come at
    // frame 14.
    if (faults_.isolated) {
        const long k = faults_.isolationFrames;
        if (lastFault_ >= 0 && number - lastFault_ <= k) return draw;
        // The first listed fault not before the near edge is enough to check: for frame 10 and a
        // distance of 3, a listed fault in 7 to 13 suppresses the random one.
        const auto near = fixed_.lower_bound(number - k);
        if (near != fixed_.end() && *near <= number + k) return draw;
    }
    // The chance is at least 0 and below 1, so a rate of 0 gives no faults and a rate of 1 faults
    // each frame that isolation lets through.
    if (chance >= faults_.rate) return draw;
    draw.fault = true;
    lastFault_ = number;
    return draw;
}

// Sums the random faults alone: listed losses, drops, bad and late replies do not pass through
// NoteFault.
long CardSimReport::InjectedTotal() const {
    long total = 0;
    for (long n : injected) total += n;
    return total;
}

// Writes one key=value line per counter, then a "violation:", "serial:" or "fault:" line for each
// stored entry. The counters cover the whole session, while violations and faults listed below
// them stop at their limits.
std::string CardSimReport::Summary() const {
    std::ostringstream out;
    out << "frames=" << frames << "\nhello=" << hello << "\nsetspeed=" << setSpeed
        << "\nerase=" << erase << "\nstatus=" << status << "\nwrite=" << write << "\nend=" << end
        << "\nresends=" << resends << "\nlost=" << lost << "\nruns=" << runs << "\ncards=" << cards
        << "\nframes_while_off=" << framesWhileOff << "\nframes_while_silent=" << framesWhileSilent
        << "\nviolations=" << violationCount << "\nunerased_writes=" << unerasedWrites
        << "\npartial_bytes=" << partialBytes << "\nflash_matches="
        << (!flashCompared ? "n/a (any image accepted)"
            : flashMatches ? "1"
                           : "0")
        << "\nend_seen=" << (endSeen ? 1 : 0) << "\nseconds=" << seconds
        << "\nline_seconds=" << lineSeconds << "\nfaults=" << InjectedTotal();
    for (int k = 0; k < FaultKindCount; ++k) {
        std::string key = FaultKindName(static_cast<FaultKind>(k));
        // Makes "reply-lost" into the key fault_reply_lost.
        std::replace(key.begin(), key.end(), '-', '_');
        out << "\nfault_" << key << "=" << injected[static_cast<std::size_t>(k)];
    }
    out << "\nlate_twins=" << lateTwins << "\n";
    for (const std::string& v : violations) out << "violation: " << v << "\n";
    for (const std::string& serial : serials) out << "serial: " << serial << "\n";
    for (const auto& [frame, kind] : faultLog)
        out << "fault: frame " << frame << " " << FaultKindName(kind) << "\n";
    return out.str();
}

// Brings the expected image to full size and lists the chunks a tool should write, in address
// order. The fault plan reads opt_, not the parameter, which has been moved from by then.
CardSim::CardSim(CardSimOptions options)
    : opt_(std::move(options)), faultPlan_(opt_.faults, fixedFaults(opt_)) {
    std::vector<std::uint8_t>& image = opt_.expectedImage;
    // Remembers where the caller's image ended before the resize. The bytes after it become 0xFF
    // or, without erasedTail, the low byte of their address: 0x1234 gets 0x34. An image that is
    // too long is cut.
    const std::size_t given = std::min(image.size(), static_cast<std::size_t>(ImageSize));
    image.resize(ImageSize);
    for (std::size_t i = given; i < image.size(); ++i)
        image[i] = opt_.erasedTail ? 0xFF : static_cast<std::uint8_t>(i);
    flash_.assign(ImageSize, 0x00);  // unerased
    // 166-byte chunks, each 1 MiB window ending in a 120-byte one.
    for (std::int32_t at = 0; at < ImageSize;) {
        const std::int32_t windowEnd = (at / WindowSize + 1) * WindowSize;
        const int n = static_cast<int>(std::min<std::int32_t>(MaxWriteData, windowEnd - at));
        // A chunk that is blank throughout need not be written, since erasing leaves the same
        // 0xFF. One that touches the serial number is kept even when blank, as the tool puts its
        // own bytes there.
        if (Stamped(at, n) || std::any_of(image.begin() + at, image.begin() + at + n,
                                          [](auto b) { return b != 0xFF; })) {
            chunks_.emplace_back(at, n);
        }
        at += n;
    }
    // The chunk that goes just before the number's first (or that one, when it is the first).
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        // Without a serial number no chunk matches, and beforeStampAt_ keeps its initial value.
        if (!Stamped(chunks_[i].first, chunks_[i].second)) continue;
        beforeStampAt_ = chunks_[i == 0 ? 0 : i - 1].first;
        break;
    }
}

// Tells whether two half-open ranges overlap. A number at 160 of 12 bytes covers 160 to 171, so it
// touches both the chunk at 0 of 166 bytes and the one at 166, but not the byte at 172.
bool CardSim::Stamped(std::int32_t address, int size) const {
    return opt_.serialAt >= 0 && opt_.serialAt < address + size &&
           address < opt_.serialAt + opt_.serialSize;
}

// Records the number's cells as hex, at most once per run: the speed command sets serialDue_ and
// this clears it. It reads whatever the flash holds, so a run broken off after the erase gives ff
// for bytes not yet written. It must therefore run before the flash is cleared or erased again.
void CardSim::NoteSerial() {
    if (opt_.serialAt < 0 || !serialDue_) return;
    serialDue_ = false;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < opt_.serialSize; ++i) {
        text += digits[flash_[opt_.serialAt + i] >> 4];
        text += digits[flash_[opt_.serialAt + i] & 15];
    }
    report_.serials.push_back(text);
}

CardSim::~CardSim() {
    // Joins the thread first, because it still reads and writes the descriptors closed below.
    Stop();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

// Opens the line and starts the card. Returns false, with no thread running, if no pseudo-terminal
// can be had.
bool CardSim::Start() {
    char name[256] = {};
    // The card keeps the slave open itself, so the line survives the tool's close and reopen.
    // The slave keeps the kernel's default (cooked) settings: the tool must make the line raw.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios standard{};
    if (::tcgetattr(slave_, &standard) == 0) {
        if (opt_.relayedLine) {
            cfmakeraw(&standard);  // the relay changes only what the other machine set
        } else {
            // Sets the cooked flags explicitly, so that a tool which forgets to clear them meets
            // echo, line buffering and changed line ends whatever defaults the system gave.
            standard.c_iflag |= ICRNL | IXON;
            standard.c_oflag |= OPOST | ONLCR;
            standard.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        }
        ::tcsetattr(slave_, TCSANOW, &standard);
    }
    slavePath_ = name;
    // Set before the thread starts, so that WaitQuiet and Finish measure silence from here even if
    // no byte ever comes.
    lastInputNs_ = SteadyNowNs();
    thread_ = std::thread(&CardSim::Run, this);
    return true;
}

// May be called again, as a joined thread is no longer joinable. Run sleeps at most 20 ms in its
// poll, so it notices soon. Do not call this from the beforeReply, busyWhile or onEnd callbacks:
// they run on the card's own thread, which cannot join itself.
void CardSim::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Gives up the card's own slave descriptor, as the hang-up could not appear while it was open.
// From then on the line's settings can no longer be read, so call it when the tool's run is over.
// A cable already pulled counts as closed.
bool CardSim::AwaitToolClosed(int timeoutMs) {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
    if (master_ < 0) return true;
    // The master reports a hang-up once the last descriptor of the slave is closed.
    pollfd entry{master_, 0, 0};
    // A hang-up is reported even though no events were asked for.
    return ::poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLHUP);
}

// Waits for the answer to the closing command to leave. It also returns when the card stops, for
// instance because the cable was pulled, and then the result tells whether the end had been
// reached.
bool CardSim::WaitEnd(int timeoutMs) {
    const std::int64_t until = SteadyNowNs() + std::int64_t{timeoutMs} * 1'000'000;
    while (!endSeen_ && !stop_ && SteadyNowNs() < until) ::usleep(10'000);
    return endSeen_;
}

// Measures from the last byte read, not from this call, so it can return at once.
void CardSim::WaitQuiet(int quietMs) {
    const std::int64_t quiet = std::int64_t{quietMs} * 1'000'000;
    while (!stop_ && SteadyNowNs() - lastInputNs_ < quiet) ::usleep(10'000);
}

// Ends the session once the run is over, the line has been quiet long enough or the card has
// stopped. The report is touched only after Stop, since until then the card's thread writes to it.
CardSimReport CardSim::Finish(int quietMs) {
    const std::int64_t quiet = std::int64_t{quietMs} * 1'000'000;
    while (!endSeen_ && !stop_ && SteadyNowNs() - lastInputNs_ < quiet) ::usleep(5'000);
    Stop();
    NoteSerial();
    report_.flashCompared = !opt_.anyImage;
    if (opt_.serialAt >= 0 && !opt_.anyImage) {
        // The number is the card's own: the rest must be the image.
        std::vector<std::uint8_t> flash = flash_;
        // Puts the image's bytes over the number in a copy, so that whatever number the tool wrote
        // does not count as a mismatch, while the rest is still compared.
        std::copy_n(opt_.expectedImage.begin() + opt_.serialAt, opt_.serialSize,
                    flash.begin() + opt_.serialAt);
        report_.flashMatches = flash == opt_.expectedImage;
    } else {
        report_.flashMatches = !opt_.anyImage && flash_ == opt_.expectedImage;
    }
    report_.endSeen = endSeen_;
    report_.partialBytes = partialBytes_;
    // Runs from the first frame handled to the last, so idle time before and after is left out.
    report_.seconds = static_cast<double>(lastNs_ - firstNs_) / 1e9;
    return report_;
}

// The card's thread. Each round applies a power switch, sends what is due, waits, and then takes
// as many complete frames as the input holds; an incomplete one stays for the next round.
void CardSim::Run() {
    std::vector<std::uint8_t> input;
    input.reserve(8192);
    std::uint8_t chunk[4096];
    while (!stop_) {
        ApplyPower();
        // Wake for input, for the next byte due to the tool, and at least every 20 ms for stop_.
        const std::int64_t due = ServeOutgoing();
        // A negative due time means nothing is queued, so the full 20 ms applies.
        const std::int64_t waitNs = due < 0 ? 20'000'000 : std::min<std::int64_t>(due, 20'000'000);
        const timespec timeout{0, static_cast<long>(waitNs)};
        pollfd entry{master_, POLLIN, 0};
        if (::ppoll(&entry, 1, &timeout, nullptr) <= 0) continue;
        // A hang-up makes the poll return at once each time; without the short pause below, this
        // loop would spin.
        if (!(entry.revents & POLLIN)) {
            // The tool has closed its side: wait for the reopen.
            const timespec pause{0, static_cast<long>(std::min<std::int64_t>(waitNs, 1'000'000))};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0) {
            ::usleep(1000);
            continue;
        }
        lastInputNs_ = SteadyNowNs();
        ApplyPower();  // a frame that came after the switch meets the card as switched
        input.insert(input.end(), chunk, chunk + n);
        // Counts consumed bytes, which are erased in one go after the loop. Frame pointers point
        // into the input, so it must not change while a frame is being handled.
        std::size_t used = 0;
        while (input.size() - used >= 2 && !stop_) {
            const std::uint8_t* frame = input.data() + used;
            // Moves on by a single byte, so that framing can recover at the next plausible length
            // byte.
            if (frame[1] < 0x55) {  // cannot be a length byte: resynchronise
                Violation("stray byte " + hex(frame, 1));
                ++used;
                continue;
            }
            // Two leading bytes, the payload and a checksum. A length byte of 0x55 makes 3 bytes,
            // 0x56 makes 4, and 0xFF makes 2 + 170 + 1 = 173, which is a write of 166 data bytes.
            const std::size_t size = 2u + (frame[1] - 0x55u) + 1u;
            if (input.size() - used < size) break;
            // The size is tested before the address is read, so a shorter frame is not read past
            // its end.
            const bool beforeStamp = powered_ && phase_ == Phase::Write && size > 7 &&
                                     writeAddress(frame) == beforeStampAt_;
            // The frame that triggers the pull is counted but neither handled nor answered. With
            // pullAfter at 5, five frames are handled and the sixth finds the cable gone. Mode 1
            // pulls at the chunk before the number, mode 2 at the first frame after the whole
            // number was written.
            if ((opt_.pullAfter >= 0 && report_.frames >= opt_.pullAfter) ||
                (opt_.pullAtSerial == 1 && beforeStamp) ||
                (opt_.pullAtSerial == 2 && stampAnswered_)) {
                NoteSerial();
                ++report_.frames;
                ::close(master_);  // the cable is pulled
                if (!opt_.holdPulledLine) {
                    ::close(slave_);
                    slave_ = -1;
                }
                master_ = -1;
                outgoing_.clear();
                stop_ = true;
                break;
            }
            // Frames ignored here, or below with the power off, do not raise the frame count, so
            // they do not shift the numbers that listed faults refer to.
            if (powered_ && opt_.silentOnceWritten && phase_ == Phase::Done) {
                ++report_.framesWhileSilent;
            } else if (powered_) {
                ++framesSeen_;
                HandleFrame(frame, static_cast<int>(size));
            } else {
                ++report_.framesWhileOff;
            }
            used += size;
            ServeOutgoing();  // a reply due at once leaves before the next frame is looked at
        }
        // After a pull the descriptors are gone and the rest of the input no longer matters.
        if (stop_) break;
        input.erase(input.begin(), input.begin() + static_cast<long>(used));
        // What remains is the start of an unfinished frame; still above 0 at the end, it shows the
        // tool stopped in the middle of one.
        partialBytes_ = static_cast<long>(input.size());
    }
}

// Carries out a wanted power change on the card's own thread, between frames, so that no frame
// sees half a reset.
void CardSim::ApplyPower() {
    const bool wanted = poweredWanted_;
    if (wanted == powered_) return;
    powered_ = wanted;
    outgoing_.clear();  // what was still to go goes with the power
    // The flash is left alone until power returns, so the number can still be read here.
    if (!wanted) return NoteSerial();
    // A new card in the slot: unerased, and nothing of the last one's run remembered.
    ++report_.cards;
    flash_.assign(ImageSize, 0x00);
    // Resets what belongs to one card. The report's counters are kept, since they cover the
    // session.
    phase_ = Phase::Greet1;
    block_ = 0;
    pollsOnBlock_ = 0;
    nextChunk_ = 0;
    anyCursor_ = 0;
    expectAddress_ = -1;
    expectSize_ = 0;
    lastFrame_.clear();
    lastStatus_ = 0;
    twinArmed_ = false;
    twinDueNs_ = -1;
    held_.clear();
    heldTwins_ = holdWithTwins_ = nextAfterRead_ = false;
    endSeen_ = false;
}

// Queues bytes to leave no earlier than the due time. Nothing is written here; ServeOutgoing does
// that.
void CardSim::Send(const std::uint8_t* bytes, int size, std::int64_t dueNs) {
    Outgoing out;
    out.size = std::min(out.bytes.size(), static_cast<std::size_t>(size));
    std::memcpy(out.bytes.data(), bytes, out.size);
    // Ten bits a byte with start and stop bit: 520833 ns at 19200 baud, 86805 ns at 115200. The
    // lower bound keeps an unknown speed from dividing by zero.
    if (opt_.pace) out.byteNs = 10LL * 1'000'000'000 / std::max(1, LineBaud());
    // A reply never overtakes one queued before it: the line carries them one after the other.
    out.startNs = outgoing_.empty() ? dueNs : std::max(dueNs, outgoing_.back().EndNs());
    // Taken and cleared in one step, so that just the first reply after the held ones waits for
    // them to be read.
    out.afterRead = std::exchange(nextAfterRead_, false);
    CountLine(size);
    // HandleFrame starts no later frame before this time, which keeps the card to one frame at a
    // time.
    busyUntilNs_ = std::max(busyUntilNs_, out.EndNs());
    outgoing_.push_back(std::move(out));
}

// Writes what is due, strictly in queue order, and returns the nanoseconds until there is more to
// do, or -1 when the queue is empty.
std::int64_t CardSim::ServeOutgoing() {
    while (!outgoing_.empty()) {
        Outgoing& out = outgoing_.front();
        int unread = 0;
        // Asks how many bytes the tool has yet to read. It is checked before the first byte alone;
        // a reply under way is not held back.
        if (out.afterRead && out.sent == 0 && ::ioctl(slave_, FIONREAD, &unread) == 0 &&
            unread > 0) {
            return 1'000'000;  // the tool has not read the twins yet: look again in 1 ms
        }
        const std::int64_t now = SteadyNowNs();
        // Paced: byte i leaves at startNs + (i + 1) byte times, as a UART sends it, so a late
        // wake-up delays the bytes due by then, not every byte after them.
        std::size_t due = 0;
        // With 86805 ns a byte and 200000 ns gone, two bytes are due; the third follows at 260415
        // ns.
        if (now >= out.startNs) {
            due = out.byteNs == 0
                      ? out.size
                      : std::min(out.size,
                                 static_cast<std::size_t>((now - out.startNs) / out.byteNs));
        }
        if (due > out.sent) {
            const std::size_t n = due - out.sent;
            if (::write(master_, out.bytes.data() + out.sent, n) != static_cast<ssize_t>(n))
                Violation("reply not written");
            out.sent = due;
        }
        if (out.sent < out.size) {
            const std::int64_t next =
                out.startNs + static_cast<std::int64_t>(out.sent + 1) * out.byteNs;
            // Kept positive because the caller takes a negative value for an empty queue.
            return std::max<std::int64_t>(next - now, 1);
        }
        // Set after the last byte is written, so WaitEnd does not return before the closing answer
        // has gone out.
        if (out.endsRun) endSeen_ = true;
        outgoing_.pop_front();
    }
    return -1;
}

void CardSim::NoteFault(FaultKind kind) {
    ++report_.injected[static_cast<std::size_t>(kind)];
    if (report_.faultLog.size() < MaxFaultLog) report_.faultLog.emplace_back(report_.frames, kind);
}

void CardSim::Violation(const std::string& what) {
    ++report_.violationCount;
    // Texts carry the number of the latest counted frame; for a stray byte that is the frame
    // before it.
    if (report_.violations.size() < MaxViolationTexts) {
        report_.violations.push_back("frame " + std::to_string(report_.frames) + ": " + what);
    }
}

// Read afresh on each call, since the tool changes speed during a run. If the settings cannot be
// read, the zeroed structure gives 0.
int CardSim::LineBaud() {
    termios line{};
    ::tcgetattr(slave_, &line);
    return baudOf(cfgetospeed(&line));
}

// Adds up the time the bytes of both directions would need on a real line, whether or not the card
// paces them. An unknown speed adds nothing.
void CardSim::CountLine(int bytes) {
    const int baud = LineBaud();
    if (baud > 0) report_.lineSeconds += bytes * 10.0 / baud;
}

// Checks the tool's settings as the slave shows them when a frame is handled. Expects 115200 baud
// when fast, otherwise 19200.
void CardSim::CheckLine(bool fast) {
    termios line{};
    if (::tcgetattr(slave_, &line) != 0) {
        Violation("line settings unreadable");
        return;
    }
    const int baud = baudOf(cfgetospeed(&line));
    if (baud != (fast ? 115200 : 19200)) {
        Violation("line at " + std::to_string(baud) + " baud, expected " +
                  (fast ? "115200" : "19200"));
    }
    // Each of these flags would alter, swallow or hold back binary bytes, for example IXON the
    // values 0x11 and 0x13, or ICRNL a 0x0D.
    const bool raw = !(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) &&
                     !(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK)) &&
                     !(line.c_oflag & OPOST) && (line.c_cflag & CSIZE) == CS8 &&
                     !(line.c_cflag & (PARENB | CSTOPB));
    if (!raw && !opt_.relayedLine) Violation("line is not raw 8N1");
    if (report_.log.size() < static_cast<std::size_t>(logLimit_))
        report_.lineSpeeds.push_back(baud);
}

// Hands out the next chunk the tool must write. At the end of the list it returns false and leaves
// both outputs as they were.
bool CardSim::NextChunk(std::int32_t* address, int* size) {
    if (nextChunk_ == chunks_.size()) return false;
    std::tie(*address, *size) = chunks_[nextChunk_++];
    return true;
}

// Builds the answer to the current frame, applies listed and random faults, and then sends it,
// holds it or drops it.
void CardSim::Reply(std::uint8_t command, std::uint8_t status) {
    const long number = report_.frames;
    // Kept even if the reply is lost below, because a resend must be answered with the same
    // status.
    lastStatus_ = status;
    if (opt_.beforeReply) opt_.beforeReply(number);
    // These one-time values are taken before the early returns, so that a dropped reply cannot
    // pass them on to the next frame.
    const FaultDraw fault = std::exchange(draw_, FaultDraw{});
    const std::int64_t twinDue = std::exchange(twinDueNs_, -1);
    const bool withTwins = std::exchange(holdWithTwins_, false);
    // Frames count from 1, so 0 silences the card from the start and 5 still lets the fifth frame
    // be answered.
    if (opt_.silentAfter >= 0 && number > opt_.silentAfter) return;
    if (opt_.dropReplies.count(number)) return;
    std::int64_t due = replyDueNs_;
    if (number == opt_.delayFrame) due += std::int64_t{opt_.delayMs} * 1'000'000;
    // The length byte 0x56 stands for one payload byte, the status, which makes four bytes with
    // the checksum.
    std::uint8_t reply[8] = {command, 0x56, status, 0};
    // These are the XON and XOFF characters, which a line with flow control on would swallow. The
    // checksum is computed afterwards, so the reply stays consistent.
    if (opt_.flowBytes) {
        reply[0] = 0x11;
        reply[1] = 0x13;
    }
    reply[3] = FrameChecksum(reply, 3);
    if (opt_.badReplies.count(number)) reply[3] = static_cast<std::uint8_t>(reply[3] + 1);
    int size = 4;
    if (number == opt_.surplusAfter) reply[size++] = 0x00;
    bool hold = false;
    // This frame repeats one whose reply came late, so its own answer is the twin: due after the
    // gap, or held until the next frame.
    if (twinDue >= 0 || withTwins) {
        due = std::max(due, twinDue);
        hold = withTwins || opt_.twinOnNextFrame;
        heldTwins_ = hold;
        ++report_.lateTwins;
    }
    const bool replyLost = fault.fault && fault.kind == FaultKind::ReplyLost;
    // A reply that is lost cannot also be late, so a random loss keeps the twin from being armed.
    if (!replyLost &&
        (opt_.lateFrames.count(number) || (fault.fault && fault.kind == FaultKind::LateReply))) {
        twinArmed_ = true;
        if (opt_.lateOnResend) {
            hold = true;  // the twin's time is set as it leaves
        } else {
            // With a lateness of 400 ms and a gap of 30 ms, the reply goes 400 ms after its usual
            // time and the twin, if a resend comes, 30 ms later.
            due = std::max(due, replyDueNs_ + std::int64_t{opt_.lateMs} * 1'000'000);
            twinAtNs_ = due + std::int64_t{opt_.twinGapMs} * 1'000'000;
        }
    }
    if (fault.fault) {
        NoteFault(fault.kind);
        switch (fault.kind) {
            case FaultKind::ReplyLost:
                return;
            case FaultKind::ReplyBad:
                if (fault.variant == 0)
                    reply[3] = static_cast<std::uint8_t>(reply[3] + 1);
                else
                    reply[fault.at] ^= fault.mask;
                break;
            case FaultKind::LateReply:
                break;  // above, with the fixed ones
            // The remaining bytes are not sent at all, unlike in a split reply.
            case FaultKind::ReplyCut:
                size = fault.at;
                break;
            case FaultKind::ReplySplit:
                Send(reply, fault.at, due);
                // The second part counts its delay from the end of the first, which Send has just
                // put at the back of the queue.
                Send(reply + fault.at, size - fault.at,
                     outgoing_.back().EndNs() + std::int64_t{fault.delayMs} * 1'000'000);
                return;
            case FaultKind::Noise: {
                const std::uint8_t* noise = fault.noise.data();
                if (fault.variant == 0) {
                    // The ranges overlap, hence memmove. The buffer suffices: four reply bytes,
                    // one surplus byte and two of noise make seven of eight.
                    std::memmove(reply + fault.noiseCount, reply, static_cast<std::size_t>(size));
                    std::memcpy(reply, noise, static_cast<std::size_t>(fault.noiseCount));
                    size += fault.noiseCount;
                } else if (fault.variant == 1) {
                    std::memcpy(reply + size, noise, static_cast<std::size_t>(fault.noiseCount));
                    size += fault.noiseCount;
                } else {
                    Send(reply, size, due);
                    Send(noise, fault.noiseCount,
                         outgoing_.back().EndNs() + std::int64_t{fault.delayMs} * 1'000'000);
                    return;
                }
                break;
            }
            case FaultKind::FrameLost:
            case FaultKind::FrameGarbled:
                break;  // taken on the way in
        }
    }
    // Held replies have no due time; HandleFrame sends them when a later frame arrives.
    if (hold) {
        Held& held = held_.emplace_back();
        held.size = std::min(size, static_cast<int>(held.bytes.size()));
        std::memcpy(held.bytes.data(), reply, static_cast<std::size_t>(held.size));
        return;
    }
    Send(reply, size, due);
}

// Takes one complete frame through the faults on the way in, the checksum, the order of the
// protocol and its effect on the card, and then has Reply answer it.
void CardSim::HandleFrame(const std::uint8_t* received, int size) {
    const std::int64_t now = SteadyNowNs();
    if (report_.frames == 0) firstNs_ = now;
    lastNs_ = now;
    ++report_.frames;
    // Drawn for each counted frame, lost ones included, so that random faults stay tied to frame
    // numbers.
    draw_ = faultPlan_.Next(report_.frames, size);
    // A lost frame is not stored in lastFrame_, so its resend is taken as a first arrival and
    // carried out.
    if (opt_.loseFrames.count(report_.frames) ||
        (draw_.fault && draw_.kind == FaultKind::FrameLost)) {
        if (!opt_.loseFrames.count(report_.frames)) NoteFault(FaultKind::FrameLost);
        draw_ = {};
        ++report_.lost;
        return;
    }
    // Compares the frame as received, before any garbling, while the test further down uses what
    // the card makes of it.
    const bool again = lastFrame_.size() == static_cast<std::size_t>(size) &&
                       std::equal(received, received + size, lastFrame_.begin());
    if (heldTwins_ && again) {
        holdWithTwins_ = true;  // one more resend of the late frame: its reply waits with them
    } else if (!held_.empty()) {
        // What is held leaves before this frame is taken, and a twin after it by its gap.
        for (const Held& held : held_) Send(held.bytes.data(), held.size, now);
        twinAtNs_ = outgoing_.back().EndNs() + std::int64_t{opt_.twinGapMs} * 1'000'000;
        held_.clear();
        nextAfterRead_ = std::exchange(heldTwins_, false);
    }
    std::uint8_t garbled[FrameBufferSize];
    const std::uint8_t* frame = received;
    const bool garble = draw_.fault && draw_.kind == FaultKind::FrameGarbled;
    if (garble) {
        // Past the command and length bytes, so that the card's framing stays in step.
        std::memcpy(garbled, received, static_cast<std::size_t>(size));
        garbled[draw_.at] ^= draw_.mask;
        frame = garbled;
        NoteFault(FaultKind::FrameGarbled);
        // The fault has been spent; clearing it keeps Reply from applying it again.
        draw_ = {};
    }
    if (report_.log.size() < static_cast<std::size_t>(logLimit_))
        report_.log.emplace_back(frame, frame + size);
    CountLine(size);
    // The card handles one frame at a time: a frame that came while a reply was still to go
    // (a late one, say) is taken once that reply has gone. Paced, taking it lasts its line time,
    // so a reply held up behind another one follows it after that time, not at once.
    replyDueNs_ = std::max(now, busyUntilNs_);
    // A 173-byte frame at 115200 baud takes about 15 ms.
    if (opt_.pace) replyDueNs_ += size * 10LL * 1'000'000'000 / std::max(1, LineBaud());
    busyUntilNs_ = replyDueNs_;
    // The checksum over a whole frame, its last byte included, must come to 0. A failed frame gets
    // no answer and is not remembered, so the tool has to send it again.
    if (FrameChecksum(frame, size) != 0) {
        if (!garble) Violation("bad checksum: " + hex(frame, size));  // the tool's own
        return;
    }
    const bool repeat = lastFrame_.size() == static_cast<std::size_t>(size) &&
                        std::equal(frame, frame + size, lastFrame_.begin());
    lastFrame_.assign(frame, frame + size);
    // The first frame after a late reply, if it repeats that frame, is the resend: its reply
    // (the twin) follows the late one by the twin gap.
    if (twinArmed_ && repeat) twinDueNs_ = twinAtNs_;
    twinArmed_ = false;

    const std::uint8_t command = frame[0];
    // The frame is this one, checksum included (checked above).
    auto is = [&](const Frame& wanted) {
        const std::span<const std::uint8_t> bytes = wanted.Sealed();
        return static_cast<std::size_t>(size) == bytes.size() &&
               std::equal(bytes.begin(), bytes.end(), frame);
    };
    // Tells whether the frame is the one the current phase calls for, without changing any state.
    auto expectedFrame = [&]() -> bool {
        switch (phase_) {
            case Phase::Greet1:
            case Phase::Greet2:
                return is(Frame::Hello());
            case Phase::Speed:
                return is(Frame::SetSpeed());
            case Phase::Erase:
                return is(Frame::Erase(block_));
            case Phase::Status:
                return is(Frame::Status());
            case Phase::Write: {
                // Seven bytes surround the data: command, length, four for the address and the
                // checksum.
                const int n = size - 7;
                const std::int32_t address = writeAddress(frame);
                if (command != LoadCommand(CmdWrite).Command() || n < 1 ||
                    frame[1] != WriteLengthBase + n || (frame[3] & 0xF0) != 0x20) {
                    // With any image accepted, the card has no list to tell it when writing is
                    // over, so the closing command is allowed between writes.
                    return opt_.anyImage && is(Frame::End());
                }
                if (opt_.anyImage) {
                    // Chunks must start on the 166-byte grid of their window and fill it: offset
                    // 1048456, the last in a window, takes 120 bytes. Addresses may skip forward
                    // over blank chunks but not go back.
                    const std::int32_t inWindow = address % WindowSize;
                    return address >= anyCursor_ && address < ImageSize &&
                           inWindow % MaxWriteData == 0 &&
                           n == std::min<std::int32_t>(MaxWriteData, WindowSize - inWindow) &&
                           std::any_of(frame + 6, frame + 6 + n, [](auto b) { return b != 0xFF; });
                }
                if (address != expectAddress_ || n != expectSize_) return false;
                std::vector<std::uint8_t> wanted(opt_.expectedImage.begin() + address,
                                                 opt_.expectedImage.begin() + address + n);
                // Takes the number's bytes from the frame itself, so that any number passes while
                // the rest must equal the image.
                for (int i = 0; i < n; ++i) {
                    if (Stamped(address + i, 1)) wanted[i] = frame[6 + i];  // the card's own
                }
                return is(Frame::Write(address, wanted));
            }
            case Phase::End:
                return is(Frame::End());
            case Phase::Done:
                return false;
        }
        return false;
    };

    // A greeting after the opening exchange: the tool starts a new run (after a finished or a
    // broken one). The last run's end still counts until this one passes the greeting: a
    // station greets a written card without writing it.
    if (phase_ > Phase::Greet2 && !repeat && is(Frame::Hello())) {
        NoteSerial();
        phase_ = Phase::Greet1;
        block_ = 0;
        nextChunk_ = 0;
        anyCursor_ = 0;
        expectAddress_ = -1;
    }
    // Counted at the greeting, so a run that goes no further is included.
    if (phase_ == Phase::Greet1 && is(Frame::Hello())) ++report_.runs;
    // A resend of the speed command comes at the old speed: the tool has not had its reply.
    const bool speedResend = repeat && phase_ == Phase::Erase && is(Frame::SetSpeed());
    // The phase moves on as the speed command is handled, so later phases expect the new speed.
    CheckLine(phase_ > Phase::Speed && !speedResend);
    if (!expectedFrame()) {
        // A repeat is answered again without being carried out again. If the Ready for a block was
        // lost, the phase is already past Status, and the repeated poll still gets Ready.
        if (repeat) {
            ++report_.resends;
            Reply(command, lastStatus_);
        } else {
            Violation("unexpected frame " + hex(frame, size));
        }
        return;
    }

    std::uint8_t status = Busy;
    switch (phase_) {
        // Both greetings are the same frame, so a resend of the first passes for the second. The
        // tool's real second one then counts as a resend and is answered as such.
        case Phase::Greet1:
            ++report_.hello;
            phase_ = Phase::Greet2;
            break;
        case Phase::Greet2:
            ++report_.hello;
            phase_ = Phase::Speed;
            break;
        case Phase::Speed:
            ++report_.setSpeed;
            // A new run really begins here, so the previous end and number no longer count.
            endSeen_ = false;
            serialDue_ = true;
            stampAnswered_ = false;
            // A number may span several chunks; it counts as written when the last of them is.
            stampChunksLeft_ = static_cast<int>(std::count_if(
                chunks_.begin(), chunks_.end(),
                [&](const auto& chunk) { return Stamped(chunk.first, chunk.second); }));
            phase_ = Phase::Erase;
            break;
        case Phase::Erase:
            ++report_.erase;
            std::memset(flash_.data() + std::int64_t{block_} * BlockSize, 0xFF, BlockSize);
            pollsOnBlock_ = 0;
            phase_ = Phase::Status;
            break;
        case Phase::Status: {
            ++report_.status;
            const bool busyHere = opt_.busyBlock < 0 || opt_.busyBlock == block_;
            // With busyPolls at 2, the first two polls of a block get Busy and the third gets
            // Ready. The phase stays put meanwhile, so the next poll lands here again.
            if ((busyHere && (opt_.busyForever || pollsOnBlock_ < opt_.busyPolls)) ||
                (opt_.busyWhile && opt_.busyWhile(block_))) {
                ++pollsOnBlock_;
                break;
            }
            status = Ready;
            if (++block_ == BlockCount) {
                // Fetches the first expected chunk after the last block. A wholly blank image has
                // none, so the closing command comes next. With any image accepted the list is not
                // consulted.
                phase_ = opt_.anyImage || NextChunk(&expectAddress_, &expectSize_) ? Phase::Write
                                                                                   : Phase::End;
            } else {
                phase_ = Phase::Erase;
            }
            break;
        }
        case Phase::Write: {
            if (opt_.anyImage && command == Frame::End().Command()) {
                ++report_.end;
                if (opt_.onEnd) opt_.onEnd();
                phase_ = Phase::Done;
                break;
            }
            ++report_.write;
            const int n = size - 7;
            const std::int32_t address = writeAddress(frame);
            std::uint8_t* cell = flash_.data() + address;
            for (int i = 0; i < n; ++i) {
                // Counts bytes, not frames: a cell that is not blank may end up with a mixture, as
                // 0xF0 written over with 0x3C leaves 0x30.
                if (cell[i] != 0xFF) ++report_.unerasedWrites;
                cell[i] &= frame[6 + i];  // NOR programming only clears bits
            }
            anyCursor_ = address + n;
            if (Stamped(address, n) && --stampChunksLeft_ == 0) stampAnswered_ = true;
            if (!opt_.anyImage && !NextChunk(&expectAddress_, &expectSize_)) phase_ = Phase::End;
            break;
        }
        case Phase::End:
            ++report_.end;
            if (opt_.onEnd) opt_.onEnd();
            phase_ = Phase::Done;
            break;
        case Phase::Done:
            break;
    }
    const std::size_t queued = outgoing_.size();
    Reply(command, status);
    if (phase_ == Phase::Done) {
        // The run is over once the card's answer to the closing command has left.
        if (outgoing_.size() > queued)
            outgoing_.back().endsRun = true;
        else
            endSeen_ = true;
    }
}

namespace {
// Reads "3,7" as the set of 3 and 7. An item that is not a number makes stol throw, which
// ApplyCardSwitch turns into -1.
std::set<long> numberSet(const std::string& text) {
    std::set<long> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.insert(std::stol(item));
    return out;
}
}  // namespace

// Applies the switch at the given position and returns how many arguments it used: 1 for a bare
// flag, 2 with a value. 0 means an unknown switch or a missing value, -1 a value that cannot be
// used. After -1 some options may already have changed.
int ApplyCardSwitch(const std::vector<std::string>& args, std::size_t at, CardSimOptions& options) {
    const std::string& arg = args[at];
    const auto flag = [&](bool& field) {
        field = true;
        return 1;
    };
    if (arg == "--pace") return flag(options.pace);
    if (arg == "--busy-forever") return flag(options.busyForever);
    if (arg == "--flow-bytes") return flag(options.flowBytes);
    if (arg == "--isolated") return flag(options.faults.isolated);
    if (arg == "--silent-once-written") return flag(options.silentOnceWritten);
    if (arg == "--silent") {
        options.silentAfter = 0;
        return 1;
    }
    if (at + 1 >= args.size()) return 0;
    const std::string& value = args[at + 1];
    try {
        if (arg == "--busy") {
            options.busyPolls = std::stoi(value);
        } else if (arg == "--busy-block") {
            options.busyBlock = std::stoi(value);
        } else if (arg == "--drop") {
            options.dropReplies = numberSet(value);
        } else if (arg == "--bad") {
            options.badReplies = numberSet(value);
        } else if (arg == "--lose") {
            options.loseFrames = numberSet(value);
        } else if (arg == "--late") {
            options.lateFrames = numberSet(value);
        } else if (arg == "--silent-after") {
            options.silentAfter = std::stol(value);
        } else if (arg == "--surplus-after") {
            options.surplusAfter = std::stol(value);
        } else if (arg == "--pull-after") {
            options.pullAfter = std::stol(value);
        } else if (arg == "--serial-at") {
            // ADDR:SIZE, ADDR decimal or 0x hex
            const auto colon = value.find(':');
            if (colon == std::string::npos) return -1;
            options.serialAt =
                static_cast<std::int32_t>(std::stol(value.substr(0, colon), nullptr, 0));
            options.serialSize = std::stoi(value.substr(colon + 1));
            // Added in 64 bits, so that a large address plus size cannot overflow before it is
            // compared.
            if (options.serialAt < 0 || options.serialSize < 1 ||
                std::int64_t{options.serialAt} + options.serialSize > ImageSize) {
                return -1;
            }
        } else if (arg == "--pull-at-serial") {
            if (value != "before" && value != "after") return -1;
            options.pullAtSerial = value == "before" ? 1 : 2;
        } else if (arg == "--faults") {
            // SEED:RATE[:KINDS]
            const auto first = value.find(':');
            if (first == std::string::npos) return -1;
            const auto second = value.find(':', first + 1);
            RandomFaults& faults = options.faults;
            faults.seed = std::stoull(value.substr(0, first));
            // Without a second colon this length wraps to a huge value, and substr then stops at
            // the end of the text: "7:0.05" gives the rate 0.05.
            faults.rate = std::stod(value.substr(first + 1, second - first - 1));
            if (faults.rate < 0 || faults.rate > 1) return -1;
            if (second != std::string::npos &&
                !ParseFaultKinds(value.substr(second + 1), &faults.kinds)) {
                return -1;
            }
            // Set last, so that a refused value does not turn random faults on.
            faults.on = true;
        } else if (arg == "--twin-gap") {
            options.twinGapMs = std::stoi(value);
        } else if (arg == "--late-by") {
            options.lateMs = std::stoi(value);
        } else if (arg == "--delay") {
            const auto colon = value.find(':');
            if (colon == std::string::npos) return -1;
            options.delayFrame = std::stol(value.substr(0, colon));
            options.delayMs = std::stoi(value.substr(colon + 1));
        } else {
            return 0;
        }
    } catch (const std::logic_error&) {
        return -1;
    }
    return 2;
}

// Splits at white space, with no quoting, and applies the switches from left to right. It stops at
// the first one that fails, and those before it stay applied. An empty line succeeds.
bool ApplyCardSwitches(const std::string& line, CardSimOptions& options) {
    std::vector<std::string> args;
    std::stringstream in(line);
    for (std::string word; in >> word;) args.push_back(word);
    for (std::size_t at = 0; at < args.size();) {
        const int took = ApplyCardSwitch(args, at, options);
        if (took <= 0) return false;
        at += static_cast<std::size_t>(took);
    }
    return true;
}
