// A simulated card on a pseudo-terminal: speaks the device side of the protocol, models a 32 MiB
// NOR flash, checks every frame and the order of a whole run, and can misbehave on request.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The faults of the random-fault mode.
enum class FaultKind : int {
    ReplyLost,     // the card does not answer
    FrameLost,     // the frame never reaches the card
    ReplyBad,      // a bad checksum, or one byte of the reply flipped
    LateReply,     // past the tool's reply deadline; the reply to the resend follows later still
    ReplyCut,      // only the first 1 to 3 bytes of the reply
    ReplySplit,    // the reply in two writes a few ms apart: costs the tool nothing
    Noise,         // stray byte(s) before or after a reply, or a few ms after it (between frames)
    FrameGarbled,  // one byte at offset 2 or later flipped on the way in: the card sees a bad
                   // checksum and does not answer (framing stays in step)
};
inline constexpr int FaultKindCount = 8;
inline constexpr unsigned AllFaultKinds = (1u << FaultKindCount) - 1;
inline constexpr unsigned FaultBit(FaultKind kind) {
    return 1u << static_cast<int>(kind);
}
// "reply-lost", "frame-lost", "reply-bad", "late", "cut", "split", "noise", "garbled".
const char* FaultKindName(FaultKind kind);
// "late,noise" (or "all") to a mask of FaultBit; false on an unknown or empty name.
bool ParseFaultKinds(const std::string& text, unsigned* mask);

struct RandomFaults {
    bool on = false;
    std::uint64_t seed = 0;
    double rate = 0;  // probability per frame that some fault happens
    unsigned kinds = AllFaultKinds;
    // No random fault within isolationFrames frames of another fault (the fixed ones of --drop,
    // --bad and --lose included), so that every fault is followed by a clean stretch.
    bool isolated = false;
    int isolationFrames = 3;
};

// What the random-fault mode does to one frame and its reply. Every value is drawn whether or
// not a fault happens, so that a seed gives the same faults for the same frame sequence.
struct FaultDraw {
    bool fault = false;
    FaultKind kind = FaultKind::ReplyLost;
    int variant = 0;        // ReplyBad: 0 checksum, 1 flipped byte; Noise: 0 before, 1 after,
                            // 2 between frames
    int at = 0;             // the byte flipped (ReplyBad, FrameGarbled); bytes kept (ReplyCut);
                            // bytes in the first write (ReplySplit)
    std::uint8_t mask = 1;  // the bit flipped
    int delayMs = 0;  // ReplySplit: to the second write; Noise between frames: after the reply
    int noiseCount = 1;
    std::array<std::uint8_t, 2> noise{};
};

class FaultPlan {
public:
    // `fixed`: the frames of the fixed faults, which isolation keeps clear too.
    explicit FaultPlan(const RandomFaults& faults, std::set<long> fixed = {});
    // The draw for frame `number` (1-based, as received) of `size` bytes.
    FaultDraw Next(long number, int size);

private:
    RandomFaults faults_;
    std::set<long> fixed_;
    std::vector<FaultKind> kinds_;
    std::mt19937_64 random_;
    long lastFault_ = -1;
};

struct CardSimOptions {
    std::vector<std::uint8_t>
        expectedImage;           // what the flash must hold at the end; empty: the ramp
    bool erasedTail = false;     // past expectedImage the flash holds 0xFF, not the ramp
    int busyPolls = 0;           // status polls answered "busy" before "ready", per block
    int busyBlock = -1;          // the block that answers busy; -1: every block
    bool busyForever = false;    // busyBlock (or every block) never gets ready
    std::set<long> dropReplies;  // frames (1-based, as received, resends included) left unanswered
    std::set<long> badReplies;   // frames answered with a bad checksum
    std::set<long> loseFrames;   // frames lost on the way in: never seen by the card, no reply
    std::set<long> lateFrames;   // frames answered late (below), as the random late replies
    // The card's own real time. A late reply leaves lateMs after its frame: past the tool's reply
    // deadline (1 to 2 s), so after the resend went out, and before the resend's own deadline (2
    // s after the first), half a second from each under any load. The reply to that resend (its
    // twin) leaves twinGapMs after the late one.
    int lateMs = 2500;
    int twinGapMs = 300;
    // On the tool's steps instead of the card's clock, whatever the load: with lateOnResend a
    // late reply leaves as the next frame comes (the tool's resend, the only frame it sends
    // without a reply), its twin twinGapMs after; with twinOnNextFrame too, the twin, and the
    // replies to any further resends of that frame, leave as the next other frame comes (the
    // tool has stopped waiting for them), and that frame's reply once the tool has read them.
    bool lateOnResend = false;
    bool twinOnNextFrame = false;
    long silentAfter = -1;   // answer only this many frames; 0: a silent card; -1: no limit
    long surplusAfter = -1;  // one stray byte after the reply to this frame
    long delayFrame = -1;    // reply to this frame late, by delayMs
    int delayMs = 0;
    bool flowBytes = false;  // replies carry 0x11 and 0x13
    long pullAfter =
        -1;  // pull the cable (close the master) when the frame after this many arrives
    // Take as long as the line would: 10 bit-times per byte, replies sent byte by byte as a UART
    // does.
    bool pace = false;
    // Once written (its closing command answered) the card answers nothing until it is switched
    // off and on again: a card that stays silent after its run.
    bool silentOnceWritten = false;
    bool anyImage = false;  // accept the writes of any image (the cut and order still count)
    // A card's own number at serialAt, serialSize bytes (the writer's --serial): any bytes are
    // taken there, and the chunks that hold them are expected even where the image is all 0xFF.
    // What each run left there is reported (CardSimReport::serials).
    std::int32_t serialAt = -1;
    int serialSize = 0;
    // Pull the cable as the write frame just before the number's first comes (1: the number is
    // never sent; where its chunk is the first, as that one comes), or as the frame after the
    // last one that carries it was answered (2: the card holds it).
    int pullAtSerial = 0;
    // A pulled cable keeps the card's own hold on its terminal until the card finishes, so that
    // no other program is given the terminal's number meanwhile (a station's port that is led to
    // a new card by a link must not find another program's terminal under the old name).
    bool holdPulledLine = false;
    // The slave goes to a relay of another machine's port (QEMU's serial backend), which sets on
    // it the speed that the other machine set, and leaves output processing on: the slave starts
    // raw (nothing mapped), and of the line only the speed is checked.
    bool relayedLine = false;
    RandomFaults faults;  // the seeded random-fault mode
    // Called on the card's thread with each frame's number, before the card answers it.
    std::function<void(long frame)> beforeReply;
    // Asked on the card's thread at each status poll: the block answers "busy" while it says
    // so (a card that a test holds until it lets it go).
    std::function<bool(int block)> busyWhile;
    // Called on the card's thread as the closing command comes, before the card answers it.
    std::function<void()> onEnd;
};

// Applies the card-behaviour switch at args[at] (--pace, --busy N, --drop N,..., and the other
// fault switches of cardsim's usage) to `options`. Returns how many arguments it took: 0 for a
// switch it does not know, -1 for a missing or malformed value.
int ApplyCardSwitch(const std::vector<std::string>& args, std::size_t at, CardSimOptions& options);
// The same for a line of such switches ("--pace --delay 517:250 --lose 519,520"); false on the
// first one it cannot apply.
bool ApplyCardSwitches(const std::string& line, CardSimOptions& options);

struct CardSimReport {
    long frames = 0;  // every frame received, resends included
    long hello = 0, setSpeed = 0, erase = 0, status = 0, write = 0, end = 0;
    long resends = 0;
    long lost = 0;               // frames lost on the way in (loseFrames and random ones)
    long runs = 0;               // runs begun: a greeting after the first run starts another
    long cards = 1;              // cards: each switch on after a switch off is another
    long framesWhileOff = 0;     // frames taken in and left unanswered while switched off
    long framesWhileSilent = 0;  // ... and, silent once written, after its run
    long violationCount = 0;
    std::vector<std::string> violations;  // the first few, described
    long unerasedWrites = 0;              // bytes programmed while not erased
    long partialBytes = 0;                // bytes at the end that never made up a whole frame
    bool flashMatches = false;            // flash equals the expected image
    bool flashCompared = true;            // false with anyImage: there is nothing to compare
    bool endSeen = false;
    double seconds = 0;  // first frame to last
    // What the frames received and the replies sent take on the line at its speed at the time
    // (10 bit-times a byte), paced or not: the floor of a paced run's time.
    double lineSeconds = 0;
    std::vector<std::vector<std::uint8_t>> log;  // frames as received, when logging is on
    std::vector<int> lineSpeeds;                 // line speed at each logged frame
    // Random faults that took effect, by FaultKind; the first few with their frames.
    std::array<long, FaultKindCount> injected{};
    std::vector<std::pair<long, FaultKind>> faultLog;
    long lateTwins = 0;  // replies to a resend of a late-answered frame, sent twinGapMs after it
    // With serialAt: the bytes there (hex) that each run which erased the card left on it, noted
    // as the next run begins, the card is switched off, its cable pulled, or the card finishes.
    std::vector<std::string> serials;

    long Injected(FaultKind kind) const { return injected[static_cast<int>(kind)]; }
    long InjectedTotal() const;

    long Distinct() const { return hello + setSpeed + erase + status + write + end; }
    std::string Summary() const;
};

class CardSim {
public:
    explicit CardSim(CardSimOptions options = {});
    ~CardSim();
    CardSim(const CardSim&) = delete;
    CardSim& operator=(const CardSim&) = delete;

    // Opens the pty and starts answering on a thread of its own. False if no pty could be had.
    bool Start();
    const std::string& SlavePath() const { return slavePath_; }
    // Keeps every received frame in the report (for tests that look at exact bytes).
    void KeepLog(long firstFrames) { logLimit_ = firstFrames; }
    // Waits until the card has seen CmdEnd or has had no input for `quietMs`, stops, and reports.
    CardSimReport Finish(int quietMs = 300);
    // Blocks until the card has seen the closing command, for at most `timeoutMs`; true once it
    // has (for the stand-alone program).
    bool WaitEnd(int timeoutMs);
    // The card has stopped by itself: its cable was pulled.
    bool Stopped() const { return stop_; }
    // Blocks until the card has had no input for `quietMs` (resends after the closing command).
    void WaitQuiet(int quietMs);
    void Stop();
    // Once stopped: lets go of the card's own hold on its terminal and waits, at most
    // `timeoutMs`, until the tool has closed it too; true once nothing holds it. What the card
    // sent stays readable until then: the card gone, the line hangs up and takes what the tool
    // has not read yet with it.
    bool AwaitToolClosed(int timeoutMs);
    // Switched off, the card takes in frames and answers none (a card taken out of its slot, or
    // powered off); switched on again it is a new card: unerased, expecting a whole run. From
    // any thread; the card's thread makes the change before it takes its next frame.
    void SetPowered(bool on) { poweredWanted_ = on; }
    // Frames the card has taken in while it was on, resends included (from any thread).
    long FramesSeen() const { return framesSeen_; }

private:
    // Bytes for the tool, due at a time: replies are scheduled, never slept on, so that the card
    // goes on reading while a reply waits. Paced ones leave byte by byte at the line rate.
    struct Outgoing {
        std::int64_t startNs = 0;
        std::int64_t byteNs = 0;              // 0: all at once at startNs
        std::array<std::uint8_t, 8> bytes{};  // a reply with its noise at most
        std::size_t size = 0;
        std::size_t sent = 0;
        bool endsRun = false;    // the answer to the closing command
        bool afterRead = false;  // leaves once the tool has read what went before it
        std::int64_t EndNs() const { return startNs + static_cast<std::int64_t>(size) * byteNs; }
    };

    void Run();
    void ApplyPower();
    void HandleFrame(const std::uint8_t* frame, int size);
    void Reply(std::uint8_t command, std::uint8_t status);
    // Queues bytes due at `dueNs`, but never before what is queued already.
    void Send(const std::uint8_t* bytes, int size, std::int64_t dueNs);
    // Writes what is due; returns the nanoseconds until the next byte is due, -1 when none waits.
    std::int64_t ServeOutgoing();
    void NoteFault(FaultKind kind);
    void Violation(const std::string& what);
    void CheckLine(bool fast);
    bool NextChunk(std::int32_t* address, int* size);
    int LineBaud();
    void CountLine(int bytes);

    CardSimOptions opt_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> endSeen_{false};
    std::atomic<std::int64_t> lastInputNs_{0};
    std::atomic<bool> poweredWanted_{true};
    bool powered_ = true;
    std::atomic<long> framesSeen_{0};
    long partialBytes_ = 0;  // bytes received that do not (yet) make up a whole frame
    long logLimit_ = 0;

    // Flash and the run's expected course.
    std::vector<std::uint8_t> flash_;
    enum class Phase {
        Greet1,
        Greet2,
        Speed,
        Erase,
        Status,
        Write,
        End,
        Done
    } phase_ = Phase::Greet1;
    int block_ = 0;
    int pollsOnBlock_ = 0;
    // The chunks that a run must write, in order (all but the all-0xFF ones), cut in advance so
    // that the card answers at once at the start of the write phase.
    std::vector<std::pair<std::int32_t, int>> chunks_;
    bool Stamped(std::int32_t address, int size) const;
    void NoteSerial();
    bool serialDue_ = false;           // a run has erased the card since its number was last noted
    int stampChunksLeft_ = 0;          // chunks that carry the number, not yet answered in this run
    bool stampAnswered_ = false;       // every chunk that carries the number was answered
    std::int32_t beforeStampAt_ = -1;  // the chunk sent just before the number's first
    std::size_t nextChunk_ = 0;
    std::int32_t anyCursor_ = 0;  // with anyImage: the next write starts here or later
    std::int32_t expectAddress_ = -1;
    int expectSize_ = 0;
    std::vector<std::uint8_t> lastFrame_;
    std::uint8_t lastStatus_ = 0;
    std::int64_t firstNs_ = 0, lastNs_ = 0;
    CardSimReport report_;

    std::deque<Outgoing> outgoing_;
    std::int64_t replyDueNs_ = 0;   // when the frame being handled may be answered
    std::int64_t busyUntilNs_ = 0;  // the card has taken every frame and sent every byte queued
    FaultPlan faultPlan_;
    FaultDraw draw_;          // the frame being handled
    bool twinArmed_ = false;  // the last reply was late: a resend of it gets twinAtNs_
    std::int64_t twinAtNs_ = 0;
    std::int64_t twinDueNs_ = -1;  // the frame being handled is that resend
    // Replies held for the card's next frame (lateOnResend), or twins held for its next new
    // frame (twinOnNextFrame): the replies to further resends of the late frame join them.
    struct Held {
        std::array<std::uint8_t, 8> bytes{};
        int size = 0;
    };
    std::vector<Held> held_;
    bool heldTwins_ = false;
    bool holdWithTwins_ = false;  // the frame being handled repeats the one whose twin is held
    bool nextAfterRead_ = false;  // the next reply waits until the tool has read the twins
};
