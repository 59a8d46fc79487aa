// The engine's pure parts, on every system: frames, checksum, command table, the chunk cut, the
// deadline rule, the image digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "image/Sha256.h"
#include "tests/Recorder.h"
#include "tests/SameChunk.h"
#include "transfer/FlashChunks.h"
#include "transfer/FlashTransfer.h"
#include "transfer/GiveUpReason.h"
#include "transfer/RunStatus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Line(const Frame& frame) {
    const std::span<const std::uint8_t> bytes = frame.Sealed();
    return Bytes(bytes.begin(), bytes.end());
}

TEST(Frames, WorkedExamplesGoOnTheLineExactly) {
    Bytes write120 = {0x84, 0xD1, 0x00, 0x2F, 0xFF, 0x88};
    write120.resize(126, 0x00);
    write120.push_back(0xF5);
    const Bytes zeros(120, 0x00);
    const struct {
        const char* name;
        Frame frame;
        Bytes line;
    } cases[] = {
        {"hello", Frame::Hello(), {0xEF, 0x56, 0x80, 0x3B}},
        {"end", Frame::End(), {0x8B, 0x56, 0x00, 0x1F}},
        {"speed", Frame::SetSpeed(), {0x8C, 0x58, 0x01, 0xC2, 0x00, 0x59}},
        {"status", Frame::Status(), {0x88, 0x56, 0x00, 0x22}},
        {"erase 0", Frame::Erase(0), {0x87, 0x58, 0x00, 0x00, 0x00, 0x21}},
        {"erase 37", Frame::Erase(37), {0x87, 0x58, 0x00, 0x04, 0x05, 0x18}},
        {"erase 255", Frame::Erase(255), {0x87, 0x58, 0x00, 0x1F, 0x07, 0xFB}},
        {"write 120 at 0xFFF88", Frame::Write(0xFFF88, zeros), write120},
    };
    for (const auto& c : cases) EXPECT_EQ(Line(c.frame), c.line) << c.name;
    // Each frame's reply length is its row's.
    EXPECT_EQ(Frame::Hello().replyLength, 3);
    EXPECT_EQ(Frame::Write(0, zeros).replyLength, 3);
}

TEST(Frames, WriteAddressFieldCarriesTheMarker) {
    const struct {
        std::int32_t address;
        Bytes field;
    } cases[] = {{0, {0x00, 0x20, 0x00, 0x00}},
                 {0x100000, {0x01, 0x20, 0x00, 0x00}},
                 {0xFFF88, {0x00, 0x2F, 0xFF, 0x88}},
                 {0x1FFFFFF, {0x1F, 0x2F, 0xFF, 0xFF}}};
    for (const auto& c : cases) {
        Bytes buffer(8, 0xEE);
        PutWriteAddress(buffer.data() + 2, c.address);
        EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.begin() + 6), c.field) << std::hex << c.address;
        EXPECT_EQ(buffer[1], 0xEE);
        EXPECT_EQ(buffer[6], 0xEE);
        EXPECT_EQ(WriteAddressAt(buffer.data() + 2), c.address);
    }
}

TEST(Frames, ChecksumIsTheNegatedSum) {
    const struct {
        Bytes bytes;
        std::uint8_t sum;
    } cases[] = {{{}, 0x00},
                 {{0xEF, 0x56, 0x80}, 0x3B},
                 {{0xEF, 0x56, 0x80, 0x3B}, 0x00},  // a good reply
                 {{0xEF, 0x56, 0x80, 0x3A}, 0x01},  // sums to 1: bad
                 {{0xFF, 0xFF, 0xFF, 0xFF, 0x04}, 0x00}};
    for (const auto& c : cases) {
        EXPECT_EQ(FrameChecksum(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())), c.sum);
    }
}

TEST(Frames, LoadCommandSetsLengthsAndCopiesOnlyTheTemplate) {
    const Frame write = LoadCommand(CmdWrite);
    EXPECT_EQ(write.length, 172);
    EXPECT_EQ(write.replyLength, 3);
    EXPECT_EQ(Bytes(write.bytes.begin(), write.bytes.begin() + 7),
              (Bytes{0x84, 0x7F, 0, 0, 0, 0, 0}));
    // The data field is the caller's to fill: zeros, under the template's checksum.
    EXPECT_TRUE(std::all_of(write.bytes.begin() + 6, write.bytes.begin() + 172,
                            [](auto b) { return b == 0; }));
    EXPECT_EQ(write.bytes[172], FrameChecksum(write.bytes.data(), 172));

    EXPECT_EQ(LoadCommand(4).replyLength, 168);
    EXPECT_EQ(LoadCommand(4).length, 7);
    const Frame last = LoadCommand(10);
    EXPECT_EQ(Bytes(last.bytes.begin(), last.bytes.begin() + 10),
              (Bytes{0x89, 0x5C, 0, 0, 0, 0, 0, 0, 0, 0x1B}));
    // Every row's length byte is 0x55 plus its payload, but for the write template's 0x7F.
    for (int i = 1; i <= CommandCount; ++i) {
        if (i == CmdWrite) continue;
        EXPECT_EQ(CommandTable[i].bytes[1], 0x53 + CommandTable[i].txLength) << i;
    }
}

TEST(Frames, WriteFramesOfOneAndOfMostBytes) {
    const Bytes one = Line(Frame::Write(0, Bytes(1, 0x42)));
    EXPECT_EQ(one.size(), 8u);
    EXPECT_EQ(one[1], 0x5A);
    const Bytes full = Line(Frame::Write(0x100000, Bytes(MaxWriteData, 0x42)));
    EXPECT_EQ(full.size(), 173u);
    EXPECT_EQ(full[1], 0xFF);
    EXPECT_EQ(FrameChecksum(full.data(), 173), 0);
}

TEST(FramesDeathTest, BuildersRefuseWhatNoFrameCanHold) {
    EXPECT_DEATH(LoadCommand(0), "no command 0");
    EXPECT_DEATH(LoadCommand(11), "no command 11");
    EXPECT_DEATH(Frame::Write(0, Bytes{}), "0 bytes");
    EXPECT_DEATH(Frame::Write(0, Bytes(MaxWriteData + 1, 0)), "167 bytes");
}

// The chunks that carry a byte other than 0xFF, and each chunk's cut: the whole flash in order,
// none longer than a write frame's data, none across a write window's end. What a sent chunk
// carries is the image's bytes, 0xFF past the image's end; past that end nothing is read.
TEST(FlashChunks, CutAtFramesAndWindowsAndSentWhereNotErased) {
    constexpr std::int32_t windowTail = WriteWindowSize % MaxWriteData;  // 120 bytes
    constexpr std::int32_t windowTailAt = WriteWindowSize - windowTail;
    struct Sent {
        std::int32_t address, size;
        bool operator==(const Sent&) const = default;
    };
    const struct {
        const char* what;
        std::int32_t imageSize;
        std::vector<std::pair<std::int32_t, std::uint8_t>> bytes;
        std::vector<Sent> sent;
    } cases[] = {
        {"an erased card", ImageSize, {}, {}},
        {"the first chunk's first byte", ImageSize, {{0, 0x00}}, {{0, MaxWriteData}}},
        {"the first chunk's last byte", ImageSize, {{MaxWriteData - 1, 0xFE}}, {{0, MaxWriteData}}},
        {"the second chunk's first byte",
         ImageSize,
         {{MaxWriteData, 0x00}},
         {{MaxWriteData, MaxWriteData}}},
        {"the short chunk at a window's end",
         ImageSize,
         {{WriteWindowSize - 1, 0x00}},
         {{windowTailAt, windowTail}}},
        {"each side of a window's end",
         ImageSize,
         {{WriteWindowSize - 1, 0x00}, {WriteWindowSize, 0x01}},
         {{windowTailAt, windowTail}, {WriteWindowSize, MaxWriteData}}},
        {"the flash's last byte",
         ImageSize,
         {{ImageSize - 1, 0x7F}},
         {{ImageSize - windowTail, windowTail}}},
        {"a one-byte image", 1, {{0, 0x12}}, {{0, MaxWriteData}}},
        {"an image that ends in an erased stretch", 100, {}, {}},
        {"an image that ends at a chunk's end",
         MaxWriteData,
         {{MaxWriteData - 1, 0x00}, {MaxWriteData, 0x00}},
         {{0, MaxWriteData}}},
        {"an image that ends in a window's short chunk",
         WriteWindowSize - 1,
         {{WriteWindowSize - 2, 0x00}},
         {{windowTailAt, windowTail}}},
        {"a byte past the image's end is not read", 1000, {{5000, 0x00}}, {}},
        {"an empty image", 0, {{0, 0x00}}, {}},
        {"an image longer than the flash", ImageSize + MaxWriteData, {{ImageSize, 0x00}}, {}},
    };
    Bytes buffer(static_cast<std::size_t>(ImageSize) + MaxWriteData, 0xFF);
    for (const auto& c : cases) {
        for (const auto& [at, value] : c.bytes) buffer[at] = value;
        const std::span<const std::uint8_t> image(buffer.data(), c.imageSize);
        const std::size_t held = std::min(image.size(), static_cast<std::size_t>(ImageSize));
        FlashChunks chunks(image);
        std::vector<Sent> sent;
        std::int32_t next = 0;
        for (Chunk chunk; chunks.Next(&chunk);) {
            ASSERT_EQ(chunk.address, next) << c.what;
            ASSERT_GE(chunk.size, 1) << c.what;
            ASSERT_LE(chunk.size, MaxWriteData) << c.what << " at " << chunk.address;
            ASSERT_EQ(chunk.address / WriteWindowSize,
                      (chunk.address + chunk.size - 1) / WriteWindowSize)
                << c.what << " at " << chunk.address;
            next += chunk.size;
            EXPECT_EQ(chunks.Position(), next) << c.what;
            if (!chunk.sent) continue;
            sent.push_back({chunk.address, chunk.size});
            ASSERT_EQ(chunk.bytes.size(), static_cast<std::size_t>(chunk.size)) << c.what;
            for (std::int32_t i = 0; i < chunk.size; ++i) {
                const auto at = static_cast<std::size_t>(chunk.address + i);
                ASSERT_EQ(chunk.bytes[i], at < held ? buffer[at] : 0xFF) << c.what << " at " << at;
            }
        }
        EXPECT_EQ(next, ImageSize) << c.what;
        EXPECT_EQ(sent, c.sent) << c.what;
        chunks.Restart();
        Chunk first;
        ASSERT_TRUE(chunks.Next(&first));
        EXPECT_EQ(first.address, 0) << c.what;
        for (const auto& [at, value] : c.bytes) buffer[at] = 0xFF;
    }
}

// An image read from a source (a file read as the chunks go) gives the chunks that its bytes in
// memory give; a read that fails ends the chunks there, with the source's reason, and no chunk
// after it is taken as erased.
TEST(FlashChunks, FromASourceAsFromMemoryUntilAReadFails) {
    class Source : public FlashSource {
    public:
        Source(const Bytes& bytes, std::int64_t failFrom) : bytes_(bytes), failFrom_(failFrom) {}
        std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
        bool Read(std::int64_t offset, std::span<std::uint8_t> into, std::string* reason) override {
            ++reads;
            if (offset + static_cast<std::int64_t>(into.size()) > failFrom_) {
                *reason = "cut short";
                return false;
            }
            std::copy_n(bytes_.begin() + offset, into.size(), into.begin());
            return true;
        }
        int reads = 0;

    private:
        const Bytes& bytes_;
        std::int64_t failFrom_;
    };
    Bytes bytes(ImageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::fill(bytes.begin() + 70'000, bytes.begin() + 71'000, 0xFF);  // skipped chunks
    const std::int64_t never = ImageSize + 1;
    const struct {
        std::size_t size;
        bool ramp;
        std::int64_t failFrom;
        std::int32_t failsAt;  // the chunk whose read fails; -1: none
    } cases[] = {
        {200 * 1024, false, never, -1},
        {200 * 1024, true, never, -1},
        {1000, true, never, -1},
        {static_cast<std::size_t>(ImageSize), false, never, -1},
        {200 * 1024, false, 100'000, 65'404},  // the block read at the chunk across 64 KiB
        {200 * 1024, true, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.size) + (c.ramp ? " ramp" : " erased") +
                                 " failing from " + std::to_string(c.failFrom);
        const Bytes file(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.size));
        Source source(file, c.failFrom);
        FlashChunks fromSource(FlashImage{{}, c.ramp, &source});
        FlashChunks fromMemory(FlashImage{file, c.ramp});
        Chunk got, want;
        while (fromMemory.Next(&want)) {
            if (want.address == c.failsAt) break;
            ASSERT_TRUE(fromSource.Next(&got)) << what << " at " << want.address;
            ASSERT_TRUE(SameChunk(got, want)) << what;
        }
        if (c.failsAt < 0) {
            EXPECT_FALSE(fromSource.Next(&got)) << what;
            EXPECT_EQ(fromSource.Failed(), "") << what;
            // A read for about every 64 KiB of the file (each from a chunk's start), none past it.
            EXPECT_LE(source.reads, static_cast<int>(c.size / (64 * 1024 - MaxWriteData)) + 1)
                << what;
            continue;
        }
        got = {};
        EXPECT_FALSE(fromSource.Next(&got)) << what;
        EXPECT_EQ(got.size, 0) << what << ": the chunk was touched";
        EXPECT_EQ(fromSource.Failed(), "cut short") << what;
        EXPECT_EQ(fromSource.Position(), c.failsAt) << what;
        EXPECT_FALSE(fromSource.Next(&got)) << what << ": a chunk after the failed read";
    }
}

TEST(ReplyDeadline, CountsWholeSeconds) {
    static std::int64_t now = 0;
    const LinkClock previous = SetLinkClock({[] { return now; }, 1});
    const struct {
        std::int64_t armedAtMs, pendingUntilMs;
    } cases[] = {{100'000, 102'000}, {100'900, 102'000}, {101'000, 103'000}};
    for (const auto& c : cases) {
        now = c.armedAtMs * 1'000'000;
        SerialLink link;
        link.ArmReplyDeadline(2);
        now = (c.pendingUntilMs - 1) * 1'000'000;
        EXPECT_TRUE(link.ReplyDeadlinePending()) << c.armedAtMs;
        now = c.pendingUntilMs * 1'000'000;
        EXPECT_FALSE(link.ReplyDeadlinePending()) << c.armedAtMs;
    }
    SetLinkClock(previous);
}

// The standard's test vectors (FIPS 180-4 examples), the padding edges around one block, and
// a long input fed in uneven pieces, which must hash as when fed whole.
TEST(Sha256, StandardVectorsAndPieces) {
    const std::string million(1'000'000, 'a');
    // Padding needs at least 9 bytes, so 55 bytes still fit one 64-byte block, 56 spill into a
    // second, and 64 fill a block and leave the padding one of its own.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.input.data());
        EXPECT_EQ(Sha256Hex(bytes, c.input.size()), c.digest) << c.input.size() << " bytes";
    }
    Sha256 pieces;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(million.data());
    // Steps run 1, 4, 13, 40, 121, 364, 96 and so on, below and above the 64-byte block, and the +
    // 1 keeps them from reaching 0. The position must advance by the old step before the next is
    // computed, or bytes would be skipped; std::min trims the last piece.
    for (std::size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 % 997 + 1) {
        pieces.Add(bytes + at, std::min(step, million.size() - at));
    }
    Sha256 whole;
    whole.Add(bytes, million.size());
    EXPECT_EQ(pieces.Finish(), whole.Finish());
}

// A give-up says where the run stopped, what the line showed and what to check, and always that
// the card needs a new run.
TEST(GiveUpReason, SaysWhereWhatWasSeenAndWhatToDo) {
    const auto make = [](GiveUpCause cause, std::int32_t state, bool answered, long damaged,
                         long stray) {
        GiveUpFacts f;
        f.cause = cause;
        f.state = state;
        f.block = 148;
        f.address = 0x139D8;
        f.tries = 11;
        f.seconds = 20.94;
        f.answeredBefore = answered;
        f.damagedReplies = damaged;
        f.strayBytes = stray;
        return f;
    };
    const struct {
        const char* name;
        GiveUpFacts facts;
        std::vector<std::string> says;
    } cases[] = {
        {"silent card",
         make(GiveUpCause::NoReply, Greet1Sent, false, 0, 0),
         {"Stopped at the greeting: no reply after 11 tries in 20.9 s.", "never answered", "power",
          "no other program uses the line"}},
        {"card silent from block 148 on",
         make(GiveUpCause::NoReply, StatusSent, true, 0, 0),
         {"Stopped while erasing block 148:", "11 tries", "answered until then", "still in place"}},
        {"damaged replies while writing",
         make(GiveUpCause::NoReply, Writing, true, 9, 2),
         {"Stopped while writing at 0x139D8:", "9 damaged replies and 2 stray bytes", "noise",
          "wrong line speed"}},
        {"no answer to the speed change",
         make(GiveUpCause::NoReply, SpeedSent, true, 0, 0),
         {"Stopped at the speed change:", "115200", "power off and on"}},
        {"closing command",
         make(GiveUpCause::NoReply, FinalSent, true, 0, 0),
         {"Stopped at the closing command:"}},
        {"busy for a minute",
         make(GiveUpCause::Busy, StatusSent, true, 0, 0),
         {"Stopped while erasing block 148: the card answered \"busy\" for 21 s.", "fault"}},
        {"adapter pulled",
         make(GiveUpCause::PortGone, Writing, true, 0, 0),
         {"Stopped while writing at 0x139D8.", PortGoneReason, "adapter"}},
    };
    for (const auto& c : cases) {
        const std::string reason = GiveUpReason(c.facts);
        for (const std::string& part : c.says) {
            EXPECT_NE(reason.find(part), std::string::npos) << c.name << ": " << reason;
        }
        const std::string last = " The card needs a new run.";
        EXPECT_EQ(reason.substr(reason.size() - last.size()), last) << c.name;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << c.name;
    }
}

TEST(RunStatus, ClockAndSizeTexts) {
    const struct {
        double seconds;
        const char* text;
    } clocks[] = {{0, "0:00"},     {7.4, "0:07"},     {59.6, "1:00"},
                  {3130, "52:10"}, {3723, "1:02:03"}, {-1, "0:00"}};
    for (const auto& c : clocks) EXPECT_EQ(ClockText(c.seconds), c.text) << c.seconds;
    const struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {{900, "900 bytes"}, {20480, "20.0 KiB"}, {ImageSize, "32.0 MiB"}};
    for (const auto& c : sizes) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

// A run of a 20 KiB file on a line that takes ten times its line time for everything: every figure
// follows the clock given, the share done never goes back (not at the change from erasing to
// writing either), and the time left is what the line still needs at the pace so far.
TEST(RunStatus, FiguresFollowTheClockAndNeverGoBack) {
    const Bytes file(20 * 1024, 0x5A);
    const LineEstimate plan = EstimateLineTime(file.data(), static_cast<std::int32_t>(file.size()));
    ASSERT_EQ(plan.writeFrames, 124);  // 20480 bytes in chunks of 166
    const auto ns = [](double seconds) { return static_cast<std::int64_t>(seconds * 1e9); };
    const std::string dot = " \u00b7 ";
    RunStatus status("card.bin", 20 * 1024, plan, 0);
    EXPECT_EQ(status.Text(0), "card.bin (20.0 KiB)" + dot + "greeting the card" + dot +
                                  "expected " + ClockText(plan.seconds) + " on the line");

    double line = plan.greetingSeconds;  // the line time done
    status.PhaseEntered(TransferPhase::Erasing, ns(10 * line));
    double last = status.Done();
    for (int block = 1; block <= BlockCount; ++block) {
        line = plan.greetingSeconds + plan.eraseSeconds * block / BlockCount;
        status.Position(block * EraseBlockSize);
        ASSERT_GE(status.Done(), last) << block;
        last = status.Done();
        if (block == BlockCount / 2) {
            const std::string text = status.Text(ns(10 * line));
            const std::string percent = std::to_string(static_cast<int>(line / plan.seconds * 100));
            EXPECT_EQ(text, "card.bin (20.0 KiB)" + dot + "erasing" + dot + percent + "%" + dot +
                                ClockText(10 * line) + " so far" + dot +
                                ClockText(10 * (plan.seconds - line)) + " left");
        }
    }
    status.PhaseEntered(TransferPhase::Writing, ns(10 * line));
    EXPECT_GE(status.Done(), last);
    const double writeStart = 10 * line;
    RunStatus failed = status;
    for (std::int64_t chunk = 1; chunk <= plan.writeFrames; ++chunk) {
        status.ChunkAcknowledged(chunk < plan.writeFrames ? 166 : 20480 % 166);
        ASSERT_GE(status.Done(), last) << chunk;
        last = status.Done();
        if (chunk == plan.writeFrames / 2) failed = status;
    }
    line = plan.greetingSeconds + plan.eraseSeconds + plan.writeSeconds;
    const std::string writing = status.Text(ns(10 * line));
    EXPECT_NE(writing.find(dot + "writing" + dot), std::string::npos) << writing;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f kB/s", 20480 / (10 * line - writeStart) / 1000);
    EXPECT_NE(writing.find(rate), std::string::npos) << writing;

    status.Ended({RunResult::Success, {}, {}}, ns(10 * line + 1));
    EXPECT_EQ(status.Done(), 1);
    EXPECT_EQ(status.Text(ns(99)),
              "card.bin (20.0 KiB)" + dot + "Successfully." + dot + ClockText(10 * line + 1));
    failed.Ended({RunResult::NoCommunication, "why", {}}, ns(10 * line + 21));
    EXPECT_LT(failed.Done(), 1);
    EXPECT_EQ(failed.Text(ns(99)),
              "card.bin (20.0 KiB)" + dot + "No communication." + dot + ClockText(10 * line + 21));
}

}  // namespace
