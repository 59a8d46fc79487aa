/*
 * Plays the card at the far end of a pseudo-terminal, for testing a flash transfer without
 * hardware. Start opens the line and a worker thread, which cuts the incoming bytes into frames
 * and hands each to a state machine that follows the protocol from the greetings through erase,
 * status and write to the end frame. Accepted frames change a simulated flash and are answered,
 * with faults added as the options ask; departures from the protocol are recorded as violations.
 * The report belongs to the worker until Finish has joined it. The functions at the end turn
 * command-line switches into options.
 */
#include "CardSim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "Frames.h"
#include "SteadyClock.h"

namespace {

// The two values of a reply's status byte. Only a status poll on a finished block is answered with
// Ready; other accepted frames get Busy.
constexpr std::uint8_t Ready = 0xAA;
constexpr std::uint8_t Busy = 0x00;
constexpr std::int32_t BlockSize = 0x20000;
constexpr std::int32_t WindowSize = 0x100000;
constexpr int BlockCount = ImageSize / BlockSize;
// Limits the stored texts, so that a badly broken run does not swell the report. The violation
// count itself goes on.
constexpr std::size_t MaxViolationTexts = 20;

// Shows at most 12 bytes and marks a longer frame with dots, which keeps violation texts short.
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
    // The low nibble of byte 3 holds address bits 16 to 19; its high nibble is a fixed marker that
    // the frame check tests separately. Bytes 0x12, 0x23, 0x45, 0x67 give address 0x1234567.
    return (frame[2] << 20) | ((frame[3] & 0x0F) << 16) | (frame[4] << 8) | frame[5];
}

// termios speed codes need not equal the speed itself, so they are mapped by name. Callers treat 0
// as an unknown speed, which also keeps them from dividing by it.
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

}  // namespace

// Writes one key=value pair a line, with the violation texts last. If any image is accepted there
// is nothing to compare the flash with, so flash_matches is not a number then.
std::string CardSimReport::Summary() const {
    std::ostringstream out;
    out << "frames=" << frames << "\nhello=" << hello << "\nsetspeed=" << setSpeed
        << "\nerase=" << erase << "\nstatus=" << status << "\nwrite=" << write << "\nend=" << end
        << "\nresends=" << resends << "\nlost=" << lost << "\nruns=" << runs
        << "\nviolations=" << violationCount << "\nunerased_writes=" << unerasedWrites
        << "\npartial_bytes=" << partialBytes << "\nflash_matches="
        << (!flashCompared ? "n/a (any image accepted)"
            : flashMatches ? "1"
                           : "0")
        << "\nend_seen=" << (endSeen ? 1 : 0) << "\nseconds=" << seconds
        << "\nline_seconds=" << lineSeconds << "\n";
    for (const std::string& v : violations) out << "violation: " << v << "\n";
    return out.str();
}

CardSim::CardSim(CardSimOptions options) : opt_(std::move(options)) {
    // A reference into the stored options: the resizing and padding below change the image that
    // later frames and the final flash are compared with.
    std::vector<std::uint8_t>& image = opt_.expectedImage;
    // A longer image is cut to ImageSize. A shorter one is filled up with 0xFF or with the ramp,
    // where each byte is the low byte of its address; an empty image thus becomes a full ramp.
    const std::size_t given = std::min(image.size(), static_cast<std::size_t>(ImageSize));
    image.resize(ImageSize);
    for (std::size_t i = given; i < image.size(); ++i)
        image[i] = opt_.erasedTail ? 0xFF : static_cast<std::uint8_t>(i);
    flash_.assign(ImageSize, 0x00);  // unerased
    // 166-byte chunks, each 1 MiB window ending in a 120-byte one.
    for (std::int32_t at = 0; at < ImageSize;) {
        // Chunks do not cross a window boundary. At 1,048,456 the window ends at 1,048,576, so the
        // chunk has 120 bytes and the next one starts the new window.
        const std::int32_t windowEnd = (at / WindowSize + 1) * WindowSize;
        const int n = static_cast<int>(std::min<std::int32_t>(MaxWriteData, windowEnd - at));
        // A chunk of nothing but 0xFF equals erased flash, so it is left off the list and a write
        // frame for it counts as unexpected.
        if (std::any_of(image.begin() + at, image.begin() + at + n,
                        [](auto b) { return b != 0xFF; })) {
            chunks_.emplace_back(at, n);
        }
        at += n;
    }
}

CardSim::~CardSim() {
    // The worker uses both descriptors, so it must be joined before they are closed. After a
    // pulled cable they are -1 and are not closed twice.
    Stop();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

bool CardSim::Start() {
    char name[256] = {};
    // The card keeps the slave open itself, so the line survives the tool's close and reopen.
    // The slave keeps the kernel's default (cooked) settings: the tool must make the line raw.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios standard{};
    if (::tcgetattr(slave_, &standard) == 0) {
        // A relayed line is made raw here. Otherwise the cooked settings are put in explicitly, so
        // a tool that forgets to make the line raw shows up as a violation.
        if (opt_.relayedLine) {
            cfmakeraw(&standard);  // the relay changes only what the other machine set
        } else {
            standard.c_iflag |= ICRNL | IXON;
            standard.c_oflag |= OPOST | ONLCR;
            standard.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        }
        ::tcsetattr(slave_, TCSANOW, &standard);
    }
    slavePath_ = name;
    // Counts the quiet time in Finish from the start, so a tool that is slow to send its first
    // byte still gets the full period.
    lastInputNs_ = SteadyNowNs();
    // Started last, because the worker reads the descriptors and the times set above without a
    // lock.
    thread_ = std::thread(&CardSim::Run, this);
    return true;
}

void CardSim::Stop() {
    // The worker looks at the flag at least after every 20 ms poll. A second call does nothing
    // more, as the thread is no longer joinable; Finish and the destructor can both call this.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool CardSim::WaitEnd(int timeoutMs) {
    // Returns false when the time runs out or the card stops, for example after a pulled cable.
    const std::int64_t until = SteadyNowNs() + std::int64_t{timeoutMs} * 1'000'000;
    while (!endSeen_ && !stop_ && SteadyNowNs() < until) ::usleep(10'000);
    return endSeen_;
}

CardSimReport CardSim::Finish(int quietMs) {
    // The wait ends with the end frame, a stop, or quietMs without input, so a transfer that broke
    // off does not hold the caller for long.
    const std::int64_t quiet = std::int64_t{quietMs} * 1'000'000;
    while (!endSeen_ && !stop_ && SteadyNowNs() - lastInputNs_ < quiet) ::usleep(5'000);
    // The join comes before the report is touched: the worker fills report_ and flash_ without a
    // lock.
    Stop();
    report_.flashCompared = !opt_.anyImage;
    report_.flashMatches = !opt_.anyImage && flash_ == opt_.expectedImage;
    report_.endSeen = endSeen_;
    report_.partialBytes = partialBytes_;
    // Measured from the first frame to the last, so neither the start-up nor the quiet wait
    // counts.
    report_.seconds = static_cast<double>(lastNs_ - firstNs_) / 1e9;
    return report_;
}

void CardSim::Run() {
    std::vector<std::uint8_t> input;
    input.reserve(8192);
    std::uint8_t chunk[4096];
    while (!stop_) {
        pollfd entry{master_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stop_ on a silent line.
        if (::poll(&entry, 1, 20) <= 0) continue;
        if (!(entry.revents & POLLIN)) {
            ::usleep(1000);  // the tool has closed its side: wait for the reopen
            continue;
        }
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0) {
            ::usleep(1000);
            continue;
        }
        lastInputNs_ = SteadyNowNs();
        input.insert(input.end(), chunk, chunk + n);
        std::size_t used = 0;
        // Two bytes are needed before anything can be decided, as the second one holds the length.
        while (input.size() - used >= 2 && !stop_) {
            const std::uint8_t* frame = input.data() + used;
            if (frame[1] < 0x55) {  // cannot be a length byte: resynchronise
                // Only one byte is dropped at a time, so a good frame that follows the stray byte
                // is still found.
                Violation("stray byte " + hex(frame, 1));
                ++used;
                continue;
            }
            // A length byte of 0x56 gives 2 + 1 + 1 = 4 bytes, the last being the checksum. The
            // largest value, 0xFF, gives 173 bytes, a write frame with 166 bytes of data.
            const std::size_t size = 2u + (frame[1] - 0x55u) + 1u;
            // An incomplete frame stays in the buffer until the next read brings more of it.
            if (input.size() - used < size) break;
            // pullAfter is the number of frames handled before the line goes. The frame that
            // triggers the pull is counted in the total but neither handled nor answered.
            if (opt_.pullAfter >= 0 && report_.frames >= opt_.pullAfter) {
                ++report_.frames;
                ::close(master_);  // the cable is pulled
                ::close(slave_);
                master_ = slave_ = -1;
                stop_ = true;
                break;
            }
            HandleFrame(frame, static_cast<int>(size));
            used += size;
        }
        if (stop_) break;
        input.erase(input.begin(), input.begin() + static_cast<long>(used));
        // What is left belongs to an unfinished frame. If no more input comes, Finish reports its
        // size as partial bytes.
        partialBytes_ = static_cast<long>(input.size());
    }
}

void CardSim::Violation(const std::string& what) {
    // Counted even when the text is no longer kept. The frame number in the text counts from 1, as
    // HandleFrame raises it first.
    ++report_.violationCount;
    if (report_.violations.size() < MaxViolationTexts) {
        report_.violations.push_back("frame " + std::to_string(report_.frames) + ": " + what);
    }
}

// Read from the slave side, where the tool's settings are visible, so the simulated timing follows
// the speed the tool chose.
int CardSim::LineBaud() {
    termios line{};
    ::tcgetattr(slave_, &line);
    return baudOf(cfgetospeed(&line));
}

void CardSim::CountLine(int bytes) {
    const int baud = LineBaud();
    // A byte takes 10 bits on an 8N1 line, with its start and stop bit. A frame of 173 bytes at
    // 115200 baud adds about 15 ms.
    if (baud > 0) report_.lineSeconds += bytes * 10.0 / baud;
}

// A pseudo-terminal delivers bytes at once, whatever its speed. This sleep stands for the time the
// frame would have spent on a real line.
void CardSim::Pace(int bytes) {
    if (!opt_.pace) return;
    const int baud = LineBaud();
    if (baud > 0) ::usleep(static_cast<useconds_t>(bytes * 10LL * 1'000'000 / baud));
}

// `fast` selects the speed expected in the current phase, 115200 or 19200.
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
    const bool raw = !(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) &&
                     !(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK)) &&
                     !(line.c_oflag & OPOST) && (line.c_cflag & CSIZE) == CS8 &&
                     !(line.c_cflag & (PARENB | CSTOPB));
    // On a relayed line the format is not judged, as the card itself set it in Start. The speed is
    // checked in either case.
    if (!raw && !opt_.relayedLine) Violation("line is not raw 8N1");
    if (report_.log.size() < static_cast<std::size_t>(logLimit_))
        report_.lineSpeeds.push_back(baud);
}

// Hands out the next chunk the tool must send. When the list is used up it returns false and
// leaves the outputs as they were.
bool CardSim::NextChunk(std::int32_t* address, int* size) {
    if (nextChunk_ == chunks_.size()) return false;
    std::tie(*address, *size) = chunks_[nextChunk_++];
    return true;
}

void CardSim::Reply(std::uint8_t command, std::uint8_t status) {
    const long number = report_.frames;
    // Stored before any fault can hold the reply back, so that a resend of this frame gets the
    // answer the first one should have had.
    lastStatus_ = status;
    // The hook runs even for a reply that is then dropped, and before any delay.
    if (opt_.beforeReply) opt_.beforeReply(number);
    // Frames up to silentAfter are answered. A value of 0 silences the card from the first frame
    // on, and a negative one turns this off.
    if (opt_.silentAfter >= 0 && number > opt_.silentAfter) return;
    if (opt_.dropReplies.count(number)) return;
    if (number == opt_.delayFrame) ::usleep(static_cast<useconds_t>(opt_.delayMs) * 1000);
    std::uint8_t reply[5] = {command, 0x56, status, 0, 0};
    // Replaced before the checksum is computed, so the reply stays valid and tests only how the
    // line treats these two bytes.
    if (opt_.flowBytes) {
        reply[0] = 0x11;
        reply[1] = 0x13;
    }
    reply[3] = FrameChecksum(reply, 3);
    if (opt_.badReplies.count(number)) reply[3] = static_cast<std::uint8_t>(reply[3] + 1);
    int size = 4;
    // The extra byte follows the checksum and is not covered by it, so the reader gets a good
    // reply with one stray byte behind it.
    if (number == opt_.surplusAfter) reply[size++] = 0x00;
    CountLine(size);
    if (!opt_.pace) {
        if (::write(master_, reply, static_cast<std::size_t>(size)) != size)
            Violation("reply not written");
        return;
    }
    // Each byte leaves at its own time from the start of the reply, as a UART sends them: a late
    // wake-up delays one byte, not every byte after it.
    termios line{};
    ::tcgetattr(slave_, &line);
    // An unknown speed would give 0 and a division by zero below.
    const int baud = std::max(1, baudOf(cfgetospeed(&line)));
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < size; ++i) {
        // Due times are absolute. At 19200 baud the first byte is due after about 0.52 ms and the
        // fourth after about 2.08 ms, however late the earlier ones went out.
        const std::int64_t due = std::int64_t{start.tv_sec} * 1'000'000'000 + start.tv_nsec +
                                 (i + 1) * 10LL * 1'000'000'000 / baud;
        const timespec at{static_cast<time_t>(due / 1'000'000'000),
                          static_cast<long>(due % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (::write(master_, reply + i, 1) != 1) Violation("reply not written");
    }
}

void CardSim::HandleFrame(const std::uint8_t* frame, int size) {
    const std::int64_t now = SteadyNowNs();
    if (report_.frames == 0) firstNs_ = now;
    lastNs_ = now;
    ++report_.frames;
    // A lost frame leaves no trace in lastFrame_ or the phase, so when the tool sends it again it
    // is taken as new and not as a resend.
    if (opt_.loseFrames.count(report_.frames)) {
        ++report_.lost;
        return;
    }
    if (report_.log.size() < static_cast<std::size_t>(logLimit_))
        report_.log.emplace_back(frame, frame + size);
    CountLine(size);
    Pace(size);
    // No reply is sent, so the tool has to resend. The frame is not remembered either, and the
    // good copy counts as new.
    if (FrameChecksum(frame, size) != 0) {
        Violation("bad checksum: " + hex(frame, size));
        return;
    }
    // A repeat is byte for byte the last frame that arrived with a good checksum. It is decided
    // before lastFrame_ is overwritten.
    const bool repeat = lastFrame_.size() == static_cast<std::size_t>(size) &&
                        std::equal(frame, frame + size, lastFrame_.begin());
    lastFrame_.assign(frame, frame + size);

    const std::uint8_t command = frame[0];
    // `length` leaves out the checksum byte. At most the first three bytes are compared with the
    // table, because the later ones of an erase frame vary and are checked by the caller.
    auto is = [&](int index, int length) {
        const CommandTemplate& row = CommandTable[index];
        return size == length + 1 && command == row.bytes[0] &&
               std::equal(frame + 1, frame + std::min(length, 3), row.bytes + 1);
    };
    auto expectedFrame = [&]() -> bool {
        switch (phase_) {
            case Phase::Greet1:
            case Phase::Greet2:
                return is(CmdHello, 3);
            case Phase::Speed:
                return size == 6 && std::equal(frame, frame + 5, CommandTable[CmdSetSpeed].bytes);
            case Phase::Erase:
                // A window holds 8 blocks, and the frame names the window and the block within it:
                // block 13 is sent as 1 and 5.
                return is(CmdErase, 5) && frame[3] == block_ / 8 && frame[4] == block_ % 8;
            case Phase::Status:
                return is(CmdStatus, 3);
            case Phase::Write: {
                // A write frame has 7 bytes besides its data: command, length, four for the
                // address, and the checksum.
                const int n = size - 7;
                const std::int32_t address = writeAddress(frame);
                if (command != 0x84 || n < 1 || frame[1] != WriteLengthBase + n ||
                    (frame[3] & 0xF0) != 0x20) {
                    // With any image accepted the card cannot know how many chunks will come, so
                    // the end frame is allowed wherever a write could be.
                    return opt_.anyImage && is(CmdEnd, 3);
                }
                if (opt_.anyImage) {
                    // Without an expected image the frame is held to the chunk rules alone:
                    // addresses rise, start on a 166-byte step within the window, have the full
                    // size for that place, and hold at least one byte other than 0xFF.
                    const std::int32_t inWindow = address % WindowSize;
                    return address >= anyCursor_ && address < ImageSize &&
                           inWindow % MaxWriteData == 0 &&
                           n == std::min<std::int32_t>(MaxWriteData, WindowSize - inWindow) &&
                           std::any_of(frame + 6, frame + 6 + n, [](auto b) { return b != 0xFF; });
                }
                return address == expectAddress_ && n == expectSize_ &&
                       std::equal(frame + 6, frame + 6 + n, opt_.expectedImage.data() + address);
            }
            case Phase::End:
                return is(CmdEnd, 3);
            case Phase::Done:
                // After the end a new frame is unexpected, but a repeated end frame still gets its
                // answer again, and a new greeting has already reset the phase above.
                return false;
        }
        return false;
    };

    // A greeting after the opening exchange: the tool starts a new run (after a finished or a
    // broken one).
    if (phase_ > Phase::Greet2 && !repeat && is(CmdHello, 3)) {
        phase_ = Phase::Greet1;
        block_ = 0;
        nextChunk_ = 0;
        anyCursor_ = 0;
        expectAddress_ = -1;
        endSeen_ = false;
    }
    if (phase_ == Phase::Greet1 && is(CmdHello, 3)) ++report_.runs;
    // Judged after a possible restart, as a new run greets at 19200 again. The set-speed frame
    // itself still arrives at 19200; the fast speed applies from the first erase on.
    CheckLine(phase_ > Phase::Speed);
    // The expected frame is tested before the repeat. The second greeting and successive status
    // polls are identical to the frame before them, yet they are steps of their own.
    if (!expectedFrame()) {
        if (repeat) {
            // A resend is answered from lastStatus_ and changes nothing, so a block is not erased
            // twice and a chunk is not programmed twice.
            ++report_.resends;
            Reply(command, lastStatus_);
        } else {
            Violation("unexpected frame " + hex(frame, size));
        }
        return;
    }

    std::uint8_t status = Busy;
    switch (phase_) {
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
            // A negative busyBlock makes the busy polls apply to every block.
            const bool busyHere = opt_.busyBlock < 0 || opt_.busyBlock == block_;
            // With busyPolls at 3 the first three polls of a block get Busy and the fourth gets
            // Ready. The phase stays at Status meanwhile.
            if (busyHere && (opt_.busyForever || pollsOnBlock_ < opt_.busyPolls)) {
                ++pollsOnBlock_;
                break;
            }
            status = Ready;
            // After the last block the first chunk is fetched. An image of nothing but 0xFF has
            // none, so the card goes straight to expecting the end frame.
            if (++block_ == BlockCount) {
                phase_ = opt_.anyImage || NextChunk(&expectAddress_, &expectSize_) ? Phase::Write
                                                                                   : Phase::End;
            } else {
                phase_ = Phase::Erase;
            }
            break;
        }
        case Phase::Write: {
            if (opt_.anyImage && command == CommandTable[CmdEnd].bytes[0]) {
                ++report_.end;
                phase_ = Phase::Done;
                break;
            }
            ++report_.write;
            const int n = size - 7;
            const std::int32_t address = writeAddress(frame);
            std::uint8_t* cell = flash_.data() + address;
            for (int i = 0; i < n; ++i) {
                // Cells start at 0x00 and become 0xFF only by an erase, so a write to an unerased
                // block, or a second write over programmed data, is counted here byte by byte.
                if (cell[i] != 0xFF) ++report_.unerasedWrites;
                cell[i] &= frame[6 + i];  // NOR programming only clears bits
            }
            anyCursor_ = address + n;
            if (!opt_.anyImage && !NextChunk(&expectAddress_, &expectSize_)) phase_ = Phase::End;
            break;
        }
        case Phase::End:
            ++report_.end;
            phase_ = Phase::Done;
            break;
        case Phase::Done:
            break;
    }
    Reply(command, status);
    // Set after the reply has gone out, so whoever waits for the end does not go on while the tool
    // still lacks its last answer.
    if (phase_ == Phase::Done) endSeen_ = true;
}

namespace {
// Turns "3,7,3" into the set of 3 and 7, and an empty text into an empty set. A part that is not a
// number makes stol throw, which ApplyCardSwitch catches.
std::set<long> numberSet(const std::string& text) {
    std::set<long> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.insert(std::stol(item));
    return out;
}
}  // namespace

// Returns how many arguments were used: 1 for a plain switch, 2 for one with a value. 0 means the
// switch is unknown or its value is missing, and -1 that the value cannot be read.
int ApplyCardSwitch(const std::vector<std::string>& args, std::size_t at, CardSimOptions& options) {
    const std::string& arg = args[at];
    const auto flag = [&](bool& field) {
        field = true;
        return 1;
    };
    if (arg == "--pace") return flag(options.pace);
    if (arg == "--busy-forever") return flag(options.busyForever);
    if (arg == "--flow-bytes") return flag(options.flowBytes);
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
        } else if (arg == "--silent-after") {
            options.silentAfter = std::stol(value);
        } else if (arg == "--surplus-after") {
            options.surplusAfter = std::stol(value);
        } else if (arg == "--pull-after") {
            options.pullAfter = std::stol(value);
        } else if (arg == "--delay") {
            // The value is frame:milliseconds, so "5:300" holds back the reply to frame 5 by 300
            // ms.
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

bool ApplyCardSwitches(const std::string& line, CardSimOptions& options) {
    std::vector<std::string> args;
    std::stringstream in(line);
    // Words are split at white space with no quoting, so a value cannot contain a space.
    for (std::string word; in >> word;) args.push_back(word);
    for (std::size_t at = 0; at < args.size();) {
        const int took = ApplyCardSwitch(args, at, options);
        // Stops at the first switch that fails. The ones before it have already been applied to
        // `options`.
        if (took <= 0) return false;
        at += static_cast<std::size_t>(took);
    }
    return true;
}
