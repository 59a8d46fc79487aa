// Whole runs of the flash transfer against the simulated card over a pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "link/Port.h"
#include "tests/FaultCases.h"
#include "tests/LinkHelpers.h"
#include "tests/Recorder.h"
#include "tools/CardSim.h"
#include "transfer/FlashTransfer.h"
#include "transfer/NextCard.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string Erasing = std::string(AppTitle) + ErasingSuffix;
const std::string Writing_ = std::string(AppTitle) + WritingSuffix;

Bytes Ramp() {
    Bytes image(ImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    return image;
}

// An image of nothing but 0xFF, but for one 0x00 byte at each of `marks`.
Bytes Erased(std::initializer_list<std::int32_t> marks = {}) {
    Bytes image(ImageSize, 0xFF);
    for (std::int32_t at : marks) image[at] = 0x00;
    return image;
}

CardSimOptions With(long CardSimOptions::*field, long value) {
    CardSimOptions options;
    options.*field = value;
    return options;
}

std::int32_t AddressOf(const Bytes& frame) {
    return (frame[2] << 20) | ((frame[3] & 0x0F) << 16) | (frame[4] << 8) | frame[5];
}

class Transfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image_ = std::make_unique<std::uint8_t[]>(ImageSize); }
    static void TearDownTestSuite() { image_.reset(); }

    // Runs a whole transfer of `image` to a card with `options`, as Start and the worker do, the
    // window's requests going to `recorder` (cleared first). With `imageEnd`, the transfer is
    // given `image` only up to there; the memory behind holds two bytes that the run must never
    // read (0x00) in the chunks past it.
    CardSimReport Run(const Bytes& image, CardSimOptions options = {}, long keep = 0,
                      std::int32_t imageEnd = ImageSize) {
        std::copy(image.begin(), image.end(), image_.get());
        if (imageEnd + MaxWriteData < ImageSize) {
            image_[imageEnd + MaxWriteData] = 0x00;
            image_[ImageSize - 1] = 0x00;
        }
        options.expectedImage = image;
        CardSim card(std::move(options));
        card.KeepLog(keep);
        EXPECT_TRUE(card.Start());
        recorder.Clear();
        FlashTransfer transfer(card.SlavePath(), {image_.get(), static_cast<std::size_t>(imageEnd)},
                               recorder.Observer());
        outcome = transfer.Run();
        state = transfer.State();
        EXPECT_FALSE(transfer.Running());
        // The run has closed the port: it is free to open again.
        portReleased_ = Port().OpenExclusive(card.SlavePath().c_str());
        return card.Finish(100);
    }

    void ExpectPortReleased() { EXPECT_TRUE(portReleased_) << "the port is still held"; }

    static inline std::unique_ptr<std::uint8_t[]> image_;
    bool portReleased_ = false;
    Recorder recorder;
    RunOutcome outcome;  // of the last Run
    TransferStates state = FinalSent;
};

TEST_F(Transfer, RampImageSendsEveryChunk) {
    const CardSimReport r = Run(Ramp());
    EXPECT_EQ(r.frames, 202'660) << r.Summary();
    EXPECT_EQ(r.hello, 2);
    EXPECT_EQ(r.setSpeed, 1);
    EXPECT_EQ(r.erase, 256);
    EXPECT_EQ(r.status, 256);
    EXPECT_EQ(r.write, 202'144);
    EXPECT_EQ(r.end, 1);
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_EQ(r.unerasedWrites, 0);
    EXPECT_TRUE(r.flashMatches);
    EXPECT_EQ(state, FinalSent);
    EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"Successfully."});
    EXPECT_EQ(LastCaption(recorder), AppTitle);
    EXPECT_EQ(LastPosition(recorder), "33554432");
    // The writing caption when the phase begins.
    EXPECT_EQ(recorder.Count("caption:" + Writing_), 1);
    EXPECT_EQ(recorder.Count("range:0-33554432"), 1);
    ExpectPortReleased();
}

TEST_F(Transfer, ErasedImageSendsNoWriteFrame) {
    const CardSimReport r = Run(Erased(), {}, 1000);
    EXPECT_EQ(r.frames, 516) << r.Summary();
    EXPECT_EQ(r.write, 0);
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_TRUE(r.flashMatches);
    // The closing command follows the last status poll directly.
    ASSERT_EQ(r.log.size(), 516u);
    EXPECT_EQ(r.log[514][0], 0x88);
    EXPECT_EQ(r.log[515], (Bytes{0x8B, 0x56, 0x00, 0x1F}));
    // Speeds: the greeting and the speed command at 19200, the rest at 115200.
    EXPECT_EQ(std::count(r.lineSpeeds.begin(), r.lineSpeeds.end(), 19200), 3);
    EXPECT_EQ(std::count(r.lineSpeeds.begin(), r.lineSpeeds.end(), 115200), 513);

    std::vector<std::string> expected = {"caption:" + Erasing, "range:0-33554432", "pos:0"};
    for (int b = 1; b <= 256; ++b) expected.push_back("pos:" + std::to_string(b * EraseBlockSize));
    for (const std::string& e :
         {"caption:" + Writing_, std::string("pos:0"), std::string("caption:") + AppTitle,
          std::string("box:Successfully.")})
        expected.push_back(e);
    EXPECT_EQ(recorder.Events(), expected);
}

// A card process with an erased tail leaves the rest of the card unfilled: chunks from the end of
// the file on are skipped unread, and the chunk that the end cuts is sent whole.
TEST_F(Transfer, ChunksPastTheErasedTailAreSkippedUnread) {
    const std::int32_t end = 74 * MaxWriteData + 4;  // four bytes into the 75th chunk
    const CardSimReport r = Run(Erased({0x10, end - 1}), {}, 0, end);
    EXPECT_EQ(r.write, 2) << r.Summary();
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_TRUE(r.flashMatches);
    EXPECT_EQ(outcome.result, RunResult::Success);
}

TEST_F(Transfer, ChunksAreCutAtWindowsAndSentWhole) {
    // One byte other than 0xFF in each chunk around the first 1 MiB boundary, and the last byte.
    const CardSimReport r =
        Run(Erased({0xFFE3C + 5, 0xFFEE2, 0xFFF88 + 119, 0x100000 + 80, ImageSize - 1}), {}, 1000);
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_TRUE(r.flashMatches);
    ASSERT_EQ(r.log.size(), 516u + 5);
    const struct {
        std::int32_t address;
        std::size_t data;
        std::uint8_t lengthByte;
    } writes[] = {{0xFFE3C, 166, 0xFF},
                  {0xFFEE2, 166, 0xFF},
                  {0xFFF88, 120, 0xD1},
                  {0x100000, 166, 0xFF},
                  {0x1FFFF88, 120, 0xD1}};
    for (std::size_t i = 0; i < 5; ++i) {
        const Bytes& frame = r.log[515 + i];
        EXPECT_EQ(frame[0], 0x84);
        EXPECT_EQ(AddressOf(frame), writes[i].address) << i;
        EXPECT_EQ(frame.size(), writes[i].data + 7) << i;
        EXPECT_EQ(frame[1], writes[i].lengthByte) << i;
        // Sent whole, its 0xFF bytes included.
        EXPECT_EQ(std::count(frame.begin() + 6, frame.end() - 1, 0xFF),
                  static_cast<long>(writes[i].data) - 1);
    }
    // Erase frames: (byte 3, byte 4) for blocks 0, 1, 8 and 255 (frames 4, 6, 20, 514).
    const struct {
        std::size_t frame;
        std::uint8_t region, block;
    } erases[] = {{3, 0, 0}, {5, 0, 1}, {19, 1, 0}, {513, 31, 7}};
    for (const auto& e : erases) {
        EXPECT_EQ(r.log[e.frame][0], 0x87);
        EXPECT_EQ(r.log[e.frame][3], e.region);
        EXPECT_EQ(r.log[e.frame][4], e.block);
    }
}

TEST_F(Transfer, BusyBlockIsPolledWithUnchangedPosition) {
    CardSimOptions options;
    options.busyPolls = 2;
    options.busyBlock = 5;
    const CardSimReport r = Run(Erased({1000}), options);
    EXPECT_EQ(r.status, 258) << r.Summary();
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    // Block 5 ends at 6 x 128 KiB: once on its erase reply, once on each busy status.
    EXPECT_EQ(recorder.Count("pos:" + std::to_string(6 * EraseBlockSize)), 3);
    EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"Successfully."});
}

TEST_F(Transfer, LostAndDamagedRepliesAreResent) {
    FastClock fast(10);
    const struct {
        const char* name;
        std::set<long> drop, bad;
    } cases[] = {{"lost greeting", {1}, {}},
                 {"lost erase reply", {4}, {}},
                 {"damaged status reply", {}, {5}},
                 {"lost and damaged write replies", {517}, {518, 519}}};
    for (const auto& c : cases) {
        CardSimOptions options;
        options.dropReplies = c.drop;
        options.badReplies = c.bad;
        const CardSimReport r = Run(Erased({0x500000, 0x500100, 0x1234567}), options);
        EXPECT_EQ(r.resends, static_cast<long>(c.drop.size() + c.bad.size())) << c.name;
        EXPECT_EQ(r.Distinct(), 516 + 3) << c.name << r.Summary();
        EXPECT_EQ(r.violationCount, 0) << c.name << r.Summary();
        EXPECT_TRUE(r.flashMatches) << c.name;
        EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"Successfully."}) << c.name;
    }
}

TEST_F(Transfer, LateRepliesAndStrayBytesCostNoChunk) {
    // Reply waits of 200 to 400 ms. Frames 516 to 519 are the image's four write frames, 520 is
    // CmdEnd (one more per resend before it). A reply to the second write frame that comes after
    // its resend leaves the card owing a reply to the resend: taken for the next frame's, every
    // later reply would be one frame behind, and a frame lost on the way in would pass for
    // written.
    FastClock fast(5);
    const struct {
        const char* name;
        int delayMs;
        std::set<long> lose;
        long surplusAfter;
    } cases[] = {{"late reply, then a lost frame", 485, {520}, -1},
                 {"reply late past two resends, then a lost frame", 900, {522}, -1},
                 {"a stray byte after a reply mid-run", 0, {}, 517}};
    for (const auto& c : cases) {
        CardSimOptions options;
        if (c.delayMs > 0) {
            options.delayFrame = 517;
            options.delayMs = c.delayMs;
        }
        options.loseFrames = c.lose;
        options.surplusAfter = c.surplusAfter;
        options.pace = true;  // replies apart by the line time of their frames, as on a real line
        const CardSimReport r = Run(Erased({0x10, 0x500000, 0x500100, 0x1234567}), options);
        EXPECT_EQ(r.lost, static_cast<long>(c.lose.size())) << c.name << r.Summary();
        EXPECT_EQ(r.write, 4) << c.name << r.Summary();
        EXPECT_EQ(r.violationCount, 0) << c.name << r.Summary();
        EXPECT_TRUE(r.flashMatches) << c.name;
        EXPECT_TRUE(r.endSeen) << c.name;  // the closing command reached the card
        EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"Successfully."}) << c.name;
        EXPECT_EQ(outcome.result, RunResult::Success) << c.name;
    }
}

// A reply later than the whole wait for it, to a frame of another command: a card that echoes
// every command has it set aside, not taken for the status poll's reply (every later reply would
// be one frame behind, and the lost erase frame would pass for done). A card that does not echo
// the command loses nothing to that guard.
TEST_F(Transfer, StaleReplyOfAnotherCommandIsSetAside) {
    // In real time, and on the writer's own steps: the late reply leaves as its resend comes,
    // its twin (with the replies to any further resends) as the next other frame comes, and
    // that frame's reply once the writer has read the twin; so whatever delays the writer, the
    // twin reaches it alone, after it has given up waiting for it and sent the status poll.
    const struct {
        const char* name;
        std::set<long> late, drop, bad, lose;
        bool echo;
    } cases[] = {
        // Frame 4 (erase of block 0) answered after its resend, the resend's reply after the
        // status poll (the card answers in order: the poll's reply follows it). Frame 10 (the
        // status poll of block 2) is lost on the way in.
        {"late erase reply, its twin after the status poll, a lost frame", {4}, {}, {}, {10}, true},
        {"a card that does not echo, with lost and damaged replies", {}, {4, 517}, {5}, {}, false},
    };
    for (const auto& c : cases) {
        CardSimOptions options;
        options.lateFrames = c.late;
        options.lateOnResend = true;
        options.twinOnNextFrame = true;
        options.dropReplies = c.drop;
        options.badReplies = c.bad;
        options.loseFrames = c.lose;
        options.flowBytes = !c.echo;  // replies begin 0x11 0x13 instead of the command
        options.pace = true;          // replies at the line rate, as on a real line
        const CardSimReport r = Run(Erased({0x10, 0x500000}), options);
        EXPECT_EQ(r.violationCount, 0) << c.name << r.Summary();
        EXPECT_TRUE(r.flashMatches) << c.name;
        EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"Successfully."}) << c.name;
        // Each reply to a resend of the late frame (one, or more on a starved machine) came after
        // the status poll, and each was set aside.
        EXPECT_GE(r.lateTwins, static_cast<long>(c.late.size())) << c.name;
        EXPECT_EQ(outcome.line.foreignReplies, c.echo ? r.lateTwins : 0) << c.name << r.Summary();
        // The card counts a resend as a repeat only when it saw the frame before.
        EXPECT_EQ(outcome.line.resends, r.resends + r.lost) << c.name;
    }
}

// The table that the Windows suite runs too (FaultCases.h).
TEST_F(Transfer, FaultsEndAsInTheSharedTable) {
    FastClock fast(10);
    Bytes image = Erased();
    for (std::int32_t at : FaultImageMarks) image[at] = 0x00;
    for (const FaultCase& c : FaultCases()) {
        CardSimOptions options;
        ASSERT_TRUE(ApplyCardSwitches(c.card, options)) << c.name;
        const CardSimReport r = Run(image, options);
        EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{c.box}) << c.name;
        EXPECT_EQ(r.violationCount, 0) << c.name << r.Summary();
        if (c.resends >= 0) {
            EXPECT_EQ(r.resends, c.resends) << c.name << r.Summary();
        }
        if (c.distinct >= 0) {
            EXPECT_EQ(r.Distinct(), c.distinct) << c.name << r.Summary();
        }
        EXPECT_EQ(LastCaption(recorder), c.caption) << c.name;
        if (!c.position.empty()) {
            EXPECT_EQ(LastPosition(recorder), c.position) << c.name;
        }
        const bool ok = c.box == "Successfully.";
        EXPECT_EQ(r.flashMatches, ok) << c.name;
        EXPECT_EQ(r.endSeen, ok) << c.name;
    }
}

TEST_F(Transfer, SilentCardIsGreetedElevenTimes) {
    FastClock fast(10);
    CardSimOptions options;
    options.silentAfter = 0;
    const CardSimReport r = Run(Erased(), options, 20);
    EXPECT_EQ(r.frames, 11);
    for (const Bytes& frame : r.log) EXPECT_EQ(frame, (Bytes{0xEF, 0x56, 0x80, 0x3B}));
    EXPECT_EQ(r.lineSpeeds, std::vector<int>(11, 19200));
    // One box, whose detail says where and why.
    ASSERT_EQ(recorder.Events().size(), 1u);
    EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"No communication."});
    EXPECT_EQ(recorder.Events()[0], "box:No communication.|" + outcome.reason);
    EXPECT_EQ(outcome.reason.rfind("Stopped at the greeting: no reply after 11 tries in ", 0), 0u)
        << outcome.reason;
    EXPECT_NE(outcome.reason.find("never answered"), std::string::npos);
    EXPECT_EQ(state, Greet1Sent);
    ExpectPortReleased();
}

TEST_F(Transfer, CardThatStopsAnsweringEndsInNoCommunication) {
    FastClock fast(10);
    const Bytes image = Erased({0x10, 0x500000, 0x500100});
    const struct {
        const char* name;
        CardSimOptions options;
        std::string caption, position;
        std::string where, why;  // what the reason says
        bool hungUp;             // a hung-up port ends the run without a resend
    } cases[] = {
        {"silent in the erase phase", With(&CardSimOptions::silentAfter, 10), Erasing,
         std::to_string(4 * EraseBlockSize),
         "Stopped while erasing block 3: no reply after 11 tries", "answered until then", false},
        {"silent in the write phase", With(&CardSimOptions::silentAfter, 516), Writing_, "166",
         "Stopped while writing at 0x500000: no reply after 11 tries", "answered until then",
         false},
        {"cable pulled", With(&CardSimOptions::pullAfter, 40), Erasing,
         std::to_string(19 * EraseBlockSize), "Stopped while erasing block 18.", PortGoneReason,
         true},
    };
    for (const auto& c : cases) {
        const CardSimReport r = Run(image, c.options);
        const std::vector<std::string> boxes = recorder.Boxes();
        EXPECT_EQ(boxes, std::vector<std::string>{"No communication."}) << c.name;
        EXPECT_EQ(outcome.result, RunResult::NoCommunication) << c.name;
        const std::string& reason = outcome.reason;
        EXPECT_EQ(reason.rfind(c.where, 0), 0u) << c.name << ": " << reason;
        EXPECT_NE(reason.find(c.why), std::string::npos) << c.name << ": " << reason;
        EXPECT_EQ(recorder.Count("box:No communication.|" + reason), 1) << c.name;
        EXPECT_EQ(outcome.line.resends, c.hungUp ? 0 : MaxResends) << c.name;
        EXPECT_EQ(LastCaption(recorder), c.caption) << c.name;
        EXPECT_EQ(LastPosition(recorder), c.position) << c.name;
        EXPECT_FALSE(r.endSeen) << c.name;
        if (!c.hungUp) ExpectPortReleased();
    }
}

TEST_F(Transfer, FailedReopenAtHighSpeedEndsTheRun) {
    // The port by a name that stops leading to it before the card answers the speed command.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kcw-reopen-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path link = dir / "port";
    CardSimOptions options;
    options.beforeReply = [&](long frame) {
        if (frame == 3) std::filesystem::remove(link);
    };
    CardSim card(options);
    card.KeepLog(10);
    ASSERT_TRUE(card.Start());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(card.SlavePath(), link);
    const Bytes image = Erased();
    FlashTransfer transfer(link.string(), image, recorder.Observer());
    EXPECT_EQ(transfer.Run().result, RunResult::PortError);
    EXPECT_FALSE(transfer.Running());
    EXPECT_EQ(transfer.State(), SpeedSent);
    const std::vector<std::string> events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);  // no caption, range or position
    EXPECT_EQ(events[0].rfind("box:Error open port.|", 0), 0u) << events[0];
    EXPECT_EQ(card.Finish(100).frames, 3);  // no frame after the speed command
    std::filesystem::remove_all(dir);
}

TEST_F(Transfer, BlockBusyForAMinuteEndsInNoCommunication) {
    // 5x, not more: the reply deadline must stay well above a reply's time on a busy machine,
    // or a resend give-up would pass for the busy one (the box says the same).
    FastClock fast(5);
    CardSimOptions options;
    options.busyForever = true;
    options.busyBlock = 3;
    const CardSimReport r = Run(Erased({0x10}), options);
    // A minute of "busy" on the link clock, and not much more: from the first poll of block 3
    // (position 4 blocks) the give-up comes with the first reply after the minute is up.
    const std::int64_t firstPoll = recorder.FirstTime("pos:" + std::to_string(4 * EraseBlockSize));
    const std::int64_t gaveUp = recorder.FirstTime("box:No communication.");
    ASSERT_GE(firstPoll, 0);
    ASSERT_GE(gaveUp, 0);
    EXPECT_GE(gaveUp - firstPoll, BusyGiveUpSeconds * 1'000'000'000);
    EXPECT_LT(gaveUp - firstPoll, (BusyGiveUpSeconds + 2) * 1'000'000'000);
    EXPECT_EQ(r.resends, 0);  // every poll was answered: the give-up is the busy one
    EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"No communication."});
    EXPECT_EQ(
        outcome.reason.rfind("Stopped while erasing block 3: the card answered \"busy\" for 6", 0),
        0u)
        << outcome.reason;
    EXPECT_EQ(LastCaption(recorder), Erasing);
    EXPECT_EQ(r.erase, 4);
    EXPECT_GT(r.status, 10);
    ExpectPortReleased();
}

// The simulated card's end, as its program ends a run: what it sent stays readable until the
// tool has closed the line, and only then does the card let go of it.
TEST(CardSimLine, KeepsTheLineUntilTheToolHasClosedIt) {
    CardSim card;
    ASSERT_TRUE(card.Start());
    SerialLink link;
    ASSERT_EQ(link.OpenPort(card.SlavePath(), GreetingBaud), "");
    link.SendFrame(Frame::Hello());
    ASSERT_EQ(AwaitInput(link, 4), 4u);  // the reply waits, unread
    card.Finish(0);
    EXPECT_FALSE(card.AwaitToolClosed(0));  // the tool holds the line
    ASSERT_TRUE(link.ReadReply());
    EXPECT_TRUE(link.ReplyIntact());
    EXPECT_FALSE(link.Gone());
    link.ClosePort();
    EXPECT_TRUE(card.AwaitToolClosed(10'000));  // at once, as the tool lets go
}

}  // namespace

namespace {

// What a port's wait for its next card told, in order.
class NextCardEvents : public NextCardObserver {
public:
    void TakeOut() override { Add("take out"); }
    void Answered() override { Add("answered"); }
    void WaitingNext() override { Add("empty"); }
    void PortTrouble(const std::string& why) override { Add("trouble: " + why); }

    std::vector<std::string> Seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits until `event` has been told; false when it took too long.
    bool Await(const std::string& event) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto seen = Seen();
            if (std::find(seen.begin(), seen.end(), event) != seen.end()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

}  // namespace

// Between two cards the slot's word comes from what was seen, and from what the slot learned of
// its cards; which card is next never does: the next card to answer after the card in place has
// gone silent is new in every case. A card silent since its run may still be in place (it stays
// silent once written), so its slot says to take it out until a card answers, unless the slot's
// cards are known to answer after their run.
TEST(NextCard, SlotsWordFromWhatWasSeen) {
    const struct {
        const char* name;
        bool answersAfterRun;  // the card in place answers the hello, until it is taken out
        NextCardWait how;
        std::vector<std::string> seen;  // by the time the next card is put in
    } cases[] = {
        {"answers, then taken out", true, {}, {"take out", "answered", "empty"}},
        {"silent since its run", false, {}, {"take out"}},
        {"silent since its run, its slot's cards answer",
         false,
         {false, true},
         {"take out", "empty"}},
        {"no card to take out first", false, {true, false}, {"empty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardSim card{CardSimOptions{}};
        ASSERT_TRUE(card.Start());
        card.SetPowered(c.answersAfterRun);
        NextCardEvents events;
        std::atomic<bool> stop{false};
        bool found = false;
        std::thread wait([&] { found = AwaitNextCard(card.SlavePath(), events, stop, c.how); });
        if (c.answersAfterRun) {
            ASSERT_TRUE(events.Await("answered"));
            card.SetPowered(false);  // taken out
        }
        if (c.seen.back() == "empty") {
            ASSERT_TRUE(events.Await("empty"));
        } else {
            // Far longer than any silence that makes the card in place gone.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        EXPECT_EQ(events.Seen(), c.seen);
        card.SetPowered(true);  // the next card
        wait.join();
        EXPECT_TRUE(found);
        EXPECT_EQ(events.Seen(), c.seen);
        card.Finish(100);
    }
}

// A port that cannot be opened says why, and goes on trying: once it opens, the slot says what
// it said before; a card that answers then is the next one.
TEST(NextCard, PortThatCannotBeOpenedSaysWhyAndKeepsTrying) {
    const std::string none = "/dev/kcw-no-such-port";
    {
        NextCardEvents events;
        std::atomic<bool> stop{false};
        bool found = true;
        std::thread wait([&] { found = AwaitNextCard(none, events, stop, {true, false}); });
        const std::string trouble = "trouble: There is no serial device " + none + ".";
        ASSERT_TRUE(events.Await(trouble));
        stop = true;
        wait.join();
        EXPECT_FALSE(found);
        EXPECT_EQ(events.Seen(), (std::vector<std::string>{"empty", trouble}));
    }
    CardSim card{CardSimOptions{}};
    ASSERT_TRUE(card.Start());
    card.SetPowered(false);
    Port holder;  // another program that holds the port
    ASSERT_TRUE(holder.OpenExclusive(card.SlavePath().c_str()));
    NextCardEvents events;
    std::atomic<bool> stop{false};
    bool found = false;
    std::thread wait([&] { found = AwaitNextCard(card.SlavePath(), events, stop, {true, false}); });
    const std::string trouble = "trouble: " + card.SlavePath() + " is in use by another program.";
    ASSERT_TRUE(events.Await(trouble));
    holder.Close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (events.Seen().size() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    card.SetPowered(true);  // the next card
    wait.join();
    EXPECT_TRUE(found);
    EXPECT_EQ(events.Seen(), (std::vector<std::string>{"empty", trouble, "empty"}));
    card.Finish(100);
}
