// korvex-write on the kernel's own serial drivers: in a virtual machine (QEMU, init.sh) it writes
// simulated cards on this host through a USB serial adapter (ftdi_sio) and a 16550 UART (8250),
// each wired to a card's pseudo-terminal. What a pty cannot show: a real driver's line set-up,
// speed changes reaching the line, exclusive use, a pulled adapter and its new device node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/SerialLink.h"
#include "tools/CardSim.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::size_t ImageBytes = 300'000;

// The guest that guest.sh made (or found cached). CTest has it made once for all the tests
// (vm_test --make-guest, which leaves its answer in a file); a test run alone makes it itself.
struct Guest {
    std::string kernel, initrd;
    std::vector<std::uint8_t> image;
    std::string skipped;  // why there is none
    std::string failed;   // what went wrong making it
};

const fs::path GuestFile = fs::path(KCW_VM_WORK) / "vm-guest.txt";

std::vector<std::uint8_t> TestImage() {
    std::mt19937 random(15);
    std::vector<std::uint8_t> image(ImageBytes);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    return image;
}

// guest.sh's answer: "kernel PATH" and "initrd PATH", or "SKIPPED: why".
Guest ParseGuest(const std::string& text) {
    Guest g;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("kernel ", 0) == 0) g.kernel = l.substr(7);
        if (l.rfind("initrd ", 0) == 0) g.initrd = l.substr(7);
        if (l.rfind("SKIPPED: ", 0) == 0) g.skipped = l.substr(9);
    }
    if (g.skipped.empty() && (g.kernel.empty() || g.initrd.empty())) g.failed = text;
    return g;
}

std::string MakeGuest() {
    const std::vector<std::uint8_t> image = TestImage();
    const fs::path imagePath = fs::path(KCW_VM_WORK) / "vm-image.bin";
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const std::string command =
        std::string(KCW_VM_DIR) + "/guest.sh " + imagePath.string() + " " + KCW_WRITER + " 2>&1";
    std::string text;
    if (std::FILE* out = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, out)) text += line;
        ::pclose(out);
    }
    return text;
}

const Guest& TheGuest() {
    static const Guest guest = [] {
        // The fixture's answer, unless the writer has been built again since.
        std::error_code error;
        const bool fresh = fs::last_write_time(GuestFile, error) >= fs::last_write_time(KCW_WRITER);
        std::ifstream made(GuestFile);
        std::ostringstream text;
        text << made.rdbuf();
        Guest g = ParseGuest(made && fresh && !error ? text.str() : MakeGuest());
        g.image = TestImage();
        return g;
    }();
    return guest;
}

// Reads lines from a descriptor, each within a time limit.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    void Attach(int fd) { fd_ = fd; }
    // False when nothing came in time or the other end closed.
    bool Next(std::string* line, double timeoutS, std::string* log = nullptr) {
        const auto until = Clock::now() + std::chrono::duration<double>(timeoutS);
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                if (log) *log += *line + "\n";
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// One boot of the guest, running the case `name` of init.sh, with the adapter wired to
// `adapterPty` and the UART to `uartPty`.
class Machine {
public:
    Machine(const std::string& name, const std::string& adapterPty, const std::string& uartPty)
        : dir_(fs::path(KCW_VM_WORK) / ("vm-" + name + "-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        const Guest& guest = TheGuest();
        const std::string qmp = (dir_ / "qmp").string();
        fs::remove(qmp);
        std::vector<std::string> args = {"qemu-system-x86_64",
                                         "-accel",
                                         "tcg",
                                         "-m",
                                         "512",
                                         "-nodefaults",
                                         "-no-user-config",
                                         "-display",
                                         "none",
                                         "-no-reboot",
                                         "-kernel",
                                         guest.kernel,
                                         "-initrd",
                                         guest.initrd,
                                         "-append",
                                         "console=ttyS0 quiet panic=-1 kcw.case=" + name,
                                         "-chardev",
                                         "stdio,id=con,signal=off",
                                         "-serial",
                                         "chardev:con",
                                         "-chardev",
                                         "serial,id=s1,path=" + uartPty,
                                         "-serial",
                                         "chardev:s1",
                                         "-device",
                                         "qemu-xhci,id=usbc",
                                         "-chardev",
                                         "serial,id=s2,path=" + adapterPty,
                                         "-device",
                                         "usb-serial,id=ftdi0,chardev=s2,bus=usbc.0,serial=GU-0001",
                                         "-qmp",
                                         "unix:" + qmp + ",server=on,wait=off"};
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string errors = (dir_ / "qemu.err").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        console_ = in[1];
        consoleOut_ = out[0];
        consoleLines_.Attach(consoleOut_);
        // QEMU makes the monitor's socket as it starts, which a loaded machine may delay: the
        // wait is for the socket, as long as for the guest's other steps.
        const auto until = Clock::now() + std::chrono::seconds(90);
        while (qmp_ < 0 && Clock::now() < until) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            qmp.copy(address.sun_path, sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                qmp_ = fd;
            } else {
                ::close(fd);
                ::usleep(20'000);
            }
        }
        qmpLines_.Attach(qmp_);
        std::string greeting;
        if (qmp_ >= 0 && qmpLines_.Next(&greeting, 10)) Qmp({{"execute", "qmp_capabilities"}});
    }

    ~Machine() {
        Trace("(stopping)");
        if (pid_ > 0) {
            // A guest that ended its case powers off; one that did not is stopped here.
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                ::usleep(20'000);
            }
        }
        for (int fd : {console_, consoleOut_, qmp_}) {
            if (fd >= 0) ::close(fd);
        }
        Trace("(stopped)");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    bool Started() const { return pid_ > 0 && qmp_ >= 0; }

    // The next step of the case, "WORD REST": returns REST; on anything else (or nothing in
    // time) fails the test and returns "?". Lines of programs are kept for Program().
    std::string Step(const std::string& word, double timeoutS = 90) {
        std::string line;
        while (consoleLines_.Next(&line, timeoutS, &log_)) {
            if (line.rfind("@@| ", 0) == 0) {
                output_ += line.substr(4) + "\n";
            } else if (line.rfind("@@ ", 0) == 0) {
                line.erase(0, 3);
                const std::string head = line.substr(0, line.find(' '));
                const std::string rest =
                    line.size() > head.size() ? line.substr(head.size() + 1) : "";
                Trace(line);
                if (head == word) return rest;
                ADD_FAILURE() << "the guest said \"" << line << "\" where \"" << word
                              << "\" was due\n"
                              << log_ << Errors();
                return "?";
            }
        }
        ADD_FAILURE() << "no \"" << word << "\" from the guest within " << timeoutS << " s\n"
                      << log_ << Errors();
        return "?";
    }

    // What QEMU said on its standard error.
    std::string Errors() const {
        std::ifstream in(dir_ / "qemu.err");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str().empty() ? "" : "QEMU: " + text.str();
    }

    struct Ended {
        int status = -1;
        std::string output;
    };
    // The output and exit status of the guest's next program.
    Ended Program(double timeoutS = 90) {
        Ended run;
        const std::string status = Step("run", timeoutS);
        run.status = status == "?" ? -1 : std::stoi(status);
        run.output.swap(output_);
        return run;
    }

    void Answer() { (void)!::write(console_, "\n", 1); }

    // A monitor command; returns its reply ("return" or "error"). Events are kept.
    Json Qmp(const Json& command) {
        const std::string text = command.dump() + "\n";
        if (::write(qmp_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        std::string line;
        while (qmpLines_.Next(&line, 20)) {
            Json reply = Json::parse(line, nullptr, false);
            if (reply.contains("event")) {
                events_.push_back(reply["event"]);
            } else {
                return reply;
            }
        }
        return {};
    }
    bool WaitEvent(const std::string& name, double timeoutS = 20) {
        std::string line;
        for (;;) {
            for (const std::string& e : events_) {
                if (e == name) return true;
            }
            if (!qmpLines_.Next(&line, timeoutS)) return false;
            const Json message = Json::parse(line, nullptr, false);
            if (message.contains("event")) events_.push_back(message["event"]);
        }
    }

private:
    // With KCW_VM_TRACE set, the course of the case for a person, with the time since the start.
    void Trace(const std::string& what) const {
        if (std::getenv("KCW_VM_TRACE"))
            std::fprintf(stderr, "%6.2f s  %s\n", SecondsSince(started_), what.c_str());
    }

    fs::path dir_;
    pid_t pid_ = -1;
    int console_ = -1, consoleOut_ = -1, qmp_ = -1;
    LineReader consoleLines_, qmpLines_;
    std::string log_, output_;
    std::vector<std::string> events_;
    Clock::time_point started_ = Clock::now();
};

// The JSON document at the end of a writer's output (its progress lines come before).
Json Document(const std::string& output) {
    const auto at = output.find("\n{");
    return Json::parse(at == std::string::npos ? output : output.substr(at + 1), nullptr, false);
}

class Vm : public ::testing::Test {
protected:
    void SetUp() override {
        const Guest& guest = TheGuest();
        if (!guest.skipped.empty()) GTEST_SKIP() << guest.skipped;
        ASSERT_EQ(guest.failed, "") << "no guest";
        adapterCard_ = NewCard();
        uartCard_ = NewCard();
    }

    static std::unique_ptr<CardSim> NewCard(std::function<void(long frame)> beforeReply = {}) {
        CardSimOptions options;
        options.expectedImage = TheGuest().image;
        options.erasedTail = true;
        options.relayedLine = true;
        options.beforeReply = std::move(beforeReply);
        auto card = std::make_unique<CardSim>(options);
        card->KeepLog(100'000);  // for the line speed at every frame
        EXPECT_TRUE(card->Start());
        return card;
    }

    // A card whose write phase lasts about 8 s (each reply after the greeting 4 ms late, far
    // within the reply time), so that an adapter pulled in that phase is pulled before its end:
    // unpaced, 300 kB of writes take about a second, less than QEMU may take to carry out
    // device_del. It counts the frames it has taken in adapterFrames_.
    std::unique_ptr<CardSim> NewCardSlowToWrite() {
        adapterFrames_ = std::make_shared<std::atomic<long>>(0);
        return NewCard([frames = adapterFrames_](long frame) {
            frames->store(frame + 1);
            if (frame >= 4) ::usleep(4'000);
        });
    }

    // Pulls the slow card's adapter once the card has answered its first hundred write frames
    // (the two greetings, the speed command and 256 erases with their status polls come first):
    // the writer has then acknowledged chunks, and most of the write phase is still to come. The
    // writer's "writing" alone comes before its first chunk is answered.
    void PullAdapterInTheWritePhase() {
        constexpr long firstWriteFrame = 3 + 2 * 256;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (adapterFrames_->load() < firstWriteFrame + 100 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(adapterFrames_->load(), firstWriteFrame + 100) << "the write phase did not come";
        PullAdapter();
    }

    void Boot(const std::string& name) {
        machine_ =
            std::make_unique<Machine>(name, adapterCard_->SlavePath(), uartCard_->SlavePath());
        ASSERT_TRUE(machine_->Started()) << "QEMU did not start";
        ASSERT_NE(machine_->Step("ready"), "?");
    }

    // A whole card through a real driver: every frame right, at 19200 for the greeting and the
    // speed command and at 115200 from then on, as the guest set them on its port.
    static void ExpectWholeCard(const CardSimReport& r, const std::string& name) {
        EXPECT_EQ(r.violationCount, 0) << name << "\n" << r.Summary();
        EXPECT_EQ(r.unerasedWrites, 0) << name;
        EXPECT_TRUE(r.flashMatches) << name;
        EXPECT_TRUE(r.endSeen) << name;
        ASSERT_EQ(r.lineSpeeds.size(), static_cast<std::size_t>(r.frames)) << name;
        ASSERT_GE(r.frames, 4) << name;
        for (std::size_t i = 0; i < r.lineSpeeds.size(); ++i) {
            const long wanted = i < 3 ? 19200 : 115200;
            if (r.lineSpeeds[i] != wanted) {
                ADD_FAILURE() << name << ": frame " << i + 1 << " at " << r.lineSpeeds[i]
                              << " baud";
                break;
            }
        }
    }

    // The guest's writer wrote its one card through `device`.
    void ExpectWritten(const Machine::Ended& run, const std::string& device) {
        EXPECT_EQ(run.status, 0) << run.output;
        const Json doc = Document(run.output);
        ASSERT_TRUE(doc.is_object()) << run.output;
        ASSERT_EQ(doc["cards"].size(), 1u) << run.output;
        EXPECT_EQ(doc["cards"][0]["device"], device);
        EXPECT_EQ(doc["cards"][0]["result"], "Successfully.");
    }

    void PullAdapter() {
        const Json deleted =
            machine_->Qmp({{"execute", "device_del"}, {"arguments", {{"id", "ftdi0"}}}});
        EXPECT_TRUE(deleted.contains("return")) << deleted.dump() << machine_->Errors();
    }

    // Once the pulled adapter is gone, an adapter with the serial number `serial` is plugged
    // in, wired to a new card.
    void PlugAdapterAgain(const std::string& serial) {
        ASSERT_TRUE(machine_->WaitEvent("DEVICE_DELETED"));
        adapterCard_ = NewCard();
        EXPECT_TRUE(machine_->Qmp({{"execute", "chardev-remove"}, {"arguments", {{"id", "s2"}}}})
                        .contains("return"));
        const Json backend = {{"type", "serial"},
                              {"data", {{"device", adapterCard_->SlavePath()}}}};
        EXPECT_TRUE(machine_
                        ->Qmp({{"execute", "chardev-add"},
                               {"arguments", {{"id", "s2"}, {"backend", backend}}}})
                        .contains("return"));
        const Json device = {{"driver", "usb-serial"},
                             {"id", "ftdi0"},
                             {"bus", "usbc.0"},
                             {"serial", serial},
                             {"chardev", "s2"}};
        const Json added = machine_->Qmp({{"execute", "device_add"}, {"arguments", device}});
        EXPECT_TRUE(added.contains("return")) << added.dump();
    }

    static void Figure(const std::string& text) {
        std::printf("figure: %s\n", text.c_str());
        ::testing::Test::RecordProperty("figure", text);
    }

    std::unique_ptr<CardSim> adapterCard_, uartCard_;
    std::shared_ptr<std::atomic<long>> adapterFrames_;  // frames the slow card has taken
    std::unique_ptr<Machine> machine_;
};

TEST_F(Vm, WholeCardThroughEachDriver) {
    const struct {
        const char* name;
        const char* device;
        bool adapter;
    } cases[] = {{"write-ftdi", "/dev/ttyUSB0", true}, {"write-8250", "/dev/ttyS1", false}};
    for (const auto& c : cases) {
        if (c.adapter) {
            adapterCard_ = NewCard();
        } else {
            uartCard_ = NewCard();
        }
        Boot(c.name);
        const Machine::Ended run = machine_->Program();
        ExpectWritten(run, c.device);
        CardSim& card = c.adapter ? *adapterCard_ : *uartCard_;
        const CardSimReport r = card.Finish(300);
        ExpectWholeCard(r, c.name);
        const Json doc = Document(run.output);
        Figure(std::string(c.name) + ": " + std::to_string(r.frames) + " frames, " +
               (doc.is_object() ? doc["cards"][0]["result"].dump() : "?") + " in " +
               (doc.is_object() ? doc["cards"][0]["seconds"].dump() : "?") + " s");
        EXPECT_EQ(machine_->Step("done"), "");
        machine_.reset();
    }
}

TEST_F(Vm, FlowControlLeftOnThePortDoesNotStallTheCard) {
    Boot("flow-control-left");
    EXPECT_EQ(machine_->Step("line-before"), "crtscts");
    const Machine::Ended run = machine_->Program();
    ExpectWritten(run, "/dev/ttyS1");
    EXPECT_EQ(machine_->Step("line-after"), "-crtscts");
    const CardSimReport r = uartCard_->Finish(300);
    ExpectWholeCard(r, "8250 left with crtscts");
    EXPECT_EQ(r.resends, 0) << r.Summary();
    Figure("8250 left with crtscts: " + std::to_string(r.frames) + " frames, " +
           Document(run.output)["cards"][0]["result"].dump());
}

TEST_F(Vm, AdapterPulledInTheWritePhaseThenPluggedAgain) {
    adapterCard_ = NewCardSlowToWrite();
    // The UART's card as slow: it is still being written when the adapter's card has ended.
    uartCard_ = NewCard([](long frame) {
        if (frame >= 4) ::usleep(4'000);
    });
    Boot("pull");
    ASSERT_NE(machine_->Step("pull"), "?");
    const auto pulled = Clock::now();
    PullAdapter();  // at once: the card on the UART is still being written
    machine_->Answer();
    ASSERT_NE(machine_->Step("card-ended"), "?");
    const double pullToEnd = SecondsSince(pulled);
    EXPECT_EQ(machine_->Step("node"), "");       // the device node went with the adapter
    EXPECT_EQ(machine_->Step("holders"), "");    // nobody holds a descriptor of the dead device
    EXPECT_NE(machine_->Step("uart-card"), "");  // ... looked at while the other card went on
    const Machine::Ended both = machine_->Program();
    EXPECT_EQ(both.status, 1) << both.output;  // a card stopped answering
    const Json doc = Document(both.output);
    ASSERT_TRUE(doc.is_object()) << both.output;
    ASSERT_EQ(doc["cards"].size(), 2u);
    EXPECT_EQ(doc["cards"][0]["result"], "No communication.");
    EXPECT_NE(doc["cards"][0]["reason"].get<std::string>().find(PortGoneReason), std::string::npos)
        << doc["cards"][0]["reason"];
    EXPECT_EQ(doc["cards"][1]["result"], "Successfully.");
    const CardSimReport cut = adapterCard_->Finish(300);
    EXPECT_EQ(cut.violationCount, 0) << cut.Summary();
    EXPECT_GT(cut.write, 0) << cut.Summary();  // pulled in the write phase
    EXPECT_FALSE(cut.endSeen);
    ExpectWholeCard(uartCard_->Finish(300), "8250 beside the pulled adapter");
    Figure("pulled adapter: the card ended " + std::to_string(pullToEnd) + " s after device_del, " +
           doc["cards"][0]["result"].dump() + " " + doc["cards"][0]["reason"].dump() + " after " +
           std::to_string(cut.frames) + " frames; writer exit " + std::to_string(both.status));

    // Plugged in again, wired to a new card.
    ASSERT_NE(machine_->Step("plug"), "?");
    PlugAdapterAgain("GU-0001");
    machine_->Answer();
    // The same name again: the dead device's node was given up with its last descriptor.
    EXPECT_EQ(machine_->Step("node"), "/dev/ttyUSB0");
    const Machine::Ended again = machine_->Program();
    ExpectWritten(again, "/dev/ttyUSB0");
    const CardSimReport r = adapterCard_->Finish(300);
    ExpectWholeCard(r, "plugged again");
    EXPECT_EQ(machine_->Step("done"), "");
}

// The production line: --repeat driven through standard input by a station's controller. The
// first card's adapter is unplugged (after its card, or in its write phase) and the next card's,
// with its own serial number, plugged in: that card starts by itself, without a line on the
// input, and is written.
TEST_F(Vm, RepeatStartsTheNextCardWhenItsAdapterIsPluggedIn) {
    const struct {
        const char* name;
        bool firstWritten;  // pulled after the first card, not in its write phase
    } cases[] = {{"repeat-between-cards", true}, {"repeat-in-write-phase", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adapterCard_ = c.firstWritten ? NewCard() : NewCardSlowToWrite();
        Boot(c.name);
        ASSERT_NE(machine_->Step("pull", 120), "?");
        if (c.firstWritten) {
            PullAdapter();
        } else {
            PullAdapterInTheWritePhase();
        }
        const CardSimReport first = adapterCard_->Finish(300);
        if (c.firstWritten) {
            ExpectWholeCard(first, "round 1");
        } else {
            EXPECT_EQ(first.violationCount, 0) << first.Summary();
            EXPECT_GT(first.write, 0) << first.Summary();
            EXPECT_FALSE(first.endSeen);
        }
        machine_->Answer();
        EXPECT_EQ(machine_->Step("plug"), "0");  // no card started while the adapter was away
        PlugAdapterAgain("GU-0002");
        const auto plugged = Clock::now();
        machine_->Answer();
        const Machine::Ended run = machine_->Program(120);
        const double plugToEnd = SecondsSince(plugged);
        ExpectWholeCard(adapterCard_->Finish(300), "round 2, started by the adapter");
        // Ended by "q" while the port waits, which is no interruption: the cards' own status.
        EXPECT_EQ(run.status, c.firstWritten ? 0 : 1) << run.output;

        // Two cards, each started by the port's device; no third one.
        // A card cut off says where it stopped and that its adapter went: only that part is
        // compared here.
        const std::string firstResult =
            c.firstWritten ? "Successfully." : std::string("No communication. ") + PortGoneReason;
        const auto gist = [](const std::string& line) {
            const std::size_t gone = line.find(PortGoneReason);
            return line.rfind("/dev/ttyUSB0: No communication. Stopped while writing at 0x", 0) ==
                               0 &&
                           gone != std::string::npos
                       ? "/dev/ttyUSB0: No communication. " + std::string(PortGoneReason)
                       : line;
        };
        std::vector<std::string> cards, results;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(": card ") != std::string::npos)
                cards.push_back(line.substr(0, line.find(';')));
            if (line.rfind("/dev/ttyUSB0: ", 0) == 0 &&
                line.find(" bytes written)") != std::string::npos)
                results.push_back(gist(line.substr(0, line.rfind(" ("))));
        }
        EXPECT_EQ(cards, (std::vector<std::string>{"/dev/ttyUSB0: card 1 ended",
                                                   "/dev/ttyUSB0: card 2 ended"}))
            << run.output;
        EXPECT_EQ(results, (std::vector<std::string>{"/dev/ttyUSB0: " + firstResult,
                                                     "/dev/ttyUSB0: Successfully."}))
            << run.output;
        const std::string totals = c.firstWritten ? "2 written, 0 failed" : "1 written, 1 failed";
        EXPECT_NE(run.output.find("station ended; totals: " + totals), std::string::npos)
            << run.output;

        // The log: one record per card, each with its number and the adapter it was written
        // through.
        const Machine::Ended log = machine_->Program();
        EXPECT_EQ(log.status, 0) << log.output;
        const Machine::Ended digest = machine_->Program();
        ASSERT_EQ(digest.status, 0) << digest.output;
        const std::string sha256 = digest.output.substr(0, digest.output.find(' '));
        std::vector<Json> records;
        std::istringstream logLines(log.output);
        for (std::string line; std::getline(logLines, line);) {
            records.push_back(Json::parse(line, nullptr, false));
        }
        ASSERT_EQ(records.size(), 2u) << log.output;
        const struct {
            const char* result;
            const char* reason;
            const char* serial;
        } wanted[] = {{c.firstWritten ? "Successfully." : "No communication.",
                       c.firstWritten ? "" : PortGoneReason, "GU-0001"},
                      {"Successfully.", "", "GU-0002"}};
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Json& r = records[i];
            ASSERT_TRUE(r.is_object()) << log.output;
            EXPECT_EQ(r.value("port_card", 0), static_cast<int>(i + 1)) << r.dump();
            EXPECT_EQ(r.value("station_card", 0), static_cast<int>(i + 1)) << r.dump();
            EXPECT_EQ(r.value("result", ""), wanted[i].result) << r.dump();
            const std::string reason = r.value("reason", "?");
            if (*wanted[i].reason == '\0') {
                EXPECT_EQ(reason, "") << r.dump();
            } else {
                EXPECT_NE(reason.find(wanted[i].reason), std::string::npos) << r.dump();
            }
            EXPECT_EQ(r.value("port", ""), "/dev/ttyUSB0") << r.dump();
            EXPECT_EQ(r.value("device", ""), "/dev/ttyUSB0") << r.dump();
            EXPECT_EQ(r.value("serial_number", ""), wanted[i].serial) << r.dump();
            EXPECT_EQ(r.value("description", ""), "QEMU USB SERIAL") << r.dump();
            EXPECT_EQ(r.value("image", ""), "/image.bin") << r.dump();
            EXPECT_EQ(r.value("image_bytes", 0), static_cast<long>(ImageBytes)) << r.dump();
            EXPECT_EQ(r.value("image_sha256", ""), sha256) << r.dump();
            EXPECT_EQ(r.value("tail", ""), "erased") << r.dump();
            EXPECT_EQ(r.value("read_back", true), false) << r.dump();
            EXPECT_EQ(r.value("time", "").size(), std::string("2026-12-15T18:52:07.412Z").size())
                << r.dump();
            EXPECT_GT(r.value("seconds", 0.0), 0.0) << r.dump();
        }
        EXPECT_GE(records[1].value("bytes_written", 0L), static_cast<long>(ImageBytes));
        if (!c.firstWritten) {
            EXPECT_GT(records[0].value("bytes_written", 0L), 0) << records[0].dump();
            EXPECT_LT(records[0].value("bytes_written", 0L), static_cast<long>(ImageBytes));
        }
        Figure(std::string(c.name) + ": from device_add to the next card written and the " +
               "writer ended " + std::to_string(plugToEnd) + " s; writer exit " +
               std::to_string(run.status) + "; records:\n" + log.output);
        EXPECT_EQ(machine_->Step("done"), "");
        machine_.reset();
    }
}

TEST_F(Vm, AdapterIsForOneWriterAtATimeAsAnOrdinaryUser) {
    // The first card takes about 4 s to erase (each of 100 replies 40 ms late, far within the
    // reply time), so that it still holds the port while the second writer starts: unpaced, a
    // whole card takes under a second.
    adapterCard_ = NewCard([](long frame) {
        if (frame >= 4 && frame < 104) ::usleep(40'000);
    });
    Boot("exclusive");
    const Machine::Ended second = machine_->Program();
    EXPECT_EQ(second.status, 2) << second.output;
    EXPECT_NE(second.output.find("Error open port."), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("/dev/ttyUSB0 is in use by another program."), std::string::npos)
        << second.output;
    const Machine::Ended other = machine_->Program();  // a program that only opens it (TIOCEXCL)
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.output.find("busy"), std::string::npos) << other.output;
    Figure("second writer (exit " + std::to_string(second.status) + "): " + second.output +
           "cat (exit " + std::to_string(other.status) + "): " + other.output);
    const Machine::Ended first = machine_->Program();
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("Successfully."), std::string::npos) << first.output;
    const Machine::Ended third = machine_->Program();  // the port is free again
    EXPECT_EQ(third.status, 0) << third.output;
    EXPECT_NE(third.output.find("Successfully."), std::string::npos) << third.output;
    const CardSimReport r = adapterCard_->Finish(300);
    EXPECT_EQ(r.runs, 2) << r.Summary();
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_TRUE(r.flashMatches);
}

TEST_F(Vm, PortListShowsTheAdapterFromSysfsWithoutUdev) {
    Boot("list-ports");
    EXPECT_EQ(machine_->Step("udevd"), "");  // no udev daemon runs in the guest
    const Machine::Ended run = machine_->Program();
    EXPECT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string adapter;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("/dev/ttyUSB0 ", 0) == 0) adapter = line;
    }
    EXPECT_NE(adapter.find("QEMU USB SERIAL"), std::string::npos) << run.output;
    EXPECT_NE(adapter.find(", QEMU,"), std::string::npos) << run.output;
    EXPECT_NE(adapter.find("GU-0001"), std::string::npos) << run.output;
    Figure("port list: " + adapter);
}

}  // namespace

// CTest's fixture: makes the guest once and leaves guest.sh's answer for the tests.
//   vm_test --make-guest    exit 77 (skipped) where there can be none
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--make-guest") {
        const std::string text = MakeGuest();
        std::fputs(text.c_str(), stdout);
        const Guest guest = ParseGuest(text);
        std::ofstream(GuestFile) << (guest.failed.empty() ? text : "");
        if (!guest.skipped.empty()) return 77;
        return guest.failed.empty() ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
