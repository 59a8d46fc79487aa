// The link and the transfer on Windows: the Win32 port primitives and the shared engine against
// the simulated card behind COM1 (Wine's serial driver on the card's pseudo-terminal).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "link/Port.h"
#include "tests/FaultCases.h"
#include "tests/LinkCases.h"
#include "tests/Recorder.h"
#include "tests/win/CardHostClient.h"
#include "transfer/FlashTransfer.h"

// After the engine's headers, and without its MessageBox macro, which would rename
// WindowRequests::MessageBox in this file only.
#include <windows.h>
#undef MessageBox

namespace {

using Bytes = std::vector<std::uint8_t>;

// The captions the recorder should log during the erase phase and the write phase. The fixtures
// compare them whole, so a change to AppTitle or either suffix carries through here.
const std::string Erasing = std::string(AppTitle) + ErasingSuffix;
const std::string Writing_ = std::string(AppTitle) + WritingSuffix;

// An image of nothing but 0xFF, but for one 0x00 byte at each of `marks`.
Bytes Erased(std::initializer_list<std::int32_t> marks = {}) {
    // Image bytes of 0xFF equal erased flash, so a chunk holding nothing else is not sent. Each
    // mark makes the chunk around it need a write frame, and two marks in one chunk still cost one
    // frame. A mark must lie within 0 to ImageSize - 1, as the index is unchecked.
    Bytes image(ImageSize, 0xFF);
    for (std::int32_t at : marks) image[at] = 0x00;
    return image;
}

// The steady clock keeps the time limits in these tests independent of changes to the system time.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A rejected name maps to an empty string. The table covers a zero number, a leading zero,
// trailing characters, the menu's prompt text, a Unix path and a prefix with no name behind it. A
// name that already carries the device prefix passes through unchanged.
TEST(WinPortNames, ListedNamesMapToDevices) {
    const struct {
        const char* name;
        const char* device;
    } cases[] = {{"COM1", "\\\\.\\COM1"},
                 {"COM20", "\\\\.\\COM20"},
                 {"COM256", "\\\\.\\COM256"},
                 {"\\\\.\\COM7", "\\\\.\\COM7"},
                 {"", ""},
                 {"COM0", ""},
                 {"COM01", ""},
                 {"COM1x", ""},
                 {"Select COM Port", ""},
                 {"/dev/ttyS0", ""},
                 {"\\\\.\\", ""}};
    for (const auto& c : cases) EXPECT_EQ(PortDevicePath(c.name), c.device) << c.name;
}

// The link against the card behind COM1.
class WinLink : public ::testing::Test {
protected:
    CardHost card;
    SerialLink link;
};

TEST_F(WinLink, HelloExchangeAt19200) {
    ASSERT_EQ(card.Start(), "");
    ASSERT_EQ(link.OpenPort("COM1", GreetingBaud), "");
    link.SendFrame(Frame::Hello());
    EXPECT_EQ(link.ResendCount(), 0);
    ASSERT_EQ(AwaitInput(link, 4), 4u);
    ASSERT_TRUE(link.ReadReply());
    EXPECT_TRUE(link.ReplyIntact());
    const CardReport report = card.Finish(100);
    EXPECT_EQ(report["frames"], 1) << report.text;
    EXPECT_EQ(report["hello"], 1) << report.text;
    EXPECT_EQ(report["violations"], 0) << report.text;  // raw 8N1 at 19200 on the card's side
}

TEST_F(WinLink, ResendRepeatsTheBytesAndCloseDiscardsWaitingBytes) {
    ASSERT_EQ(card.Start(), "");
    ExpectResendKeepsRepliesAndReopenDropsThem(link, "COM1");
    const CardReport report = card.Finish(100);
    EXPECT_EQ(report["frames"], 2) << report.text;
    EXPECT_EQ(report["hello"], 2) << report.text;  // the same greeting again
    EXPECT_EQ(report["violations"], 0) << report.text;
}

TEST_F(WinLink, LineIsBinary8N1WithoutFlowControlAndModemLinesRaised) {
    ASSERT_EQ(card.Start("--flow-bytes"), "");
    // The port as some other program left it: 7E2 at 38400, XON/XOFF, CTS/RTS handshake.
    Port other;
    ASSERT_TRUE(other.OpenExclusive("\\\\.\\COM1"));
    DCB before{};
    ASSERT_TRUE(other.GetLine(&before));
    before.BaudRate = CBR_38400;
    before.ByteSize = 7;
    before.Parity = EVENPARITY;
    before.fParity = TRUE;
    before.StopBits = TWOSTOPBITS;
    before.fOutX = before.fInX = TRUE;
    before.fOutxCtsFlow = before.fOutxDsrFlow = before.fDsrSensitivity = TRUE;
    before.fRtsControl = RTS_CONTROL_HANDSHAKE;
    before.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_TRUE(other.SetLine(before));
    ASSERT_TRUE(other.GetLine(&before));
    other.Close();

    for (const std::int32_t baud : {TransferBaud, GreetingBaud}) {
        ASSERT_EQ(link.OpenPort("COM1", baud), "") << baud;
        DCB after{};
        ASSERT_TRUE(link.Device().GetLine(&after));
        EXPECT_EQ(after.BaudRate, static_cast<DWORD>(baud));
        EXPECT_EQ(after.ByteSize, 8);
        EXPECT_EQ(after.Parity, NOPARITY);
        EXPECT_EQ(after.StopBits, ONESTOPBIT);
        EXPECT_TRUE(after.fBinary);
        EXPECT_FALSE(after.fParity);
        EXPECT_FALSE(after.fOutX);
        EXPECT_FALSE(after.fInX);
        EXPECT_FALSE(after.fOutxCtsFlow) << baud;
        EXPECT_FALSE(after.fOutxDsrFlow) << baud;
        EXPECT_FALSE(after.fDsrSensitivity) << baud;
        EXPECT_EQ(after.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE)) << baud;
        EXPECT_EQ(after.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE)) << baud;
    }

    ExpectFlowBytesPassAsData(link);
    const CardReport report = card.Finish(100);
    EXPECT_EQ(report["frames"], 1) << report.text;
    EXPECT_EQ(report["violations"], 0) << report.text;  // the card saw a raw 8N1 line at 19200
}

TEST_F(WinLink, FailedOpensSayWhyAndLeaveNoHandle) {
    const struct {
        std::string name, reason;
    } cases[] = {{"COM200", "There is no serial port COM200."},
                 {"\\\\.\\KcwNoSuchPort", "There is no serial port KcwNoSuchPort."},
                 {"", "No port is selected."},
                 {"COM20x", "Unknown port COM20x."}};
    for (const auto& c : cases) {
        EXPECT_EQ(link.OpenPort(c.name, GreetingBaud), c.reason) << c.name;
        EXPECT_FALSE(link.IsOpen()) << c.name;
    }
}

TEST_F(WinLink, FailedLineSetupClosesThePort) {
    ASSERT_EQ(card.Start(), "");
    const std::string why = link.OpenPort("COM1", 12345);  // no such line speed
    EXPECT_EQ(why.rfind("COM1: ", 0), 0u) << why;
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.OpenPort("COM1", GreetingBaud), "");
}

// The port layer itself, beneath the link.
TEST_F(WinLink, WaitForInputIsBoundedAndEndsWhenInputComes) {
    ASSERT_EQ(card.Start(), "");
    Port port;
    ASSERT_TRUE(port.OpenExclusive("\\\\.\\COM1"));
    ASSERT_TRUE(port.SetUpLine(GreetingBaud));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.WaitInput(300'000'000), PortWait::Timeout);
    const double quiet = SecondsSince(start);
    EXPECT_GE(quiet, 0.29);
    EXPECT_LT(quiet, 2.0);

    // A wait for a whole reply ends with all of it waiting.
    const std::span<const std::uint8_t> hello = Frame::Hello().Sealed();
    ASSERT_EQ(port.Write(hello.data(), hello.size(), 1'000'000'000), hello.size());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.WaitInput(5'000'000'000, 4), PortWait::Input);
    EXPECT_LT(SecondsSince(start), 2.0);
    std::uint32_t waiting = 0;
    ASSERT_TRUE(port.BytesWaiting(&waiting));
    EXPECT_EQ(waiting, 4u);
    // Bytes that are already waiting end a wait at once.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.WaitInput(5'000'000'000), PortWait::Input);
    EXPECT_LT(SecondsSince(start), 2.0);
    Bytes reply(4);
    ASSERT_EQ(port.Read(reply.data(), reply.size()), 4u);  // what the wait took comes first
    EXPECT_EQ(reply, (Bytes{0xEF, 0x56, 0x00, 0xBB}));
    port.Close();
    card.Finish(100);
}

TEST_F(WinLink, WriteToAStalledLineGivesUpInTime) {
    // A line whose other end takes nothing: its queues fill, and then a frame that does not fit
    // must not keep the writer waiting beyond its bound.
    ASSERT_EQ(card.Stall(), "");
    Port port;
    ASSERT_TRUE(port.OpenExclusive("\\\\.\\COM1"));
    ASSERT_TRUE(port.SetUpLine(GreetingBaud));
    const std::uint8_t frame[173] = {};
    std::size_t written = sizeof frame;
    double took = 0;
    for (int frames = 0; written == sizeof frame && frames < 100'000; ++frames) {
        const auto start = std::chrono::steady_clock::now();
        written = port.Write(frame, sizeof frame, 50'000'000);
        took = SecondsSince(start);
    }
    EXPECT_LT(written, sizeof frame);
    EXPECT_GE(took, 0.04);
    EXPECT_LT(took, 2.0);
}

TEST_F(WinLink, PulledCableReadsNothingAndDoesNotHang) {
    ASSERT_EQ(card.Start("--silent --pull-after 0"), "");
    ASSERT_EQ(link.OpenPort("COM1", GreetingBaud), "");
    link.SendFrame(Frame::Hello());
    card.Finish(300);  // the card is gone, its side of the line closed
    EXPECT_EQ(AwaitInput(link, 4), 0u);
    EXPECT_TRUE(link.Gone());  // the wait saw the hang-up
    EXPECT_EQ(link.PendingInput(), 0u);
    EXPECT_FALSE(link.ReadReply());
    EXPECT_FALSE(link.ReplyIntact());  // not even the zeros the buffer held, which add up
}

// Whole runs, as Start and the worker do them, through COM1.
class WinTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image_ = std::make_unique<std::uint8_t[]>(ImageSize); }
    static void TearDownTestSuite() { image_.reset(); }

    // Runs a whole transfer of `image` (empty: the ramp) to a card with cardsim's `options`.
    CardReport Run(const Bytes& image, const std::string& options = {}) {
        std::string cardOptions = options;
        if (image.empty()) {
            for (std::int32_t i = 0; i < ImageSize; ++i) image_[i] = static_cast<std::uint8_t>(i);
        } else {
            std::copy(image.begin(), image.end(), image_.get());
            const std::string file = SharedImageFile("image.bin", image);
            EXPECT_NE(file, "") << "KCW_SHARE_DIR is not set or not writable";
            cardOptions += " --image " + file;
        }
        const std::string started = card_.Start(cardOptions);
        EXPECT_EQ(started, "");
        if (!started.empty()) return {};
        recorder.Clear();
        const auto start = std::chrono::steady_clock::now();
        FlashTransfer transfer("COM1", {image_.get(), static_cast<std::size_t>(ImageSize)},
                               recorder.Observer());
        outcome = transfer.Run();
        state = transfer.State();
        seconds_ = SecondsSince(start);
        EXPECT_FALSE(transfer.Running());
        return card_.Finish(300);
    }

    // Counts the frames the card accepted as new steps of the protocol. Resends and lost frames
    // are left out, so the number tells how far a run got whatever the line did.
    static long Distinct(const CardReport& r) {
        return r["hello"] + r["setspeed"] + r["erase"] + r["status"] + r["write"] + r["end"];
    }

    static inline std::unique_ptr<std::uint8_t[]> image_;
    CardHost card_;
    double seconds_ = 0;
    Recorder recorder;
    RunOutcome outcome;  // of the last Run
    TransferStates state = FinalSent;
};

TEST_F(WinTransfer, RampImageSendsEveryChunk) {
    const CardReport r = Run({});
    std::printf("ramp run through Wine's COM1: %.2f s\n", seconds_);
    EXPECT_EQ(r["frames"], 202'660) << r.text;
    EXPECT_EQ(r["hello"], 2);
    EXPECT_EQ(r["setspeed"], 1);
    EXPECT_EQ(r["erase"], 256);
    EXPECT_EQ(r["status"], 256);
    EXPECT_EQ(r["write"], 202'144);
    EXPECT_EQ(r["end"], 1);
    EXPECT_EQ(r["resends"], 0) << r.text;
    EXPECT_EQ(r["violations"], 0) << r.text;
    EXPECT_EQ(r["unerased_writes"], 0) << r.text;
    EXPECT_EQ(r["flash_matches"], 1) << r.text;
    EXPECT_EQ(r["exit"], 0) << r.text;
    EXPECT_EQ(state, FinalSent);
    EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"Successfully."});
    EXPECT_EQ(LastCaption(recorder), AppTitle);
    EXPECT_EQ(LastPosition(recorder), "33554432");
    EXPECT_EQ(recorder.Count("range:0-33554432"), 1);
}

TEST_F(WinTransfer, ErasedImageSendsNoWriteFrame) {
    const CardReport r = Run(Erased());
    EXPECT_EQ(r["frames"], 516) << r.text;
    EXPECT_EQ(r["write"], 0);
    EXPECT_EQ(r["end"], 1);
    EXPECT_EQ(r["violations"], 0) << r.text;
    EXPECT_EQ(r["flash_matches"], 1) << r.text;

    std::vector<std::string> expected = {"caption:" + Erasing, "range:0-33554432", "pos:0"};
    for (int b = 1; b <= 256; ++b) expected.push_back("pos:" + std::to_string(b * EraseBlockSize));
    for (const std::string& e :
         {"caption:" + Writing_, std::string("pos:0"), std::string("caption:") + AppTitle,
          std::string("box:Successfully.")}) {
        expected.push_back(e);
    }
    EXPECT_EQ(recorder.Events(), expected);
}

TEST_F(WinTransfer, FaultsEndAsOnLinux) {
    FastClock fast(10);
    Bytes image = Erased();
    for (std::int32_t at : FaultImageMarks) image[at] = 0x00;
    const std::string ok = "Successfully.";
    for (const FaultCase& c : FaultCases()) {
        const CardReport r = Run(image, c.card);
        EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{c.box}) << c.name;
        EXPECT_EQ(r["violations"], 0) << c.name << "\n" << r.text;
        if (c.resends >= 0) {
            EXPECT_EQ(r["resends"], c.resends) << c.name << "\n" << r.text;
        }
        EXPECT_EQ(LastCaption(recorder), c.caption) << c.name;
        if (!c.position.empty()) {
            EXPECT_EQ(LastPosition(recorder), c.position) << c.name;
        }
        if (c.distinct >= 0) {
            EXPECT_EQ(Distinct(r), c.distinct) << c.name << "\n" << r.text;
        }
        if (c.box == ok) {
            EXPECT_EQ(r["flash_matches"], 1) << c.name << "\n" << r.text;
        } else {
            EXPECT_EQ(r["end_seen"], 0) << c.name;
        }
    }
}

TEST_F(WinTransfer, SilentCardIsGreetedElevenTimesAtGreetingSpeed) {
    FastClock fast(10);
    const CardReport r = Run(Erased(), "--silent");
    EXPECT_EQ(r["frames"], 11) << r.text;
    EXPECT_EQ(r["hello"] + r["resends"], 11) << r.text;  // nothing but the greeting
    EXPECT_EQ(r["violations"], 0) << r.text;             // every one at 19200 on a raw line
    EXPECT_EQ(recorder.Boxes(), std::vector<std::string>{"No communication."});
    EXPECT_EQ(recorder.Events().size(), 1u);
    EXPECT_NE(outcome.reason.find("never answered"), std::string::npos) << outcome.reason;
    EXPECT_EQ(state, Greet1Sent);
}

}  // namespace
