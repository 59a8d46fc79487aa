// Whole runs against cards with seeded random faults. Whatever the faults, a run never ends
// "Successfully." unless the card holds the image and saw no violation; with isolated faults
// (each followed by a clean stretch) every card is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "link/Port.h"
#include "tests/Recorder.h"
#include "tools/CardSim.h"
#include "transfer/FlashTransfer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr unsigned ReplyFaults = FaultBit(FaultKind::ReplyLost) | FaultBit(FaultKind::ReplyBad) |
                                 FaultBit(FaultKind::LateReply) | FaultBit(FaultKind::ReplyCut) |
                                 FaultBit(FaultKind::ReplySplit);
constexpr unsigned LineFaults =
    FaultBit(FaultKind::FrameLost) | FaultBit(FaultKind::FrameGarbled) | FaultBit(FaultKind::Noise);

// 40 KiB of data in four places of an erased image: at the start, mid-card, across a 1 MiB window
// boundary and at the end; about 250 write frames after the 516 of greeting and erasing.
Bytes SparseImage() {
    Bytes image(ImageSize, 0xFF);
    for (const std::int32_t start : {0x0, 0x500000, 0xFFD800, ImageSize - 0x2800}) {
        for (std::int32_t i = 0; i < 0x2800; ++i)
            image[static_cast<std::size_t>(start + i)] = static_cast<std::uint8_t>((i * 7) % 255);
    }
    return image;
}

// Frames of a run without resends: 3 to greet, 2 per block to erase, the writes, the end. The
// writes follow the chunk cut: 166 bytes, each 1 MiB window ending early, all-0xFF ones skipped.
long DistinctFrames(const Bytes& image) {
    long writes = 0;
    for (std::int32_t at = 0; at < ImageSize;) {
        const std::int32_t windowEnd = (at / WriteWindowSize + 1) * WriteWindowSize;
        const std::int32_t n = std::min(MaxWriteData, windowEnd - at);
        writes += std::any_of(image.begin() + at, image.begin() + at + n,
                              [](std::uint8_t b) { return b != 0xFF; });
        at += n;
    }
    return 3 + 2 * (ImageSize / EraseBlockSize) + writes + 1;
}

std::string KindsText(unsigned kinds) {
    if (kinds == AllFaultKinds) return "all";
    std::string text;
    for (int k = 0; k < FaultKindCount; ++k) {
        if (kinds & (1u << k)) {
            text += (text.empty() ? "" : ",") + std::string(FaultKindName(FaultKind(k)));
        }
    }
    return text;
}

struct Row {
    std::uint64_t seed;
    double rate;
    unsigned kinds;
    bool pace;

    std::string Name() const {
        std::ostringstream name;
        name << "seed " << seed << ", rate " << rate << ", " << KindsText(kinds)
             << (pace ? ", paced" : "");
        return name.str();
    }
};

// The link clock runs `Speedup` times faster in the random rows; the card's late reply and its
// twin are the card's real time, so they are scaled alike: late past the resend, as in real time.
constexpr std::int64_t Speedup = 10;

CardSimOptions RandomCard(const Row& row, bool isolated) {
    CardSimOptions options;
    options.pace = row.pace;
    options.faults.on = true;
    options.faults.seed = row.seed;
    options.faults.rate = row.rate;
    options.faults.kinds = row.kinds;
    options.faults.isolated = isolated;
    options.lateMs /= Speedup;
    options.twinGapMs /= Speedup;
    return options;
}

class FaultProperty : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sparse_ = SparseImage(); }

    struct Ending {
        CardSimReport card;
        RunOutcome outcome;
        std::vector<std::string> boxes;
    };

    // A whole transfer of the sparse image, as Start and the worker do.
    Ending Run(const std::string& name, CardSimOptions options) {
        Recorder rec;
        options.expectedImage = sparse_;
        CardSim card(std::move(options));
        EXPECT_TRUE(card.Start());
        const std::int64_t started = SteadyNowNs();
        FlashTransfer transfer(card.SlavePath(), sparse_, rec.Observer());
        const RunOutcome outcome = transfer.Run();
        EXPECT_FALSE(transfer.Running());
        Ending e{card.Finish(100), outcome, rec.Boxes()};
        // One line a card, so that a log shows how each ended and what it was given.
        std::printf("%-48s %-18s flash %s, %ld violations, %ld frames, %.1f s, faults:",
                    name.c_str(), ResultText(outcome.result),
                    e.card.flashMatches ? "equal" : "DIFFERS", e.card.violationCount, e.card.frames,
                    static_cast<double>(SteadyNowNs() - started) / 1e9);
        for (int k = 0; k < FaultKindCount; ++k) {
            if (const long n = e.card.injected[static_cast<std::size_t>(k)])
                std::printf(" %s %ld", FaultKindName(FaultKind(k)), n);
        }
        std::printf(", lost %ld, twins %ld\n", e.card.lost, e.card.lateTwins);
        return e;
    }

    // Holds for every run: "Successfully." only with the image on the card, no violation and the
    // closing command taken; else "No communication."; one box either way.
    static void ExpectNoFalseSuccess(const Ending& e, const std::string& name) {
        std::string wrong;
        if (e.boxes != std::vector<std::string>{ResultText(e.outcome.result)}) wrong += "boxes; ";
        if (e.outcome.result == RunResult::Success) {
            if (!e.card.flashMatches) wrong += "the flash is not the image; ";
            if (e.card.violationCount != 0) wrong += "violations; ";
            if (e.card.unerasedWrites != 0) wrong += "unerased writes; ";
            if (!e.card.endSeen) wrong += "the card did not take the closing command; ";
        } else if (e.outcome.result != RunResult::NoCommunication) {
            wrong += std::string("ended ") + ResultText(e.outcome.result) + "; ";
        }
        EXPECT_EQ(wrong, "") << name << " ended " << ResultText(e.outcome.result) << "\n"
                             << e.card.Summary();
    }

    // Holds for isolated faults: every card is written.
    static void ExpectWritten(const Ending& e, const std::string& name) {
        EXPECT_EQ(e.outcome.result, RunResult::Success) << name;
        EXPECT_TRUE(e.card.flashMatches) << name;
        EXPECT_EQ(e.card.violationCount, 0) << name;
    }

    static inline Bytes sparse_;
};

TEST(FaultPlan, SeedDecidesTheFaults) {
    const std::set<long> fixed = {400, 900};
    const struct {
        std::uint64_t seed;
        double rate;
        unsigned kinds;
        bool isolated;
    } cases[] = {{1, 0.03, AllFaultKinds, false},
                 {2, 0.3, AllFaultKinds, true},
                 {3, 0.2, FaultBit(FaultKind::LateReply), true},
                 {4, 0.1, LineFaults, false}};
    for (const auto& c : cases) {
        const RandomFaults faults{
            .on = true, .seed = c.seed, .rate = c.rate, .kinds = c.kinds, .isolated = c.isolated};
        RandomFaults other = faults;
        other.seed = c.seed + 100;
        FaultPlan plan(faults, fixed), again(faults, fixed), otherSeed(other, fixed);
        std::vector<long> at, otherAt;
        for (long frame = 1; frame <= 2000; ++frame) {
            const int size = frame % 3 == 0 ? 173 : 4 + static_cast<int>(frame % 3);
            const FaultDraw d = plan.Next(frame, size), e = again.Next(frame, size);
            EXPECT_EQ(d.fault, e.fault) << c.seed << " frame " << frame;
            EXPECT_EQ(d.kind, e.kind) << c.seed << " frame " << frame;
            EXPECT_EQ(d.at, e.at) << c.seed << " frame " << frame;
            EXPECT_EQ(d.noise, e.noise) << c.seed << " frame " << frame;
            if (otherSeed.Next(frame, size).fault) otherAt.push_back(frame);
            if (!d.fault) continue;
            at.push_back(frame);
            EXPECT_TRUE(c.kinds & FaultBit(d.kind)) << c.seed << " " << FaultKindName(d.kind);
            if (d.kind == FaultKind::FrameGarbled) {
                EXPECT_GE(d.at, 2) << c.seed;  // never the command or the length byte
                EXPECT_LT(d.at, size) << c.seed;
            }
        }
        ASSERT_FALSE(at.empty()) << c.seed;
        EXPECT_NE(at, otherAt) << c.seed;
        if (!c.isolated) continue;
        for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 3) << c.seed;
        for (const long f : fixed) {
            for (const long a : at) EXPECT_GT(std::abs(a - f), 3) << c.seed << " near " << f;
        }
    }
}

TEST_F(FaultProperty, RandomFaultsNeverPassForAWrittenCard) {
    FastClock fast(Speedup);
    std::vector<Row> rows;
    for (const std::uint64_t seed : {11, 13}) {
        for (const double rate : {0.01, 0.02, 0.03})
            rows.push_back({seed, rate, AllFaultKinds, seed == 13 && rate == 0.02});
        for (const unsigned kinds : {ReplyFaults, LineFaults})
            rows.push_back({seed, 0.03, kinds, false});
    }
    for (const Row& row : rows) {
        const Ending e = Run(row.Name(), RandomCard(row, false));
        EXPECT_GT(e.card.InjectedTotal(), 0) << row.Name();  // else the run proves nothing
        ExpectNoFalseSuccess(e, row.Name());
    }
}

TEST_F(FaultProperty, IsolatedFaultsLeaveEveryCardWritten) {
    FastClock fast(Speedup);
    const Row rows[] = {{21, 0.03, AllFaultKinds, false}, {22, 0.03, AllFaultKinds, true},
                        {23, 0.02, AllFaultKinds, false}, {24, 0.03, ReplyFaults, true},
                        {25, 0.03, LineFaults, false},    {26, 0.01, AllFaultKinds, true}};
    for (const Row& row : rows) {
        const std::string name = row.Name() + ", isolated";
        const Ending e = Run(name, RandomCard(row, true));
        EXPECT_GT(e.card.InjectedTotal(), 0) << name;
        ExpectNoFalseSuccess(e, name);
        ExpectWritten(e, name);
    }
}

// In real time, on a paced line: the wait for an owed reply is the engine's own, and the twin's
// gap keeps its meaning beside it. A late write reply near the end, leaving as its resend comes
// (so after it, whatever the load), its twin, then a frame lost five frames on: a twin taken for
// the next frame's reply puts every later reply one frame behind, and the lost frame would pass for
// written. Fixed frames rather than seeded ones: a resend more or less before them would move them,
// and after a lost frame passes for written every frame costs a resend.
TEST_F(FaultProperty, LateReplyWithItsTwinThenALostFrame) {
    const long end = DistinctFrames(sparse_);  // the closing command's frame, when none is resent
    for (const int twinGapMs : {300, 1500}) {
        const std::string name =
            "late write reply, twin " + std::to_string(twinGapMs) + " ms after, a lost frame";
        CardSimOptions options;
        options.pace = true;
        options.lateFrames = {end - 9};
        options.lateOnResend = true;
        options.twinGapMs = twinGapMs;
        options.loseFrames = {end - 4};
        const Ending e = Run(name, options);
        EXPECT_EQ(e.card.lateTwins, 1) << name;  // the resend came, and had its twin
        EXPECT_EQ(e.card.lost, 1) << name;
        ExpectNoFalseSuccess(e, name);
        ExpectWritten(e, name);
    }
}

}  // namespace
