// The serial link against the simulated card, and the POSIX port primitives.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "link/Port.h"
#include "tests/LinkCases.h"
#include "tools/CardSim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PortNames, ListedNamesMapToDevices) {
    const struct {
        const char* name;
        const char* device;
    } cases[] = {{"COM1", "/dev/ttyS0"},
                 {"COM20", "/dev/ttyS19"},
                 {"/dev/ttyUSB0", "/dev/ttyUSB0"},
                 {"", ""},
                 {"COM0", ""},
                 {"ttyS0", ""},
                 {"Select COM Port", ""},
                 {"COM1x", ""}};
    for (const auto& c : cases) EXPECT_EQ(PortDevicePath(c.name), c.device) << c.name;
}

// The link against the simulated card over a pseudo-terminal.
class Link : public ::testing::Test {
protected:
    SerialLink link;
};

TEST_F(Link, HelloExchangeAt19200) {
    CardSim card;
    card.KeepLog(10);
    ASSERT_TRUE(card.Start());
    ASSERT_EQ(link.OpenPort(card.SlavePath(), GreetingBaud), "");
    link.SendFrame(Frame::Hello());
    EXPECT_EQ(link.ResendCount(), 0);
    ASSERT_EQ(AwaitInput(link, 4), 4u);
    ASSERT_TRUE(link.ReadReply());
    EXPECT_TRUE(link.ReplyIntact());
    const CardSimReport report = card.Finish(50);
    ASSERT_EQ(report.log.size(), 1u);
    EXPECT_EQ(report.log[0], (Bytes{0xEF, 0x56, 0x80, 0x3B}));
    EXPECT_EQ(report.lineSpeeds, std::vector<int>{19200});
    EXPECT_EQ(report.violationCount, 0) << report.Summary();
}

TEST_F(Link, ResendRepeatsTheBytesAndLeavesWaitingBytesInPlace) {
    CardSim card;
    card.KeepLog(10);
    ASSERT_TRUE(card.Start());
    ExpectResendKeepsRepliesAndReopenDropsThem(link, card.SlavePath());
    const CardSimReport report = card.Finish(50);
    ASSERT_EQ(report.log.size(), 2u);
    EXPECT_EQ(report.log[0], report.log[1]);
}

TEST_F(Link, BytesWaitingBeforeTheOpenAreDiscarded) {
    CardSim card;
    ASSERT_TRUE(card.Start());
    ASSERT_EQ(link.OpenPort(card.SlavePath(), GreetingBaud), "");
    link.SendFrame(Frame::Hello());
    ASSERT_EQ(AwaitInput(link, 4), 4u);
    link.ClosePort();
    // Another program greets the card while the port is closed here: the card's reply waits in
    // the line's receive queue, and the next open must not see it.
    Port other;
    ASSERT_TRUE(other.OpenExclusive(card.SlavePath().c_str()));
    const std::uint8_t hello[] = {0xEF, 0x56, 0x80, 0x3B};
    ASSERT_EQ(other.Write(hello, 4, 5'000'000'000), 4u);
    // The card's reply comes to wait on the line.
    std::uint32_t waiting = 0;
    for (const std::int64_t until = SteadyNowNs() + 5'000'000'000;
         waiting < 4 && SteadyNowNs() < until;) {
        ASSERT_TRUE(other.BytesWaiting(&waiting));
        if (waiting < 4) other.WaitInput(10'000'000, 4);
    }
    EXPECT_EQ(waiting, 4u);
    other.Close();
    ASSERT_EQ(link.OpenPort(card.SlavePath(), GreetingBaud), "");
    EXPECT_EQ(link.PendingInput(), 0u);
    card.Finish(50);
}

TEST_F(Link, HighSpeedLineIsRaw8N1WithoutFlowControlAndPassesFlowBytes) {
    CardSimOptions options;
    options.flowBytes = true;
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    // The port as some other program left it: hardware flow control, 7E2 with parity, hangup.
    const int other = ::open(card.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(other, &before), 0);
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
    ASSERT_EQ(::tcsetattr(other, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(other, &before), 0);

    ASSERT_EQ(link.OpenPort(card.SlavePath(), TransferBaud), "");
    termios after{};
    ASSERT_EQ(::tcgetattr(other, &after), 0);
    ::close(other);
    EXPECT_EQ(cfgetospeed(&after), B115200);
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
    // Flow control left behind would stall every write to a card that does not drive CTS.
    EXPECT_EQ(after.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(after.c_cflag & HUPCL, before.c_cflag & HUPCL);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF), 0u);

    ExpectFlowBytesPassAsData(link);
    card.Finish(50);
}

// Another process that holds `path` open exclusively until it is destroyed.
class HeldElsewhere {
public:
    explicit HeldElsewhere(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            Port port;
            char c = port.OpenExclusive(path.c_str()) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release_[0], &c, 1);
            port.Close();
            ::_exit(0);
        }
        char c = 0;
        held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~HeldElsewhere() {
        (void)!::write(release_[1], "x", 1);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }
    bool Held() const { return held_; }

private:
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

TEST_F(Link, FailedOpensSayWhyAndLeaveNothingHeld) {
    CardSim card;
    ASSERT_TRUE(card.Start());
    const std::string port = card.SlavePath();
    struct Setup {
        const char* what;
        std::string name;
        std::int32_t baud;
        std::string reason;                           // a part of what the open says
        std::function<std::function<void()>()> hold;  // returns the release
    };
    const std::function<std::function<void()>()> nothing = [] { return [] {}; };
    const Setup setups[] = {
        {"no such device", "/dev/kcw-no-such-port", GreetingBaud,
         "There is no serial device /dev/kcw-no-such-port.", nothing},
        {"nothing selected", "", GreetingBaud, "No port is selected.", nothing},
        {"not a port name", "COM20x", GreetingBaud, "Unknown port COM20x.", nothing},
        {"held by this process", port, GreetingBaud, "is in use by another program",
         [&] {
             auto held = std::make_shared<Port>();
             EXPECT_TRUE(held->OpenExclusive(port.c_str()));
             return std::function<void()>([held] { held->Close(); });
         }},
        {"held by another process", port, GreetingBaud, "is in use by another program",
         [&] {
             auto other = std::make_shared<HeldElsewhere>(port);
             EXPECT_TRUE(other->Held());
             return std::function<void()>([other]() mutable { other.reset(); });
         }},
        {"no such line speed", port, 12345, port, nothing},
    };
    for (const Setup& s : setups) {
        const std::function<void()> release = s.hold();
        SerialLink failing;
        const std::string why = failing.OpenPort(s.name, s.baud);
        EXPECT_NE(why.find(s.reason), std::string::npos) << s.what << ": " << why;
        EXPECT_FALSE(failing.IsOpen()) << s.what;
        release();
        // Nothing is left held by the failed attempt.
        EXPECT_EQ(link.OpenPort(port, GreetingBaud), "") << s.what;
        link.ClosePort();
    }
}

TEST(PortErrors, ReasonsInPlainWords) {
    const struct {
        int error;
        const char* reason;
    } cases[] = {
        {EBUSY, "/dev/ttyUSB0 is in use by another program."},
        {EWOULDBLOCK, "/dev/ttyUSB0 is in use by another program."},
        {ENOENT, "There is no serial device /dev/ttyUSB0."},
        {ENODEV, "There is no serial device /dev/ttyUSB0."},
        {ENXIO, "There is no serial device /dev/ttyUSB0."},
        {EIO, "/dev/ttyUSB0: Input/output error."},
    };
    for (const auto& c : cases) EXPECT_EQ(PortErrorReason(c.error, "/dev/ttyUSB0"), c.reason);
}

// The cure for "permission denied" follows the device's group and mode: joining a group helps
// only where the group is not root's and grants reading and writing.
TEST(PortErrors, PermissionDeniedSaysWhatCures) {
    const std::string joinDialout =
        "Permission denied on /dev/ttyUSB0. Add your user to the 'dialout' group (sudo usermod "
        "-aG dialout $USER) and log in again.";
    const struct {
        const char* what;
        DeviceAccess access;
        std::string reason;
    } cases[] = {
        {"dialout",
         {.known = true, .owner = "root", .group = "dialout", .mode = 0660},
         joinDialout},
        {"dialout, others may read",
         {.known = true, .owner = "root", .group = "dialout", .mode = 0664},
         joinDialout},
        {"uucp",
         {.known = true, .owner = "uucp", .group = "uucp", .mode = 0660},
         "Permission denied on /dev/ttyUSB0. Add your user to the 'uucp' group (sudo usermod -aG "
         "uucp $USER) and log in again."},
        {"joined since this login",
         {.known = true, .owner = "root", .group = "dialout", .mode = 0660, .inGroupListed = true},
         "Permission denied on /dev/ttyUSB0. Your user is in the 'dialout' group, but this login "
         "is not yet: log out and in again."},
        {"root's group",
         {.known = true, .owner = "root", .group = "root", .rootGroup = true, .mode = 0660},
         "Permission denied on /dev/ttyUSB0: it belongs to root (group root, mode rw-rw----), and "
         "no group that a user could join may use it; ask the machine's administrator for "
         "access."},
        {"the group may not write",
         {.known = true, .owner = "alice", .group = "dialout", .mode = 0640},
         "Permission denied on /dev/ttyUSB0: it belongs to alice (group dialout, mode rw-r-----), "
         "and no group that a user could join may use it; ask the machine's administrator for "
         "access."},
        {"owner only",
         {.known = true, .owner = "root", .group = "tty", .mode = 0600},
         "Permission denied on /dev/ttyUSB0: it belongs to root (group tty, mode rw-------), and "
         "no group that a user could join may use it; ask the machine's administrator for "
         "access."},
        {"in the group and still refused",
         {.known = true, .owner = "root", .group = "dialout", .mode = 0660, .inGroupNow = true},
         "Permission denied on /dev/ttyUSB0 (owner root, group dialout, mode rw-rw----), although "
         "this login is in group 'dialout': something else refuses it (an access control list, "
         "a security module)."},
        {"cannot be looked at", {}, "Permission denied on /dev/ttyUSB0."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PermissionDeniedReason("/dev/ttyUSB0", c.access), c.reason) << c.what;
    }
}

// The facts come from the device itself: here a file of this process's user and group.
TEST(PortErrors, DeviceAccessIsReadFromTheDevice) {
    const std::string path = ::testing::TempDir() + "kcw-access-" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const DeviceAccess access = DeviceAccessOf(path);
    const passwd* user = ::getpwuid(::geteuid());
    const group* own = ::getgrgid(::getegid());
    ASSERT_TRUE(user && own);
    EXPECT_TRUE(access.known);
    EXPECT_EQ(access.owner, user->pw_name);
    EXPECT_EQ(access.group, own->gr_name);
    EXPECT_EQ(access.mode, 0640u);
    EXPECT_EQ(access.rootGroup, ::getegid() == 0);
    EXPECT_TRUE(access.inGroupNow);
    ::unlink(path.c_str());
    EXPECT_FALSE(DeviceAccessOf(path).known);
    EXPECT_EQ(PortErrorReason(EACCES, path), "Permission denied on " + path + ".");
}

TEST_F(Link, PulledCableReadsNothingAndDoesNotHang) {
    CardSimOptions options;
    options.silentAfter = 0;
    options.pullAfter = 0;
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    ASSERT_EQ(link.OpenPort(card.SlavePath(), GreetingBaud), "");
    link.SendFrame(Frame::Hello());
    card.Finish(2000);  // returns once the cable is pulled
    EXPECT_FALSE(link.Gone());
    // A deadline from now: a slow build (the sanitizers) may have spent the frame's own by now.
    link.ArmReplyDeadline(ReplyWaitSeconds);
    EXPECT_EQ(AwaitInput(link, 4), 0u);
    EXPECT_TRUE(link.Gone());  // the wait saw the hang-up
    EXPECT_EQ(link.PendingInput(), 0u);
    EXPECT_FALSE(link.ReadReply());
    EXPECT_FALSE(link.ReplyIntact());  // not even the zeros the buffer held, which add up
}

TEST(PortLayer, WriteToAStalledLineGivesUpInTime) {
    // A line whose other end takes nothing (as when flow control holds it up): the queue fills,
    // and a frame that does not fit must not keep the writer waiting beyond its bound.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    Port port;
    ASSERT_TRUE(port.OpenExclusive(name));
    const int fd = port.Native();
    termios raw{};
    ASSERT_TRUE(port.GetLine(&raw));
    cfmakeraw(&raw);
    ASSERT_TRUE(port.SetLine(raw));
    // Fill every buffer on the way until nothing more is taken, even after a pause.
    const std::vector<std::uint8_t> block(4096, 0x55);
    for (bool taken = true; taken;) {
        taken = false;
        for (std::size_t size : {block.size(), std::size_t{1}}) {
            while (::write(fd, block.data(), size) > 0) taken = true;
        }
        if (taken) ::usleep(20'000);
    }
    const std::uint8_t frame[173] = {};
    const std::int64_t start = SteadyNowNs();
    EXPECT_LT(port.Write(frame, sizeof frame, 50'000'000), sizeof frame);
    const std::int64_t took = SteadyNowNs() - start;
    EXPECT_GE(took, 40'000'000);
    EXPECT_LT(took, 2'000'000'000);
    port.Close();
    ::close(slave);
    ::close(master);
}

}  // namespace
