// korvex-write as its users run it: the real program, one simulated card per port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "link/Frames.h"
#include "link/Port.h"
#include "link/SerialLink.h"
#include "ports/SerialPorts.h"
#include "tests/TestData.h"
#include "tools/CardSim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The digest of a file by coreutils' sha256sum: a witness independent of the writer's own.
std::string Sha256Sum(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "(sha256sum did not start)";
    char digest[65] = {};
    const bool read = std::fscanf(pipe, "%64s", digest) == 1;
    ::pclose(pipe);
    return read ? digest : "(sha256sum said nothing)";
}

// How often `needle` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Waits until the file `path` holds `needle` `count` times; false when it took too long.
bool AwaitText(const fs::path& path, const std::string& needle, std::size_t count = 1,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Count(ReadText(path), needle) < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits until `card` has answered a frame after the first `frames`; false when it took too long.
// The card handles its frames one after the other: once it has seen the frame after, its answer
// to the first new one has gone out (a frame merely seen may still be unanswered when the card
// is then taken out).
bool AwaitAnswered(const CardSim& card, long frames,
                   std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (card.FramesSeen() <= frames + 1) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The process that the writer `parent` started for the card on `port`; -1 when there is none.
pid_t CardProcessOf(pid_t parent, const std::string& port) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(ReadText(entry.path() / "stat"));
        std::string pid, command, state;
        pid_t ppid = 0;
        // "PID (COMMAND) STATE PPID ...": the command holds no blank here.
        if (!(stat >> pid >> command >> state >> ppid) || ppid != parent) continue;
        std::string arguments = ReadText(entry.path() / "cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        if (arguments.find("--card-process " + port + " ") != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

// The writer, started with its standard output and error in files.
class Writer {
public:
    // `input`: the read end of a pipe for its standard input; -1: /dev/null.
    Writer(const std::vector<std::string>& args, const fs::path& dir,
           const char* program = KCW_WRITER, int input = -1)
        : dir_(dir) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0) {
            posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A process group of its own, as a shell gives a command: Ctrl-C reaches the group.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, program, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        EXPECT_EQ(error, 0) << "cannot start " << program;
    }
    ~Writer() {
        if (status_ < 0 && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            Wait();
        }
    }

    // Waits for the end; the exit status, or -1 when it ended by a signal or overran.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (status_ < 0) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the writer did not end in time";
                ::kill(-pid_, SIGKILL);
                until_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return until_ ? -1 : status_;
    }
    void Signal(int signal, bool wholeGroup) { ::kill(wholeGroup ? -pid_ : pid_, signal); }
    pid_t Pid() const { return pid_; }
    std::string Out() const { return ReadText(dir_ / "out"); }
    std::string Err() const { return ReadText(dir_ / "err"); }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool until_ = false;
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kcw-cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Image(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // A card that expects `image` followed by the ramp, or by 0xFF with an erased tail; it
    // keeps the first `keepLog` frames for the test to read.
    CardSim& Card(const Bytes& image, bool erasedTail, CardSimOptions options = {},
                  long keepLog = 0) {
        options.expectedImage = image;
        options.erasedTail = erasedTail;
        cards_.push_back(std::make_unique<CardSim>(std::move(options)));
        cards_.back()->KeepLog(keepLog);  // before the card's thread starts
        EXPECT_TRUE(cards_.back()->Start());
        return *cards_.back();
    }

    std::unique_ptr<Writer> Start(const std::vector<std::string>& args) {
        return std::make_unique<Writer>(args, dir_);
    }

    static Json Document(const Writer& writer) {
        try {
            return Json::parse(writer.Out());
        } catch (const Json::exception& e) {
            ADD_FAILURE() << "no JSON document on standard output: " << e.what() << "\n"
                          << writer.Out();
            return Json::object();
        }
    }

    static std::set<std::string> Keys(const Json& object) {
        std::set<std::string> keys;
        for (const auto& item : object.items()) keys.insert(item.key());
        return keys;
    }

    static void ExpectClean(const CardSimReport& r, const std::string& name) {
        EXPECT_EQ(r.violationCount, 0) << name << "\n" << r.Summary();
        EXPECT_EQ(r.unerasedWrites, 0) << name;
        EXPECT_EQ(r.partialBytes, 0) << name;
        EXPECT_TRUE(r.flashMatches) << name;
        EXPECT_TRUE(r.endSeen) << name;
    }

    fs::path dir_;
    std::vector<std::unique_ptr<CardSim>> cards_;
};

// A card that the test holds: until it is let go, every reply after the greeting comes 10 ms
// late and every status poll answers "busy" (the writer polls on, for up to a minute), so its run
// ends only after the test's own steps, whatever the load.
struct HeldCard {
    CardSimOptions options;
    std::function<void()> letGo;
};
HeldCard Held() {
    auto held = std::make_shared<std::atomic<bool>>(true);  // outlives the test's own locals
    HeldCard card;
    card.options.beforeReply = [held](long frame) {
        if (frame >= 4 && *held) ::usleep(10'000);
    };
    card.options.busyWhile = [held](int) { return held->load(); };
    card.letGo = [held] { *held = false; };
    return card;
}

// Data bytes of the write frames for an image of `size` bytes then 0xFF: whole 166-byte chunks.
std::int64_t ChunkBytes(std::int64_t size) {
    return (size + MaxWriteData - 1) / MaxWriteData * MaxWriteData;
}

TEST_F(Cli, WholeRampCardWithProgressLog) {
    const Bytes image = RandomBytes(5000, 1);
    CardSim& card = Card(image, false);
    const fs::path path = Image("image.bin", image);
    auto writer = Start({path.string(), card.SlavePath()});
    ASSERT_EQ(writer->Wait(), 0) << writer->Err();
    const CardSimReport r = card.Finish(100);
    ExpectClean(r, "card");
    EXPECT_EQ(r.frames, 202'660);

    // Results on standard output; the log on standard error: a line per phase, then one per
    // tenth of the phase, each with the figures of that phase.
    const std::string port = card.SlavePath();
    std::vector<std::string> results = Lines(writer->Out());
    ASSERT_EQ(results.size(), 2u) << writer->Out();
    // First the image that every card was given, with the digest that sha256sum gives.
    EXPECT_EQ(results[0], path.string() + ": 5000 bytes, SHA-256 " + Sha256Sum(path));
    results.erase(results.begin());
    ASSERT_EQ(results[0].rfind(port + ": ", 0), 0u) << results[0];
    double seconds = 0;
    long long bytes = 0;
    int used = 0;
    const std::string result = results[0].substr(port.size() + 2);
    ASSERT_EQ(std::sscanf(result.c_str(), "Successfully. (%lf s, %lld bytes written)%n", &seconds,
                          &bytes, &used),
              2)
        << result;
    EXPECT_EQ(static_cast<std::size_t>(used), result.size()) << result;
    EXPECT_EQ(bytes, ImageSize);
    EXPECT_GT(seconds, 0);

    std::vector<std::string> phases;
    std::string lastPhase;
    int lastPercent = 0;
    int tenths = 0;
    int withFigures = 0;  // writing lines with the rate and the time left
    std::vector<std::string> log = Lines(writer->Err());
    ASSERT_FALSE(log.empty());
    // First what will happen, then the cards.
    EXPECT_EQ(log[0].rfind(path.string() + ": 5000 bytes, SHA-256 ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(", tail ramp: 202660 frames (202144 write frames), expected line time "
                          "per card 3106.1 s (51:46)"),
              std::string::npos)
        << log[0];
    // The ramp was left as default for a short file: the quicker choice is said beside it.
    EXPECT_EQ(log[1].rfind("korvex-write: the file is much shorter than the card", 0), 0u)
        << log[1];
    log.erase(log.begin(), log.begin() + 2);
    for (const std::string& line : log) {
        ASSERT_EQ(line.rfind(port + ": ", 0), 0u) << line;
        const std::string text = line.substr(port.size() + 2);
        char phase[16] = {};
        int percent = 0;
        int end = 0;
        if (std::sscanf(text.c_str(), "%15s %d%%%n", phase, &percent, &end) != 2) {
            lastPhase = text;  // a phase line: the phase alone
            lastPercent = 0;
            phases.push_back(lastPhase);
            continue;
        }
        EXPECT_EQ(phase, lastPhase) << line;
        EXPECT_GT(percent / 10, lastPercent / 10) << line;  // one line per tenth at most
        EXPECT_LT(percent, 100) << line;
        const std::string figures = text.substr(static_cast<std::size_t>(end));
        if (!figures.empty()) {
            double rate = 0;
            int minutes = 0, secs = 0, parsed = 0;
            EXPECT_EQ(std::sscanf(figures.c_str(), ", %lf kB/s, %d:%d left%n", &rate, &minutes,
                                  &secs, &parsed),
                      3)
                << line;
            EXPECT_EQ(static_cast<std::size_t>(parsed), figures.size()) << line;
            EXPECT_EQ(lastPhase, "writing") << line;
            ++withFigures;
        }
        lastPercent = percent;
        ++tenths;
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"greeting", "erasing", "writing", "done"}));
    EXPECT_GE(tenths, 9) << writer->Err();  // the writing phase alone has several
    EXPECT_GE(withFigures, 5) << writer->Err();
}

// On a terminal (a pty of util-linux's script): one line per port, redrawn in place.
TEST_F(Cli, LiveLinesOnATerminal) {
    const char* const script = "/usr/bin/script";
    if (::access(script, X_OK) != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    const Bytes image = RandomBytes(30'000, 8);
    CardSimOptions paced;
    paced.pace = true;  // a write phase of about 3 s: many redraws
    const std::string a = Card(image, true, paced).SlavePath();
    const std::string b = Card(image, true, paced).SlavePath();
    const fs::path typescript = dir_ / "typescript";
    // A terminal that shows escape sequences, whatever the test's own environment says.
    const std::string command = "TERM=xterm " + std::string(KCW_WRITER) + " --tail erased " +
                                Image("i.bin", image).string() + " " + a + " " + b;
    Writer writer({"-q", "-e", "-c", command, typescript.string()}, dir_, script);
    ASSERT_EQ(writer.Wait(), 0) << writer.Err();
    for (auto& card : cards_) ExpectClean(card->Finish(100), "card");

    // Each redraw goes back up over the two lines and rewrites both (the terminal adds CRs).
    const std::string screen = ReadText(typescript);
    const std::string up = "\x1b[2A";
    std::vector<std::string> redraws;
    for (std::size_t at = screen.find(up); at != std::string::npos;) {
        const std::size_t next = screen.find(up, at + up.size());
        redraws.push_back(screen.substr(at + up.size(), next - at - up.size()));
        at = next;
    }
    ASSERT_GE(redraws.size(), 5u) << screen;
    for (const std::string& r : redraws) {
        EXPECT_EQ(r.rfind("\r\x1b[K" + a + "  ", 0), 0u) << r;
        EXPECT_NE(r.find("\n\r\x1b[K" + b + " "), std::string::npos) << r;
    }
    const auto writing = std::count_if(redraws.begin(), redraws.end(), [](const std::string& r) {
        return r.find("writing ") != std::string::npos && r.find(" kB/s, ") != std::string::npos;
    });
    EXPECT_GE(writing, 3) << screen;
    const std::string& last = redraws.back();
    // The names padded to the longest (a pseudo-terminal's number may have one digit or two).
    const std::string pad(std::max(a.size(), b.size()) + 2 - a.size(), ' ');
    EXPECT_EQ(last.substr(0, last.find("\r\n") + 2), "\r\x1b[K" + a + pad + "Successfully.\r\n");
    // The results follow the live lines.
    EXPECT_NE(screen.find(a + ": Successfully. ("), std::string::npos) << screen;
}

// The redraws of a typescript of two live lines: each redraw's two lines, without their
// erase-line prefix and line ends.
std::vector<std::vector<std::string>> Redraws(const std::string& screen) {
    std::vector<std::vector<std::string>> redraws;
    const std::string up = "\x1b[2A", erase = "\r\x1b[K";
    for (std::size_t at = screen.find(up); at != std::string::npos;) {
        const std::size_t next = screen.find(up, at + up.size());
        std::vector<std::string> lines;
        for (std::string line : Lines(screen.substr(at + up.size(), next - at - up.size()))) {
            if (line.rfind(erase, 0) != 0) break;  // the results after the last redraw
            line.erase(0, erase.size());
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        redraws.push_back(lines);
        at = next;
    }
    return redraws;
}

// Live lines on terminals of 40 and 80 columns (ptys of that size under util-linux's script),

// A live line's writing part, "writing  78%, 0:01 left" or "writing  79%, 10.0 kB/s, 0:01 left":
// whether it shows the rate; nothing for another line. (Parsed by hand: g++ 12 warns inside
// std::regex under the sanitizers.)
std::optional<bool> WritingLineRate(const std::string& line) {
    const std::size_t at = line.find("writing ");
    if (at == std::string::npos) return std::nullopt;
    const char* rest = line.c_str() + at + 8;
    int percent = 0, minutes = 0, seconds = 0, used = 0;
    double rate = 0;
    if (std::sscanf(rest, " %d%%, %lf kB/s, %d:%d left%n", &percent, &rate, &minutes, &seconds,
                    &used) == 4 &&
        used > 0) {
        return true;
    }
    used = 0;
    if (std::sscanf(rest, " %d%%, %d:%d left%n", &percent, &minutes, &seconds, &used) == 3 &&
        used > 0) {
        return false;
    }
    return std::nullopt;
}

// A live line's waiting part, "waiting 0:03, 0:17 left" or "waiting for card, 0:03 waited,
// 0:17 left": the seconds waited and left.
struct WaitingLine {
    bool longForm = false;
    int waited = 0, left = 0;
};
std::optional<WaitingLine> ParseWaitingLine(const std::string& line) {
    const std::size_t at = line.find("waiting ");
    if (at == std::string::npos) return std::nullopt;
    const char* rest = line.c_str() + at + 8;
    int wm = 0, ws = 0, lm = 0, ls = 0, used = 0;
    WaitingLine w;
    if (std::sscanf(rest, "for card, %d:%d waited, %d:%d left%n", &wm, &ws, &lm, &ls, &used) == 4 &&
        used > 0) {
        w.longForm = true;
    } else if (used = 0; std::sscanf(rest, "%d:%d, %d:%d left%n", &wm, &ws, &lm, &ls, &used) != 4 ||
                         used == 0) {
        return std::nullopt;
    }
    w.waited = wm * 60 + ws;
    w.left = lm * 60 + ls;
    return w;
}

// for two ports by long /dev/serial/by-path/... names that differ only in the USB socket, one
// card writing at once and one waiting for its card (--wait): every line fits in a column less
// than the terminal, each port keeps the end of its name, which tells the two apart, and the
// phase, the percent and the time left stay in sight; on 80 columns also the rate.
TEST_F(Cli, LiveLinesFitTheTerminal) {
    const char* const script = "/usr/bin/script";
    if (::access(script, X_OK) != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    const Bytes image = RandomBytes(30'000, 24);
    const fs::path path = Image("i.bin", image);
    const struct {
        int columns;
        bool rate;  // the kB/s figure, and the long form of the waiting line
    } cases[] = {{40, false}, {80, true}};
    std::vector<std::unique_ptr<Writer>> writers;
    std::vector<std::array<std::string, 2>> ports;
    for (const auto& c : cases) {
        const fs::path folder = dir_ / std::to_string(c.columns) / "serial" / "by-path";
        fs::create_directories(folder);
        CardSimOptions paced, late;
        paced.pace = late.pace = true;
        late.dropReplies = {1, 2, 3};  // waited for some seconds
        std::array<std::string, 2> names;
        for (int i = 0; i < 2; ++i) {
            names[i] = (folder / ("pci-0000:00:14.0-usb-0:" + std::to_string(i + 1) + ":1.0-port0"))
                           .string();
            fs::create_symlink(Card(image, true, i == 0 ? paced : late).SlavePath(), names[i]);
        }
        ports.push_back(names);
        const std::string command =
            "stty cols " + std::to_string(c.columns) + " rows 24; TERM=xterm " + KCW_WRITER +
            " --wait 20 --tail erased " + path.string() + " " + names[0] + " " + names[1];
        const fs::path own = dir_ / std::to_string(c.columns);
        writers.push_back(std::make_unique<Writer>(
            std::vector<std::string>{"-q", "-e", "-c", command, (own / "typescript").string()}, own,
            script));
    }
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        ASSERT_EQ(writers[k]->Wait(), 0) << c.columns << ": " << writers[k]->Err();
        const std::string screen = ReadText(dir_ / std::to_string(c.columns) / "typescript");
        const auto redraws = Redraws(screen);
        ASSERT_GE(redraws.size(), 10u) << screen;
        int writingLines = 0, waitingLines = 0;
        std::set<std::string> shownPorts;
        for (const auto& redraw : redraws) {
            ASSERT_EQ(redraw.size(), 2u) << c.columns << "\n" << screen;
            for (std::size_t i = 0; i < 2; ++i) {
                const std::string& line = redraw[i];
                EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns - 1)) << line;
                const std::size_t gap = line.find("  ");
                ASSERT_NE(gap, std::string::npos) << line;
                const std::string shown = line.substr(0, gap);
                ASSERT_EQ(shown.rfind("..", 0), 0u) << line;
                const std::string end = shown.substr(2);
                EXPECT_TRUE(ports[k][i].ends_with(end)) << line;
                EXPECT_NE(end[0], '/') << line;
                shownPorts.insert(shown);
                if (const auto rate = WritingLineRate(line)) {
                    ++writingLines;
                    EXPECT_EQ(*rate, c.rate) << line;
                } else if (const auto wait = ParseWaitingLine(line)) {
                    ++waitingLines;
                    EXPECT_EQ(wait->longForm, c.rate) << line;
                    // The time waited and the time left make the whole --wait.
                    EXPECT_EQ(wait->waited + wait->left, 20) << line;
                }
            }
        }
        EXPECT_EQ(shownPorts.size(), 2u) << screen;  // the two names, told apart
        EXPECT_GE(writingLines, 3) << screen;
        EXPECT_GE(waitingLines, 3) << screen;
    }
    for (auto& card : cards_) ExpectClean(card->Finish(100), "card");
}

// TERM=dumb (an editor's shell buffer) or no TERM at all: the terminal gets the log of phases
// and tenths, and no escape sequence.
TEST_F(Cli, NoEscapesForADumbTerminal) {
    const char* const script = "/usr/bin/script";
    if (::access(script, X_OK) != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    const Bytes image = RandomBytes(3000, 25);
    const fs::path path = Image("i.bin", image);
    for (const std::string term : {"TERM=dumb", "-u TERM"}) {
        const std::string port = Card(image, true).SlavePath();
        const fs::path typescript = dir_ / "typescript";
        const std::string command =
            "env " + term + " " + KCW_WRITER + " --tail erased " + path.string() + " " + port;
        Writer writer({"-q", "-e", "-c", command, typescript.string()}, dir_, script);
        ASSERT_EQ(writer.Wait(), 0) << term << ": " << writer.Err();
        const std::string screen = ReadText(typescript);
        EXPECT_EQ(screen.find('\x1b'), std::string::npos) << term << ":\n" << screen;
        EXPECT_NE(screen.find(port + ": greeting\r\n"), std::string::npos) << term << screen;
        EXPECT_NE(screen.find(port + ": Successfully. ("), std::string::npos) << term << screen;
    }
}

TEST_F(Cli, FourCardsAtOnceAsJson) {
    const Bytes image = RandomBytes(20'000, 2);
    const fs::path path = Image("i.bin", image);
    std::vector<std::string> args = {"--json", "--tail", "erased", path};
    for (int i = 0; i < 4; ++i) args.push_back(Card(image, true).SlavePath());
    auto writer = Start(args);
    ASSERT_EQ(writer->Wait(), 0) << writer->Err();
    for (std::size_t i = 0; i < 4; ++i) {
        const CardSimReport r = cards_[i]->Finish(100);
        ExpectClean(r, "card " + std::to_string(i));
        EXPECT_EQ(r.write, (20'000 + MaxWriteData - 1) / MaxWriteData);
    }
    const Json doc = Document(*writer);
    // Scripts read the keys by name; these are all there are.
    EXPECT_EQ(Keys(doc),
              (std::set<std::string>{"image", "image_bytes", "image_sha256", "expected_seconds",
                                     "tail", "exit_status", "cards"}));
    EXPECT_EQ(doc["exit_status"], 0);
    EXPECT_EQ(doc["image_bytes"], 20'000);
    EXPECT_EQ(doc["image_sha256"], Sha256Sum(path));
    EXPECT_EQ(doc["tail"], "erased");
    ASSERT_EQ(doc["cards"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& c = doc["cards"][i];
        EXPECT_EQ(Keys(c),
                  (std::set<std::string>{"port", "device", "status", "result", "reason", "seconds",
                                         "bytes_written", "resends", "stray_bytes"}));
        EXPECT_EQ(c["port"], cards_[i]->SlavePath());
        EXPECT_EQ(c["device"], cards_[i]->SlavePath());
        EXPECT_EQ(c["status"], "success");
        EXPECT_EQ(c["result"], "Successfully.");
        EXPECT_EQ(c["reason"], "");
        EXPECT_GT(c["seconds"].get<double>(), 0);
        EXPECT_EQ(c["bytes_written"], ChunkBytes(20'000));
    }
}

// The image file is replaced (a new file renamed over its path) as soon as the writer has read
// it to check it, while the cards' processes are starting. Every card must get the bytes the
// writer checked and named by their SHA-256, or refuse: none may write the new file.
TEST_F(Cli, ImageReplacedAfterTheCheck) {
    const Bytes checked = RandomBytes(3000, 10);
    const fs::path path = Image("i.bin", checked);
    const fs::path replacement = Image("new.bin", RandomBytes(3000, 11));
    const std::string digest = Sha256Sum(path);

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        pollfd entry{watch, POLLIN, 0};
        if (::poll(&entry, 1, 30'000) == 1) {  // the writer's own read has ended
            replaced = std::rename(replacement.c_str(), path.c_str()) == 0;
        }
    });
    std::vector<std::string> args = {"--json", "--tail", "erased", path};
    for (int i = 0; i < 3; ++i) args.push_back(Card(checked, true).SlavePath());
    auto writer = Start(args);
    const int status = writer->Wait();
    replacer.join();
    ::close(watch);
    ASSERT_TRUE(replaced) << "the writer never read the image";

    const Json doc = Document(*writer);
    EXPECT_EQ(doc["image_sha256"], digest);
    ASSERT_EQ(doc["cards"].size(), 3u);
    int refused = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& c = doc["cards"][i];
        const CardSimReport r = cards_[i]->Finish(100);
        if (c["result"] == "Error reading file.") {
            ++refused;
            EXPECT_NE(c["reason"].get<std::string>().find("changed after the writer read it"),
                      std::string::npos)
                << c["reason"];
            EXPECT_EQ(r.frames, 0) << "card " << i;
        } else {
            EXPECT_EQ(c["result"], "Successfully.") << "card " << i;
            ExpectClean(r, "card " + std::to_string(i));  // the checked bytes
        }
    }
    EXPECT_EQ(status, refused > 0 ? 3 : 0) << writer->Err();
    std::printf("cards that refused the replaced file: %d of 3\n", refused);
}

// Where no share is made, a card reads the file as its chunks go. A file cut short while the
// card is written ends that card in "Error reading file." with why: not in a success, and not in
// a crash, as a mapping of the file would (a fault past its new end, SIGBUS).
TEST_F(Cli, FileCutShortUnderACardEndsItInAReadError) {
    const Bytes bytes = RandomBytes(200 * 1024, 12);  // past the first 64 KiB that a card reads
    const fs::path path = Image("i.bin", bytes);
    const std::string digest = Sha256Sum(path);
    CardSimOptions options;
    // Cut short as the first write frame comes (after 3 greeting frames, 256 erases and their
    // polls), before the card answers it.
    options.beforeReply = [&path](long frame) {
        if (frame == 3 + 2 * 256 + 1) fs::resize_file(path, 1000);
    };
    CardSim& card = Card(bytes, true, options);
    int input[2];  // held open: its end is the card process's sign to stop
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // The card process as the writer starts it where it has no share: no --card-image.
    Writer process({"--card-process", card.SlavePath(), "--card-sha256", digest, "--tail", "erased",
                    "--wait", "0", "--", path.string()},
                   dir_, KCW_WRITER, input[0]);
    ::close(input[0]);
    EXPECT_EQ(process.Wait(), 3) << process.Err();  // ExitImageRefused, not a signal
    ::close(input[1]);
    EXPECT_NE(process.Out().find("result read_error\t" + path.string() +
                                 ": the file was cut short to 1000 of its 204800 bytes while it "
                                 "was read; the card needs a new run\n"),
              std::string::npos)
        << process.Out();
    const CardSimReport r = card.Finish(100);
    EXPECT_FALSE(r.endSeen) << r.Summary();
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
}

TEST_F(Cli, SilentCardAndPulledCableFailAloneAmongGoodOnes) {
    const Bytes image = RandomBytes(3000, 3);
    std::vector<std::string> args = {"--json", "--tail", "erased", Image("i.bin", image)};
    CardSimOptions silent;
    silent.silentAfter = 0;
    CardSimOptions pulled;
    pulled.pullAfter = 520;  // in the write phase
    for (const CardSimOptions& options : {CardSimOptions{}, pulled, silent, CardSimOptions{}})
        args.push_back(Card(image, true, options).SlavePath());
    auto writer = Start(args);
    ASSERT_EQ(writer->Wait(), 1) << writer->Err();
    const Json doc = Document(*writer);
    ASSERT_EQ(doc["cards"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const CardSimReport r = cards_[i]->Finish(100);
        if (i == 2) {
            EXPECT_EQ(doc["cards"][i]["status"], "no_communication");
            EXPECT_EQ(doc["cards"][i]["result"], "No communication.");
            const std::string reason = doc["cards"][i]["reason"];
            EXPECT_EQ(reason.rfind("Stopped at the greeting: no reply after 11 tries", 0), 0u)
                << reason;
            EXPECT_EQ(r.frames, 11);  // the greeting and its 10 repeats
        } else if (i == 1) {
            // Ended on the hang-up, long before ten resends could have been waited out.
            EXPECT_EQ(doc["cards"][i]["status"], "no_communication");
            EXPECT_EQ(doc["cards"][i]["result"], "No communication.");
            const std::string reason = doc["cards"][i]["reason"];
            EXPECT_EQ(reason.rfind("Stopped while writing at 0x", 0), 0u) << reason;
            EXPECT_NE(reason.find(PortGoneReason), std::string::npos) << reason;
            EXPECT_LT(doc["cards"][i]["seconds"].get<double>(),
                      doc["cards"][2]["seconds"].get<double>());
        } else {
            EXPECT_EQ(doc["cards"][i]["status"], "success");
            EXPECT_EQ(doc["cards"][i]["result"], "Successfully.");
            ExpectClean(r, "card " + std::to_string(i));
        }
    }
    EXPECT_EQ(doc["exit_status"], 1);
}

TEST_F(Cli, ErasedTailWritesOnlyTheFileChunks) {
    const Bytes image = RandomBytes(1000, 4);
    CardSim& card = Card(image, true, {}, 1000);
    auto writer = Start({"--quiet", "--tail=erased", Image("small.bin", image), card.SlavePath()});
    ASSERT_EQ(writer->Wait(), 0) << writer->Err();
    EXPECT_EQ(writer->Err(), "");  // --quiet: the results alone
    const CardSimReport r = card.Finish(100);
    ExpectClean(r, "card");  // its flash: the file, then 0xFF
    ASSERT_EQ(r.write, 7);
    for (std::size_t i = 0; i < 7; ++i) {
        const Bytes& frame = r.log.at(515 + i);
        ASSERT_EQ(frame[0], 0x84);
        EXPECT_EQ((frame[4] << 8) | frame[5], static_cast<int>(i) * MaxWriteData);
    }
    EXPECT_NE(writer->Out().find(" s, 1162 bytes written)"), std::string::npos) << writer->Out();
}

// Nothing may reach a card when the job is refused: each case has one listening card that
// must see no byte at all.
TEST_F(Cli, RefusedJobsOpenNoPort) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir_ / "big.bin";
    std::ofstream(big).close();
    fs::resize_file(big, ImageSize + 1);
    const fs::path good = Image("good.bin", RandomBytes(100, 5));
    const fs::path link = dir_ / "link-to-card";

    const struct {
        const char* name;
        std::string image;
        std::vector<std::string> ports;  // "CARD" stands for the listening card's path
        int status;
        std::string says;
        std::string log = {};                   // --log, in the test's folder
        std::vector<std::string> options = {};  // "CARD" as in `ports`
    } cases[] = {
        {"FIFO", fifo, {"CARD"}, 3, "is not a regular file"},
        {"directory", dir_, {"CARD"}, 3, "is a directory"},
        {"one byte too large", big, {"CARD"}, 3, "is larger than"},
        {"missing image", (dir_ / "none.bin").string(), {"CARD"}, 3, "No such file"},
        {"same port twice", good, {"CARD", "/dev/ttyS0", "CARD"}, 64, "is given twice"},
        {"same device by a link", good, {"CARD", link.string()}, 64, "are the same device"},
        {"COM1 and its device", good, {"CARD", "COM1", "/dev/ttyS0"}, 64, "the same device"},
        {"not a port name", good, {"CARD", "ttyS0"}, 64, "PORT must be COMn"},
        {"log in no folder",
         good,
         {"CARD"},
         4,
         "none/log.jsonl: cannot append to it",
         "none/log.jsonl"},
        {"log is a folder", good, {"CARD"}, 4, "cannot append to it: Is a directory", "."},
        {"label of a port not given",
         good,
         {"CARD"},
         64,
         "--label A1=/dev/ttyS5: /dev/ttyS5 is not one of the PORTs given",
         "",
         {"--label", "A1=/dev/ttyS5"}},
        {"one label for two ports",
         good,
         {"CARD", "/dev/ttyS0"},
         64,
         "--label A1=/dev/ttyS0: A1 labels another PORT already",
         "",
         {"--label", "A1=CARD", "--label", "A1=/dev/ttyS0"}},
        {"a port labelled twice",
         good,
         {link.string()},
         64,
         "--label B2=" + link.string() + ": " + link.string() + " is labelled A1 already",
         "",
         {"--label", "A1=" + link.string(), "--label", "B2=" + link.string()}},
        {"a label without its port",
         good,
         {"CARD"},
         64,
         "--label A1: give NAME=PORT",
         "",
         {"--label", "A1"}},
        {"the label q", good, {"CARD"}, 64, "q ends the station", "", {"--label", "q=CARD"}},
    };
    for (const auto& c : cases) {
        CardSim& card = Card({}, false);
        fs::remove(link);
        fs::create_symlink(card.SlavePath(), link);
        std::vector<std::string> args = {"--json"};
        if (!c.log.empty()) args.push_back("--log=" + (dir_ / c.log).string());
        for (std::string o : c.options) {
            if (const std::size_t at = o.find("CARD"); at != std::string::npos) {
                o.replace(at, 4, card.SlavePath());
            }
            args.push_back(o);
        }
        args.insert(args.end(), {"--", c.image});
        for (const std::string& p : c.ports) args.push_back(p == "CARD" ? card.SlavePath() : p);
        auto writer = Start(args);
        EXPECT_EQ(writer->Wait(), c.status) << c.name;
        EXPECT_NE(writer->Err().find(c.says), std::string::npos) << c.name << ": " << writer->Err();
        EXPECT_EQ(card.Finish(50).frames, 0) << c.name;
        if (c.status == 3 || c.status == 4) {  // scripts still get their document
            const Json doc = Document(*writer);
            EXPECT_EQ(doc["exit_status"], c.status) << c.name;
            EXPECT_TRUE(doc["cards"].empty()) << c.name;
            // A refused image has no size; an image read before the log failed has its own.
            if (c.status == 3) {
                EXPECT_TRUE(doc["image_bytes"].is_null()) << c.name << ": " << doc["image_bytes"];
            } else {
                EXPECT_EQ(doc["image_bytes"], 100) << c.name;
            }
        } else {
            EXPECT_EQ(writer->Out(), "") << c.name;
        }
    }
}

// Every PORT must be a serial device before any card starts: anything else refuses the run
// with a sentence that says what the name is instead, and no port is opened (the listening
// card beside it sees no byte).
TEST_F(Cli, RefusedPortsOpenNoPort) {
    const fs::path image = Image("i.bin", RandomBytes(100, 22));
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path dangling = dir_ / "usb-unplugged-if00-port0";
    fs::create_symlink("/dev/ttyKCW-none", dangling);
    const std::string absent =
        ": no such device. Is its adapter plugged in? (--list-ports shows the serial ports; "
        "--wait SECONDS waits for one that appears later)";
    const struct {
        std::string port;
        std::string says;  // the first line of standard error, after "korvex-write: "
    } cases[] = {
        {"/dev/ttyKCW-none", "/dev/ttyKCW-none" + absent},
        {"COM999", "COM999 (/dev/ttyS998)" + absent},
        {dangling.string(), dangling.string() + absent},
        {image.string(), image.string() + " is not a serial port: it is a regular file."},
        {dir_.string(), dir_.string() + " is not a serial port: it is a directory."},
        {fifo.string(), fifo.string() + " is not a serial port: it is a FIFO."},
        {"/dev/null",
         "/dev/null is not a serial port: it is a character device that is no terminal."},
        {"/dev/ptmx", "/dev/ptmx is not a serial port: it is the pseudo-terminal multiplexer."},
        {"/dev/tty",
         "/dev/tty is not a serial port: it is the terminal of the process that opens it."},
    };
    for (const auto& c : cases) {
        CardSim& card = Card({}, false);
        auto writer = Start({"--json", image, card.SlavePath(), c.port});
        EXPECT_EQ(writer->Wait(), 64) << c.port;
        EXPECT_EQ(Lines(writer->Err()).at(0), "korvex-write: " + c.says) << c.port;
        EXPECT_EQ(writer->Out(), "") << c.port;  // a refused command line has no document
        EXPECT_EQ(card.Finish(50).frames, 0) << c.port;
    }
}

// With --wait a port that is not there yet is no mistake: its card waits for it. One that
// appears during the wait (a card that brings its own adapter) is written; one that never does
// ends in "Error open port." once the time has passed. Ports that are there go on meanwhile.
TEST_F(Cli, WaitForAPortThatAppearsLater) {
    const Bytes image = RandomBytes(1000, 23);
    const std::string here = Card(image, true).SlavePath();
    const std::string behindLate = Card(image, true).SlavePath();
    const fs::path late = dir_ / "usb-late-if00-port0";
    const fs::path never = dir_ / "usb-never-if00-port0";
    auto writer = Start({"--json", "--wait", "4", "--tail", "erased", Image("i.bin", image), here,
                         late.string(), never.string()});
    ASSERT_TRUE(AwaitText(dir_ / "err", late.string() + ": waiting for card")) << writer->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well within the 4 s
    fs::create_symlink(behindLate, late);  // plugged in while its card waits
    ASSERT_EQ(writer->Wait(), 2) << writer->Err();
    for (const fs::path& port : {late, never}) {
        EXPECT_NE(writer->Err().find("korvex-write: " + port.string() +
                                     " is not there yet: its card waits up to 4 s for it to "
                                     "appear (--wait).\n"),
                  std::string::npos)
            << writer->Err();
        EXPECT_NE(writer->Err().find(port.string() + ": waiting for card\n"), std::string::npos)
            << writer->Err();
    }
    const Json doc = Document(*writer);
    ASSERT_EQ(doc["cards"].size(), 3u);
    EXPECT_EQ(doc["cards"][0]["status"], "success");
    EXPECT_EQ(doc["cards"][1]["status"], "success");
    EXPECT_EQ(doc["cards"][1]["device"], behindLate);
    EXPECT_GE(doc["cards"][1]["seconds"].get<double>(), 1.5);  // its time counts its wait
    EXPECT_EQ(doc["cards"][2]["status"], "open_error");
    EXPECT_EQ(doc["cards"][2]["reason"], "There is no serial device " + never.string() + ".");
    EXPECT_GE(doc["cards"][2]["seconds"].get<double>(), 4.0);
    for (std::size_t i = 0; i < 2; ++i) ExpectClean(cards_[i]->Finish(100), "card");
}

// A port that another program holds fails alone, with the reason; the other card is written.
TEST_F(Cli, PortInUseFailsAloneWithTheSystemsReason) {
    const Bytes image = RandomBytes(500, 6);
    CardSim& held = Card(image, true);
    CardSim& card = Card(image, true);
    Port holder;
    ASSERT_TRUE(holder.OpenExclusive(held.SlavePath().c_str()));
    auto writer = Start(
        {"--json", "--tail", "erased", Image("i.bin", image), held.SlavePath(), card.SlavePath()});
    const int status = writer->Wait();
    holder.Close();
    ASSERT_EQ(status, 2) << writer->Err();
    ExpectClean(card.Finish(100), "good card");
    EXPECT_EQ(held.Finish(50).frames, 0);
    const Json doc = Document(*writer);
    ASSERT_EQ(doc["cards"].size(), 2u);
    EXPECT_EQ(doc["cards"][0]["status"], "open_error");
    EXPECT_EQ(doc["cards"][0]["result"], "Error open port.");
    EXPECT_EQ(doc["cards"][0]["reason"], held.SlavePath() + " is in use by another program.");
    EXPECT_EQ(doc["cards"][1]["status"], "success");
}

// Ctrl-C (the whole process group) or SIGTERM (the writer alone) in the middle of a run.
TEST_F(Cli, InterruptStopsEveryCardBetweenFrames) {
    const Bytes image = RandomBytes(2000, 7);
    const fs::path path = Image("i.bin", image);
    const struct {
        const char* name;
        int signal;
        bool wholeGroup;
    } cases[] = {{"Ctrl-C", SIGINT, true}, {"SIGTERM", SIGTERM, false}};
    for (const auto& c : cases) {
        cards_.clear();
        std::vector<std::unique_ptr<std::atomic<long>>> seen;
        std::vector<std::string> args = {"--json", path.string()};
        for (int i = 0; i < 2; ++i) {
            seen.push_back(std::make_unique<std::atomic<long>>(0));
            CardSimOptions options;
            options.pace = i == 1;  // one card at the real line rate, one as fast as it goes
            options.beforeReply = [&counter = *seen.back()](long frame) { counter = frame; };
            args.push_back(Card(image, false, options).SlavePath());
        }
        auto writer = Start(args);
        // Well into the write phase on both cards.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::min(*seen[0], *seen[1]) < 600 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(std::min(*seen[0], *seen[1]), 600) << c.name;
        writer->Signal(c.signal, c.wholeGroup);
        ASSERT_EQ(writer->Wait(std::chrono::seconds(20)), 130) << c.name << writer->Err();
        const Json doc = Document(*writer);
        ASSERT_EQ(doc["cards"].size(), 2u) << c.name;
        for (std::size_t i = 0; i < 2; ++i) {
            // Its own report: the card's process closed the port itself and said so.
            EXPECT_EQ(doc["cards"][i]["status"], "interrupted") << c.name;
            EXPECT_EQ(doc["cards"][i]["result"], "Interrupted.") << c.name;
            EXPECT_EQ(doc["cards"][i]["reason"], "stopped before the end; the card needs a new run")
                << c.name;
            const CardSimReport r = cards_[i]->Finish(100);
            EXPECT_EQ(r.partialBytes, 0) << c.name << " card " << i;
            EXPECT_EQ(r.violationCount, 0) << c.name << " card " << i << r.Summary();
            EXPECT_FALSE(r.endSeen);
            // The port is free again: nothing holds it.
            EXPECT_TRUE(Port().OpenExclusive(cards_[i]->SlavePath().c_str())) << c.name;
        }
        EXPECT_EQ(doc["exit_status"], 130);
    }
}

// A card's process that crashes, and one that does not stop within the 5 s it is given after
// an interruption (held stopped): the writer reports it, ends it, and the other card is as it
// would be alone.
TEST_F(Cli, CardProcessThatCrashesOrHangs) {
    const Bytes image = RandomBytes(20'000, 12);
    const fs::path path = Image("i.bin", image);
    rlimit core{};  // no core file from the crash
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
    const struct {
        const char* name;
        int toCard;      // the signal sent to the first card's process
        bool interrupt;  // then SIGTERM to the writer
        int status;
        const char* word;  // the first card's status word
        const char* result;
        const char* reason;
        const char* other;  // the second card's result
    } cases[] = {
        // SIGABRT, as abort() raises it: the sanitizers catch SIGSEGV and exit with a code instead.
        {"crash", SIGABRT, false, 1, "process_failed", "Writer process failed.",
         "its process ended with signal 6 (Aborted)", "Successfully."},
        {"hang", SIGSTOP, true, 130, "interrupted", "Interrupted.",
         "its process was ended (signal 9 (Killed))", "Interrupted."},
    };
    for (const auto& c : cases) {
        cards_.clear();
        std::atomic<long> seen{0};
        std::vector<std::string> args = {"--json", "--tail", "erased", path};
        for (int i = 0; i < 2; ++i) {
            CardSimOptions options;
            options.pace = true;
            if (i == 0) options.beforeReply = [&seen](long frame) { seen = frame; };
            args.push_back(Card(image, true, options).SlavePath());
        }
        auto writer = Start(args);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen < 50 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GE(seen, 50) << c.name;
        const pid_t card = CardProcessOf(writer->Pid(), cards_[0]->SlavePath());
        ASSERT_GT(card, 0) << c.name;
        ASSERT_EQ(::kill(card, c.toCard), 0) << c.name;
        const auto signalled = std::chrono::steady_clock::now();
        if (c.interrupt) writer->Signal(SIGTERM, false);
        ASSERT_EQ(writer->Wait(std::chrono::seconds(60)), c.status) << c.name << writer->Err();
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        if (c.interrupt) {
            EXPECT_GE(waited, 5.0) << c.name;  // its 5 s, then it is ended
            EXPECT_LT(waited, 15.0) << c.name;
        }
        const Json doc = Document(*writer);
        ASSERT_EQ(doc["cards"].size(), 2u) << c.name;
        EXPECT_EQ(doc["cards"][0]["status"], c.word) << c.name;
        EXPECT_EQ(doc["cards"][0]["result"], c.result) << c.name;
        EXPECT_EQ(doc["cards"][0]["reason"], c.reason) << c.name;
        EXPECT_EQ(doc["cards"][1]["result"], c.other) << c.name;
        EXPECT_EQ(doc["exit_status"], c.status) << c.name;
        const CardSimReport other = cards_[1]->Finish(100);
        if (std::string(c.other) == "Successfully.") ExpectClean(other, c.name);
        EXPECT_EQ(other.partialBytes, 0) << c.name;
        // Both ports are free again: an ended process holds nothing.
        for (const auto& sim : cards_) {
            EXPECT_TRUE(Port().OpenExclusive(sim->SlavePath().c_str())) << c.name;
        }
    }
}

// The records of --log, parsed back: a good card and a silent one in one run, then an
// interrupted run appended to the same file.
TEST_F(Cli, LogRecordsEveryCard) {
    const Bytes image = RandomBytes(3000, 13);
    const fs::path path = Image("i.bin", image);
    const fs::path log = dir_ / "cards.jsonl";
    CardSimOptions silent;
    silent.silentAfter = 0;
    const std::string good = Card(image, true).SlavePath();
    const std::string mute = Card(image, true, silent).SlavePath();
    auto first = Start({"-q", "--log", log.string(), "--tail", "erased", path, good, mute});
    ASSERT_EQ(first->Wait(), 1) << first->Err();

    CardSimOptions slow;
    slow.pace = true;
    std::atomic<long> seen{0};
    slow.beforeReply = [&seen](long frame) { seen = frame; };
    const std::string stopped = Card(image, false, slow).SlavePath();
    auto second = Start({"-q", "--log", log.string(), path, stopped});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen < 100 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    second->Signal(SIGINT, true);
    ASSERT_EQ(second->Wait(std::chrono::seconds(20)), 130) << second->Err();

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const struct {
        std::string port, tail, status, result, reason;
        std::int64_t bytes;
    } expected[] = {
        {good, "erased", "success", "Successfully.", "", ChunkBytes(3000)},
        {mute, "erased", "no_communication", "No communication.",
         "Stopped at the greeting: no reply after 11 tries", 0},
        {stopped, "ramp", "interrupted", "Interrupted.",
         "stopped before the end; the card needs a new run", 0},  // in the erase phase
    };
    const std::vector<std::string> lines = Lines(ReadText(log));
    ASSERT_EQ(lines.size(), 3u) << ReadText(log);
    const std::string digest = Sha256Sum(path);
    for (std::size_t i = 0; i < 3; ++i) {
        const Json r = Json::parse(lines[i]);
        const auto& e = expected[i];
        // The card's end, in UTC: 2026-12-15T18:39:26.123Z
        const std::string time = r["time"];
        int y, mo, d, h, mi, s, ms, used = 0;
        EXPECT_EQ(std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi,
                              &s, &ms, &used),
                  7)
            << time;
        EXPECT_EQ(static_cast<std::size_t>(used), time.size()) << time;
        EXPECT_EQ(r["host"], host);
        EXPECT_EQ(r["version"], KCW_VERSION);
        EXPECT_EQ(r["port"], e.port);
        EXPECT_EQ(r["device"], e.port);
        for (const char* key : {"serial_number", "description", "by_id", "by_path"}) {
            EXPECT_EQ(r[key], "") << key;  // a pty: the system knows nothing of it
        }
        EXPECT_EQ(r["image"], path.string());
        EXPECT_EQ(r["image_bytes"], 3000);
        EXPECT_EQ(r["image_sha256"], digest);
        EXPECT_EQ(r["tail"], e.tail);
        EXPECT_EQ(r["status"], e.status) << lines[i];
        EXPECT_EQ(r["result"], e.result) << lines[i];
        EXPECT_EQ(r["reason"].get<std::string>().rfind(e.reason, 0), 0u) << lines[i];
        if (e.reason.empty()) {
            EXPECT_EQ(r["reason"], "") << lines[i];
        }
        EXPECT_EQ(r["resends"], e.result == "No communication." ? 10 : 0) << lines[i];
        EXPECT_EQ(r["stray_bytes"], 0) << lines[i];
        EXPECT_EQ(r["bytes_written"], e.bytes);
        EXPECT_GT(r["seconds"].get<double>(), 0);
        EXPECT_EQ(r["read_back"], false);
    }
    // The silent card's record came last in its run: it ended after 11 greetings.
    EXPECT_GT(Json::parse(lines[1])["seconds"].get<double>(), 10);
}

// Two writers append to one log at the same time: every record whole, on a line of its own.
TEST_F(Cli, TwoWritersShareOneLog) {
    const Bytes image = RandomBytes(2000, 14);
    const fs::path path = Image("i.bin", image);
    const fs::path log = dir_ / "shared.jsonl";
    std::vector<std::unique_ptr<Writer>> writers;
    std::set<std::string> ports;
    for (int w = 0; w < 2; ++w) {
        std::vector<std::string> args = {"-q", "--log", log.string(), "--tail", "erased", path};
        for (int i = 0; i < 4; ++i) {
            args.push_back(Card(image, true).SlavePath());
            ports.insert(args.back());
        }
        const fs::path own = dir_ / ("w" + std::to_string(w));
        fs::create_directories(own);
        writers.push_back(std::make_unique<Writer>(args, own));
    }
    for (auto& w : writers) EXPECT_EQ(w->Wait(), 0) << w->Err();
    const std::vector<std::string> lines = Lines(ReadText(log));
    ASSERT_EQ(lines.size(), 8u) << ReadText(log);
    std::set<std::string> logged;
    for (const std::string& line : lines) {
        const Json r = Json::parse(line);  // throws, and fails the test, on a torn record
        EXPECT_EQ(r["result"], "Successfully.");
        logged.insert(r["port"].get<std::string>());
    }
    EXPECT_EQ(logged, ports);
}

// The line time said before the cards start, against a card paced at the real line rate: the
// frames it counts are the frames the card gets, and its time is what they and their replies
// take on the card's line. (How close a paced run's wall time comes is a benchmark's figure:
// bench/cli_bench.sh estimate.)
TEST_F(Cli, EstimateMatchesAPacedCard) {
    Bytes image = RandomBytes(60'000, 15);
    std::fill(image.begin() + 20'000, image.begin() + 40'000, 0xFF);  // chunks that are not sent
    // Nor is the last, which the end of the file cuts (59,926 to 60,092): the tail is erased.
    std::fill(image.end() - 100, image.end(), 0xFF);
    const fs::path path = Image("i.bin", image);
    CardSimOptions paced;
    paced.pace = true;
    const std::string port = Card(image, true, paced).SlavePath();
    auto writer = Start({"--json", "--tail", "erased", path, port});
    ASSERT_EQ(writer->Wait(), 0) << writer->Err();
    const CardSimReport r = cards_[0]->Finish(100);
    ExpectClean(r, "card");

    const std::string said = Lines(writer->Err()).at(0);
    const std::string head =
        path.string() + ": 60000 bytes, SHA-256 " + Sha256Sum(path) + ", tail erased: ";
    ASSERT_EQ(said.rfind(head, 0), 0u) << said;
    long long frames = 0, writes = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(said.c_str() + head.size(),
                          "%lld frames (%lld write frames), expected line time per card %lf s",
                          &frames, &writes, &seconds),
              3)
        << said;
    EXPECT_EQ(frames, r.frames);  // no resend, no busy poll
    EXPECT_EQ(writes, r.write);
    const Json doc = Document(*writer);
    const double expected = doc["expected_seconds"];
    EXPECT_NEAR(seconds, expected, 0.05);
    EXPECT_NEAR(expected, r.lineSeconds, r.lineSeconds * 0.001);
    std::printf("expected %.3f s; the card's line %.3f s; measured %.2f s\n", expected,
                r.lineSeconds, doc["cards"][0]["seconds"].get<double>());
}

// A file much shorter than the card (at most half of it) with the ramp left as default: the
// estimate is followed by the same figures for --tail erased, which are those of a run with
// --tail erased. Not when --tail was given, nor for a longer file. Each card is silent and
// given up after a second (--wait 1): only what is said before the cards start counts here.
TEST_F(Cli, EstimateSuggestsTheErasedTailForAShortFile) {
    const fs::path shortFile = Image("short.bin", RandomBytes(1000, 26));
    const fs::path half = Image("half.bin", RandomBytes(ImageSize / 2, 27));
    const fs::path longer = Image("longer.bin", RandomBytes(ImageSize / 2 + 1, 28));
    const struct {
        std::vector<std::string> tail;
        fs::path image;
        bool suggested;
    } cases[] = {
        {{}, shortFile, true},
        {{}, half, true},
        {{"--tail", "ramp"}, shortFile, false},
        {{"--tail", "erased"}, shortFile, false},  // gives the figures the suggestion must match
        {{}, longer, false},
    };
    std::vector<std::unique_ptr<Writer>> writers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        CardSimOptions silent;
        silent.silentAfter = 0;
        std::vector<std::string> args = cases[i].tail;
        args.insert(args.end(),
                    {"--wait", "1", cases[i].image.string(), Card({}, false, silent).SlavePath()});
        const fs::path own = dir_ / std::to_string(i);
        fs::create_directories(own);
        writers.push_back(std::make_unique<Writer>(args, own));
    }
    const std::string head =
        "korvex-write: the file is much shorter than the card, and the ramp "
        "tail sends the rest as well; with --tail erased a card gets only "
        "the file's chunks: ";
    const std::string tail = ". Give --tail ramp to keep the ramp without this note.";
    std::string suggestedForShort, erasedForShort;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        ASSERT_EQ(writers[i]->Wait(), 1) << writers[i]->Err();
        const std::vector<std::string> err = Lines(writers[i]->Err());
        ASSERT_GE(err.size(), 2u) << writers[i]->Err();
        const bool suggested = err[1].rfind(head, 0) == 0;
        EXPECT_EQ(suggested, c.suggested) << c.image << "\n" << writers[i]->Err();
        if (suggested) {
            ASSERT_TRUE(err[1].ends_with(tail)) << err[1];
            const std::string figures =
                err[1].substr(head.size(), err[1].size() - head.size() - tail.size());
            if (c.image == shortFile) suggestedForShort = figures;
        }
        const std::string erased = ", tail erased: ";
        if (const std::size_t at = err[0].find(erased); at != std::string::npos) {
            erasedForShort = err[0].substr(at + erased.size());
        }
    }
    EXPECT_FALSE(suggestedForShort.empty());
    EXPECT_EQ(suggestedForShort, erasedForShort);
}

// --wait: a card that answers only from its 13th greeting on (past the usual 11) is written;
// one that never answers is greeted until the time has run out. Both are shown waiting.
TEST_F(Cli, WaitGreetsUntilTheCardAnswers) {
    const Bytes image = RandomBytes(2000, 16);
    const fs::path path = Image("i.bin", image);
    CardSimOptions late, silent;
    for (long frame = 1; frame <= 12; ++frame) late.dropReplies.insert(frame);
    silent.silentAfter = 0;
    const std::string a = Card(image, true, late).SlavePath();
    const std::string b = Card(image, true, silent).SlavePath();
    const auto start = std::chrono::steady_clock::now();
    auto writer = Start({"--json", "--wait", "30", "--tail", "erased", path, a, b});
    ASSERT_EQ(writer->Wait(), 1) << writer->Err();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Json doc = Document(*writer);
    EXPECT_EQ(doc["cards"][0]["result"], "Successfully.");
    EXPECT_EQ(doc["cards"][1]["result"], "No communication.");
    const CardSimReport ra = cards_[0]->Finish(100), rb = cards_[1]->Finish(100);
    ExpectClean(ra, "late card");
    EXPECT_EQ(ra.hello, 2);  // the greeting, answered at last, and the second one
    EXPECT_EQ(ra.resends, 12);
    // The silent card: greeted for the 30 s (a greeting every 1 to 2 s, later on a starved
    // machine), past the eleven tries of a run without --wait, then given up.
    EXPECT_GT(rb.frames, 11) << rb.Summary();
    EXPECT_LE(rb.frames, 31) << rb.Summary();
    EXPECT_GE(seconds, 30);
    for (const std::string& port : {a, b}) {
        EXPECT_NE(writer->Err().find(port + ": waiting for card\n"), std::string::npos)
            << writer->Err();
    }
}

// --wait SECONDS bounds the wait for a silent card: it is given up at the first greeting
// deadline after SECONDS (greetings go 1 to 2 s apart), even before the ten resends that a card
// gets without --wait; 0 is no wait at all: the usual 11 greetings.
TEST_F(Cli, WaitBoundsASilentCard) {
    const Bytes image = RandomBytes(1000, 21);
    const fs::path path = Image("i.bin", image);
    const int waits[] = {0, 1, 5};
    std::vector<std::unique_ptr<Writer>> writers;
    for (const int wait : waits) {
        CardSimOptions silent;
        silent.silentAfter = 0;
        const std::string port = Card(image, true, silent).SlavePath();
        const fs::path own = dir_ / ("wait" + std::to_string(wait));
        fs::create_directories(own);
        writers.push_back(std::make_unique<Writer>(
            std::vector<std::string>{"--json", "--wait", std::to_string(wait), "--tail", "erased",
                                     path, port},
            own));
    }
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        const int wait = waits[i];
        ASSERT_EQ(writers[i]->Wait(), 1) << "--wait " << wait << ": " << writers[i]->Err();
        const Json card = Document(*writers[i])["cards"][0];
        const CardSimReport r = cards_[i]->Finish(100);
        EXPECT_EQ(card["status"], "no_communication") << wait;
        const std::string reason = card["reason"];
        EXPECT_EQ(reason.rfind("Stopped at the greeting: no reply after " +
                                   std::to_string(r.frames) + (r.frames == 1 ? " try" : " tries"),
                               0),
                  0u)
            << wait << ": " << reason;
        if (wait == 0) {
            EXPECT_EQ(r.frames, 11);
            continue;
        }
        const double seconds = card["seconds"];
        EXPECT_GE(seconds, wait) << reason;
        EXPECT_LE(seconds, wait + 3.0) << reason;  // the deadline after SECONDS, 1 to 2 s on
        EXPECT_GE(r.frames, (wait + 1) / 2) << reason;
        EXPECT_LE(r.frames, wait) << reason;
    }
}

TEST_F(Cli, CommandLine) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;  // in standard output (status 0) or standard error
    } cases[] = {
        {{"--version"}, 0, "korvex-write " KCW_VERSION "\n"},
        {{"--help"}, 0, "  130    interrupted by Ctrl-C or SIGTERM"},
        {{"--help"}, 0, "--tail"},
        {{}, 64, "IMAGE and at least one PORT are required"},
        {{"image.bin"}, 64, "at least one PORT is required"},
        {{"--list-ports", "image.bin"}, 64, "--list-ports takes no IMAGE or PORT"},
        // The parser's errors read as the program's own.
        {{"--tail", "zeros", "image.bin", "COM1"},
         64,
         "korvex-write: --tail: \"zeros\" is not one of ramp, erased\n"},
        {{"--tail"}, 64, "korvex-write: --tail needs a value\n"},
        {{"--wait", "5s", "image.bin", "COM1"},
         64,
         "korvex-write: --wait: \"5s\" is not a whole number of seconds from 0 to 86400\n"},
        {{"--wait", "86401", "image.bin", "COM1"}, 64, "\"86401\" is not a whole number"},
        {{"--bogus", "image.bin", "COM1"}, 64, "korvex-write: unknown option --bogus\n"},
    };
    for (const auto& c : cases) {
        auto writer = Start(c.args);
        const std::string joined = ::testing::PrintToString(c.args);
        EXPECT_EQ(writer->Wait(), c.status) << joined;
        const std::string text = c.status == 0 ? writer->Out() : writer->Err();
        EXPECT_NE(text.find(c.says), std::string::npos) << joined << ": " << text;
        if (c.status == 64) {
            EXPECT_EQ(writer->Out(), "") << joined;
            EXPECT_EQ(Lines(text).back(), "Run with --help for more information.") << joined;
        }
    }
}

}  // namespace

namespace {

// The same ports, in the same (natural) order, in both forms.
TEST_F(Cli, ListPortsAsTextAndJson) {
    auto text = Start({"--list-ports"});
    ASSERT_EQ(text->Wait(), 0) << text->Err();
    std::vector<std::string> lines = Lines(text->Out());
    // A port's stable names stand on lines of their own beneath it, indented.
    std::erase_if(lines, [](const std::string& line) { return line.rfind(' ', 0) == 0; });
    auto json = Start({"--list-ports", "--json"});
    ASSERT_EQ(json->Wait(), 0) << json->Err();
    const Json doc = Document(*json);
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), lines.size()) << text->Out();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string path = doc[i]["path"];
        EXPECT_EQ(lines[i].rfind(path + " ", 0), 0u) << lines[i];
        for (const char* key :
             {"description", "manufacturer", "serial_number", "by_id", "by_path"}) {
            EXPECT_TRUE(doc[i][key].is_string()) << key;
        }
    }
}

}  // namespace

namespace {

// The stable names of a port: the links under by-id and by-path that lead to its device, the
// first in natural order when there are several; links to other devices do not count.
TEST_F(Cli, StableNamesOfAPort) {
    const fs::path root = dir_ / "serial";
    fs::create_directories(root / "by-id");
    fs::create_directories(root / "by-path");
    const fs::path usb0 = dir_ / "ttyUSB0", usb1 = dir_ / "ttyUSB1", board = dir_ / "ttyS0";
    for (const fs::path& device : {usb0, usb1, board}) std::ofstream(device).close();
    fs::create_symlink(usb0, root / "by-id" / "usb-FTDI_FT232R_A10-if00-port0");
    fs::create_symlink(usb0, root / "by-id" / "usb-FTDI_FT232R_A10-if01-port0");
    fs::create_symlink("../../ttyUSB1", root / "by-id" / "usb-Prolific_PL2303-if00-port0");
    fs::create_symlink(usb0, root / "by-path" / "pci-0000:00:14.0-usb-0:2:1.0-port0");
    const struct {
        fs::path device;
        std::string byId, byPath;
    } cases[] = {
        {usb0, (root / "by-id" / "usb-FTDI_FT232R_A10-if00-port0").string(),
         (root / "by-path" / "pci-0000:00:14.0-usb-0:2:1.0-port0").string()},
        {usb1, (root / "by-id" / "usb-Prolific_PL2303-if00-port0").string(), ""},
        {board, "", ""},
        // A stable name given as the port leads to the same names.
        {root / "by-id" / "usb-FTDI_FT232R_A10-if01-port0",
         (root / "by-id" / "usb-FTDI_FT232R_A10-if00-port0").string(),
         (root / "by-path" / "pci-0000:00:14.0-usb-0:2:1.0-port0").string()},
    };
    for (const auto& c : cases) {
        const StableNames names = StableNamesOf(c.device.string(), root.string());
        EXPECT_EQ(names.byId, c.byId) << c.device;
        EXPECT_EQ(names.byPath, c.byPath) << c.device;
    }
    EXPECT_EQ(StableNamesOf(usb0.string(), (dir_ / "none").string()).byId, "");
    EXPECT_EQ(ResolveDevice((root / "by-id" / "usb-Prolific_PL2303-if00-port0").string()),
              usb1.string());
}

// A port given by a link (as a station gives /dev/serial/by-id/...): written through the link,
// and the results keep both the name as given and the device it leads to.
TEST_F(Cli, PortGivenByAStableName) {
    const Bytes image = RandomBytes(1000, 17);
    const fs::path path = Image("i.bin", image);
    const std::string device = Card(image, true).SlavePath();
    const fs::path link = dir_ / "usb-KCW_card-if00-port0";
    fs::create_symlink(device, link);
    const fs::path log = dir_ / "cards.jsonl";
    auto writer = Start({"--json", "--log", log.string(), "--tail", "erased", path, link});
    ASSERT_EQ(writer->Wait(), 0) << writer->Err();
    ExpectClean(cards_[0]->Finish(100), "card");
    const Json card = Document(*writer)["cards"][0];
    EXPECT_EQ(card["port"], link.string());
    EXPECT_EQ(card["device"], device);
    const Json record = Json::parse(ReadText(log));
    EXPECT_EQ(record["port"], link.string());
    EXPECT_EQ(record["device"], device);
}

}  // namespace

namespace {

// The records of a log, in the order they were appended.
std::vector<Json> Records(const fs::path& log) {
    std::vector<Json> records;
    for (const std::string& line : Lines(ReadText(log))) records.push_back(Json::parse(line));
    return records;
}

// The operator's end of a writer's standard input.
class OperatorInputPipe {
public:
    OperatorInputPipe() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
    ~OperatorInputPipe() {
        for (int end : ends_) {
            if (end >= 0) ::close(end);
        }
    }
    int ReadEnd() const { return ends_[0]; }
    void WriterStarted() {
        ::close(ends_[0]);
        ends_[0] = -1;
    }
    void Say(const std::string& text) {
        EXPECT_EQ(::write(ends_[1], text.data(), text.size()), std::ssize(text));
    }

private:
    int ends_[2] = {-1, -1};
};

// --repeat without a terminal, driven through standard input as a test station's controller
// would. Each port cycles on its own: a quick card's port, re-plugged while a slow card on
// another port is still being written, has its next card written before the slow card ends; a
// failed card's port waits; Enter starts a card on every waiting port, not on the one that is
// still writing; q ends once that card has ended.
TEST_F(Cli, StationPortsRunOnTheirOwn) {
    const Bytes image = RandomBytes(2000, 18);
    const fs::path path = Image("i.bin", image);
    const HeldCard slow = Held();  // written once the quick ports are done
    // Named through links that go with their cables: a pseudo-terminal's number may come back
    // as another test's, which would count as its device plugged in again.
    const fs::path bLink = dir_ / "usb-KCW_card_B";
    const fs::path c = dir_ / "usb-KCW_card_C";  // a card with its own adapter
    CardSimOptions pulled;
    pulled.pullAfter = 300;  // its cable pulled while erasing; nothing answers on that port again
    pulled.beforeReply = [bLink](long frame) {
        if (frame == 300) fs::remove(bLink);  // the adapter goes before the card's run ends
    };
    CardSimOptions unplugged;
    unplugged.onEnd = [c, runs = std::make_shared<int>(0)] {
        if (++*runs == 1) fs::remove(c);  // unplugged as its first card is written
    };
    const std::string a = Card(image, true, slow.options).SlavePath();
    fs::create_symlink(Card(image, true, pulled).SlavePath(), bLink);
    const std::string b = bLink.string();
    const std::string cDevice = Card(image, true, unplugged).SlavePath();
    fs::create_symlink(cDevice, c);
    const fs::path log = dir_ / "cards.jsonl";
    const fs::path out = dir_ / "out", err = dir_ / "err";
    OperatorInputPipe input;
    Writer writer({"--repeat", "--log", log.string(), "--tail", "erased", path, a, b, c.string()},
                  dir_, KCW_WRITER, input.ReadEnd());
    input.WriterStarted();

    ASSERT_TRUE(AwaitText(out, c.string() + ": Successfully.")) << writer.Err();
    // Once the station has seen the port's device gone, the next card is plugged in.
    ASSERT_TRUE(AwaitText(err, c.string() + ": empty: put the next card in")) << writer.Err();
    fs::create_symlink(cDevice, c);
    ASSERT_TRUE(AwaitText(out, c.string() + ": Successfully.", 2)) << writer.Err();
    // The failed card's result and reason came at once, while the held card is still written.
    ASSERT_TRUE(AwaitText(out, b + ": No communication.")) << writer.Err();
    EXPECT_NE(ReadText(out).find(b + ": No communication. Stopped while erasing block"),
              std::string::npos)
        << ReadText(out);
    EXPECT_EQ(Count(ReadText(out), a + ": "), 0u) << "the held card ended: " << ReadText(out);

    // A card on every waiting port where one answers: c's. b's cable is gone: its slot says so
    // and goes on trying, and no card is failed for it.
    input.Say("\n");
    ASSERT_TRUE(AwaitText(out, c.string() + ": Successfully.", 3)) << writer.Err();
    ASSERT_TRUE(AwaitText(err, b + ": port trouble: There is no serial device " + b + "."))
        << writer.Err();
    slow.letGo();
    ASSERT_TRUE(AwaitText(out, a + ": Successfully.")) << writer.Err();
    input.Say("q\n");
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 1) << writer.Err();  // b: No communication.

    // Each card's record names its port's own number and the station's running count, in the
    // order the cards ended: the quick port's second card before the slow card.
    std::vector<std::pair<std::string, long>> ended;  // port, its card number
    long count = 0;
    for (const Json& r : Records(log)) {
        EXPECT_EQ(r["station_card"], ++count) << r.dump();
        ended.emplace_back(r["port"], r["port_card"]);
    }
    const auto at = [&](const std::string& port, long card) {
        return std::find(ended.begin(), ended.end(), std::make_pair(port, card)) - ended.begin();
    };
    ASSERT_EQ(ended.size(), 5u) << ReadText(log);
    EXPECT_LT(at(c.string(), 2), at(a, 1)) << ReadText(log);
    EXPECT_LT(at(c.string(), 3), at(a, 1)) << ReadText(log);

    // The live log names each port's state; the totals come after each card and at the end.
    const std::string events = ReadText(err);
    EXPECT_NE(events.find(b + ": empty: put the next card in\n"), std::string::npos) << events;
    EXPECT_NE(events.find(c.string() + ": card 3 ended; totals: "), std::string::npos) << events;
    EXPECT_NE(events.find("station ended; totals: 4 written, 1 failed, "), std::string::npos)
        << events;
    EXPECT_NE(events.find("  " + b + ": 0 written, 1 failed\n"), std::string::npos) << events;
    EXPECT_NE(events.find("  " + c.string() + ": 3 written, 0 failed\n"), std::string::npos)
        << events;
    ExpectClean(cards_[0]->Finish(100), "held card");
    const CardSimReport quick = cards_[2]->Finish(100);
    ExpectClean(quick, "quick card");
    EXPECT_EQ(quick.runs, 3);
}

// --repeat --wait: between two cards the port greets with the hello alone. A card left in place
// is never written again by itself; Enter writes it again; taken out (switched off), it stops
// answering, and the next card is written as soon as it answers.
TEST_F(Cli, StationFindsTheNextCardByItsGreeting) {
    const Bytes image = RandomBytes(3000, 21);
    const fs::path path = Image("i.bin", image);
    CardSim& card = Card(image, true, {}, 100'000);
    const fs::path log = dir_ / "cards.jsonl";
    const fs::path out = dir_ / "out", err = dir_ / "err";
    OperatorInputPipe input;
    Writer writer({"--repeat", "--wait", "30", "--log", log.string(), "--tail", "erased", path,
                   card.SlavePath()},
                  dir_, KCW_WRITER, input.ReadEnd());
    input.WriterStarted();
    const std::string port = card.SlavePath();

    ASSERT_TRUE(AwaitText(err, port + ": card 1 ended")) << writer.Err();
    ASSERT_TRUE(AwaitText(err, port + ": done: take the card out")) << writer.Err();
    // Left in place for three greetings' time: answered, never written again.
    const long framesAfterFirst = card.FramesSeen();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(Count(ReadText(out), port + ": "), 1u) << ReadText(out);
    EXPECT_GE(card.FramesSeen() - framesAfterFirst, 2) << "no greeting while the card was in place";
    EXPECT_EQ(Count(ReadText(err), "empty: put the next card in"), 0u) << ReadText(err);

    input.Say("\n");  // the operator writes the card in place again: it answers
    ASSERT_TRUE(AwaitText(err, port + ": card 2 ended")) << writer.Err();
    ASSERT_TRUE(AwaitText(err, port + ": done: take the card out", 2)) << writer.Err();
    // Taken out once it has answered after its run.
    ASSERT_TRUE(AwaitAnswered(card, card.FramesSeen())) << writer.Err();

    card.SetPowered(false);  // taken out
    ASSERT_TRUE(AwaitText(err, port + ": empty: put the next card in", 1, std::chrono::seconds(20)))
        << writer.Err();
    const auto off = ReadText(err);
    EXPECT_EQ(Count(off, port + ": card 3"), 0u) << off;
    card.SetPowered(true);  // the next card in
    ASSERT_TRUE(AwaitText(err, port + ": card 3 ended", 1, std::chrono::seconds(20)))
        << writer.Err();
    input.Say("q\n");
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 0) << writer.Err();

    const std::vector<Json> records = Records(log);
    ASSERT_EQ(records.size(), 3u) << ReadText(log);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["result"], "Successfully.") << records[i].dump();
        EXPECT_EQ(records[i]["port_card"], static_cast<long>(i + 1)) << records[i].dump();
        // A card's time is its own run, not the wait for it.
        EXPECT_LT(records[i]["seconds"].get<double>(), 3.0) << records[i].dump();
    }
    const CardSimReport r = card.Finish(100);
    ExpectClean(r, "the third card");
    EXPECT_EQ(r.cards, 2);           // one switch off and on
    EXPECT_EQ(r.end, 3);             // three closing commands: three runs, no other
    EXPECT_GT(r.framesWhileOff, 0);  // greeted while it was out
    // Between the runs the card heard the hello alone.
    const auto is = [](const std::vector<std::uint8_t>& frame, const Frame& wanted) {
        const auto bytes = wanted.Sealed();
        return std::equal(frame.begin(), frame.end(), bytes.begin(), bytes.end());
    };
    bool inRun = false;
    long between = 0;
    for (const auto& frame : r.log) {
        if (is(frame, Frame::SetSpeed())) inRun = true;
        if (!inRun) {
            EXPECT_TRUE(is(frame, Frame::Hello())) << "another frame than the hello between cards";
            ++between;
        }
        if (is(frame, Frame::End())) inRun = false;
    }
    EXPECT_GT(between, 6);
}

// --repeat --wait with cards swapped at the pace of hands: however short the slot is left empty
// (from a third of a second), the next card is seen and written once; the card in place is
// never written again. Both behaviours of a written card: it answers the hello on, or it stays
// silent until it is powered again (the first card that answers is the next one, and its slot
// says to take the card out until then, since its silence is no proof that it has gone).
TEST_F(Cli, StationSeesEverySwap) {
    struct Case {
        const char* name;
        bool silentOnceWritten;
    };
    const std::vector<double> emptyFor = {0.3, 0.5, 1, 2, 5};
    for (const Case& c : {Case{"answers on", false}, Case{"silent once written", true}}) {
        SCOPED_TRACE(c.name);
        const Bytes image = RandomBytes(3000, 31);
        const fs::path path = Image("i.bin", image);
        CardSimOptions options;
        options.pace = true;
        options.silentOnceWritten = c.silentOnceWritten;
        CardSim& card = Card(image, true, options);
        const fs::path run = dir_ / (c.silentOnceWritten ? "silent" : "answering");
        fs::create_directories(run);
        const fs::path log = run / "cards.jsonl", err = run / "err";
        OperatorInputPipe input;
        Writer writer({"--repeat", "--wait", "30", "--log", log.string(), "--tail", "erased", path,
                       card.SlavePath()},
                      run, KCW_WRITER, input.ReadEnd());
        input.WriterStarted();
        const std::string port = card.SlavePath();

        ASSERT_TRUE(AwaitText(err, port + ": card 1 ended")) << writer.Err();
        ASSERT_TRUE(AwaitText(err, port + ": done: take the card out")) << writer.Err();
        // Left in place far longer than any silence the slot takes for an empty one.
        if (!c.silentOnceWritten) {
            ASSERT_TRUE(AwaitAnswered(card, card.FramesSeen()));
        }
        std::this_thread::sleep_for(std::chrono::seconds(12));
        EXPECT_EQ(Count(ReadText(err), port + ": card 2"), 0u) << ReadText(err);
        EXPECT_EQ(Count(ReadText(err), "empty: put the next card in"), 0u) << ReadText(err);

        for (std::size_t i = 0; i < emptyFor.size(); ++i) {
            SCOPED_TRACE(emptyFor[i]);
            const std::string ended = port + ": card " + std::to_string(i + 2) + " ended";
            // An answering card is taken out once it has answered after its run.
            if (i > 0) {
                ASSERT_TRUE(AwaitText(err, port + ": done: take the card out", i + 1))
                    << writer.Err();
                if (!c.silentOnceWritten) {
                    ASSERT_TRUE(AwaitAnswered(card, card.FramesSeen()));
                }
            }
            card.SetPowered(false);
            std::this_thread::sleep_for(std::chrono::duration<double>(emptyFor[i]));
            // The slot sees an empty port within a fraction of a second (bench/station_swap.py
            // measures it); a starved machine may take longer, and the table's point is that
            // each new card is written once: the card stays out until the slot has said so.
            if (!c.silentOnceWritten) {
                ASSERT_TRUE(AwaitText(err, port + ": empty: put the next card in", i + 1,
                                      std::chrono::seconds(30)))
                    << writer.Err();
            }
            card.SetPowered(true);
            ASSERT_TRUE(AwaitText(err, ended, 1, std::chrono::seconds(30))) << writer.Err();
        }
        ASSERT_TRUE(AwaitText(err, port + ": done: take the card out", emptyFor.size() + 1));
        input.Say("q\n");
        EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 0) << writer.Err();

        const std::vector<Json> records = Records(log);
        ASSERT_EQ(records.size(), emptyFor.size() + 1) << ReadText(log);
        for (const Json& record : records) {
            EXPECT_EQ(record["result"], "Successfully.") << record.dump();
        }
        const CardSimReport r = card.Finish(100);
        ExpectClean(r, c.name);
        // Each card written once: one run per card, the first included.
        EXPECT_EQ(r.cards, static_cast<long>(emptyFor.size()) + 1);
        EXPECT_EQ(r.end, static_cast<long>(emptyFor.size()) + 1);
        if (c.silentOnceWritten) {
            EXPECT_GT(r.framesWhileSilent, 0);  // greeted while written and silent
            // Its slot never said empty: in place or out, it said to take the card out.
            EXPECT_EQ(Count(ReadText(err), "empty: put the next card in"), 0u) << ReadText(err);
        } else {  // once for each time it was taken out
            EXPECT_EQ(Count(ReadText(err), "empty: put the next card in"), emptyFor.size())
                << ReadText(err);
        }
    }
}

// --repeat --wait with a card pulled the moment its run ends, before it could answer a hello:
// its slot cannot tell it from a card that stays silent once written, and says to take the card
// out, unless the slot has seen its cards answer after their run, when it says it is empty.
// Either way the next card that answers is written, once.
TEST_F(Cli, StationLearnsWhetherItsCardsAnswerAfterTheirRun) {
    for (const long pulledAfterRun : {1L, 2L}) {
        SCOPED_TRACE(pulledAfterRun);
        const Bytes image = RandomBytes(3000, 37);
        const fs::path path = Image("i.bin", image);
        CardSimOptions options;
        auto runs = std::make_shared<long>(0);
        // Set once the card's thread runs: the thread reads it as a run ends.
        std::atomic<CardSim*> pulled{nullptr};
        options.onEnd = [&pulled, runs, pulledAfterRun] {
            if (++*runs == pulledAfterRun)
                pulled.load()->SetPowered(false);  // as its closing reply goes
        };
        CardSim& card = Card(image, true, options);
        pulled = &card;
        const fs::path run = dir_ / std::to_string(pulledAfterRun);
        fs::create_directories(run);
        const fs::path log = run / "cards.jsonl", err = run / "err";
        OperatorInputPipe input;
        Writer writer({"--repeat", "--wait", "30", "--log", log.string(), "--tail", "erased", path,
                       card.SlavePath()},
                      run, KCW_WRITER, input.ReadEnd());
        input.WriterStarted();
        const std::string port = card.SlavePath();
        ASSERT_TRUE(AwaitText(err, port + ": card 1 ended")) << writer.Err();
        if (pulledAfterRun == 2) {  // card 1 answers after its run, and is written again
            ASSERT_TRUE(AwaitAnswered(card, card.FramesSeen())) << writer.Err();
            input.Say(port + "\n");
            ASSERT_TRUE(AwaitText(err, port + ": card 2 ended")) << writer.Err();
            ASSERT_TRUE(AwaitText(err, port + ": empty: put the next card in")) << writer.Err();
        } else {
            // Far longer than any silence that takes the card in place for gone.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            EXPECT_EQ(Count(ReadText(err), "empty: put the next card in"), 0u) << ReadText(err);
        }
        card.SetPowered(true);  // the next card
        const std::string next = port + ": card " + std::to_string(pulledAfterRun + 1) + " ended";
        ASSERT_TRUE(AwaitText(err, next)) << writer.Err();
        input.Say("q\n");
        EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 0) << writer.Err();
        const std::vector<Json> records = Records(log);
        ASSERT_EQ(records.size(), static_cast<std::size_t>(pulledAfterRun + 1)) << ReadText(log);
        for (const Json& record : records) {
            EXPECT_EQ(record["result"], "Successfully.") << record.dump();
        }
        const CardSimReport r = card.Finish(100);
        EXPECT_EQ(r.cards, 2);  // the one pulled and the next
        EXPECT_EQ(r.end, pulledAfterRun + 1);
    }
}

// --repeat --wait: Enter starts a card only where one answers, and a line naming a port writes
// that port's card again: an empty slot, or a card that stays silent once written, is never
// recorded as a failed card, and goes on waiting for its next card.
TEST_F(Cli, StationEnterWritesOnlyWhereACardIs) {
    const Bytes image = RandomBytes(3000, 33);
    const fs::path path = Image("i.bin", image);
    CardSim& a = Card(image, true);
    CardSim& b = Card(image, true);
    CardSimOptions silent;
    silent.silentOnceWritten = true;
    CardSim& c = Card(image, true, silent);
    const fs::path log = dir_ / "cards.jsonl", err = dir_ / "err";
    OperatorInputPipe input;
    Writer writer({"--repeat", "--wait", "30", "--log", log.string(), "--tail", "erased", path,
                   a.SlavePath(), b.SlavePath(), c.SlavePath()},
                  dir_, KCW_WRITER, input.ReadEnd());
    input.WriterStarted();
    const std::string pa = a.SlavePath(), pb = b.SlavePath(), pc = c.SlavePath();
    ASSERT_TRUE(AwaitText(err, pa + ": done: take the card out")) << writer.Err();
    ASSERT_TRUE(AwaitText(err, pb + ": done: take the card out")) << writer.Err();
    ASSERT_TRUE(AwaitText(err, pc + ": done: take the card out")) << writer.Err();
    ASSERT_TRUE(AwaitAnswered(a, a.FramesSeen())) << writer.Err();
    ASSERT_TRUE(AwaitAnswered(b, b.FramesSeen())) << writer.Err();  // so b's slot knows it answers
    b.SetPowered(false);                                            // b's slot left empty
    ASSERT_TRUE(AwaitText(err, pb + ": empty: put the next card in")) << writer.Err();

    input.Say(pa + "\n");  // a's card written again, by its port's name
    ASSERT_TRUE(AwaitText(err, pa + ": card 2 ended")) << writer.Err();
    ASSERT_TRUE(AwaitAnswered(a, a.FramesSeen())) << writer.Err();
    input.Say("\n");  // Enter: a's card again; b has none, c's answers nothing
    ASSERT_TRUE(AwaitText(err, pa + ": card 3 ended")) << writer.Err();
    ASSERT_TRUE(AwaitText(err, pb + ": no card answers in place")) << writer.Err();
    ASSERT_TRUE(AwaitText(err, pc + ": no card answers in place")) << writer.Err();
    b.SetPowered(true);  // b's next card, written as it answers
    ASSERT_TRUE(AwaitText(err, pb + ": card 2 ended")) << writer.Err();
    input.Say("q\n");
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 0) << writer.Err();

    const std::vector<Json> records = Records(log);
    ASSERT_EQ(records.size(), 6u) << ReadText(log);
    for (const Json& record : records) {
        EXPECT_EQ(record["result"], "Successfully.") << record.dump();
    }
    EXPECT_EQ(a.Finish(100).end, 3);
    EXPECT_EQ(b.Finish(100).end, 2);
    EXPECT_EQ(c.Finish(100).end, 1);
}

// --repeat --wait with labelled slots: each slot's lines and records carry its label; a line of a
// label writes that slot's card again where the card answers; a port that cannot be opened says
// why and keeps trying, and writes the next card once it can; a greeting process killed between
// cards is started again, and the slot's next card is still written once. A line that names no
// slot writes nothing.
TEST_F(Cli, StationSlotsByTheirLabels) {
    const Bytes image = RandomBytes(3000, 35);
    const fs::path path = Image("i.bin", image);
    CardSim& a = Card(image, true);
    CardSim& b = Card(image, true);
    const std::string pa = a.SlavePath();
    const fs::path bLink = dir_ / "usb-KCW_card_B2";  // its adapter, to be pulled and plugged
    fs::create_symlink(b.SlavePath(), bLink);
    const std::string pb = bLink.string();
    const std::string A1 = "A1 (" + pa + "): ", B2 = "B2 (" + pb + "): ";
    const fs::path log = dir_ / "cards.jsonl", err = dir_ / "err";
    OperatorInputPipe input;
    Writer writer({"--repeat", "--wait", "30", "--log", log.string(), "--tail", "erased", "--label",
                   "A1=" + pa, "--label", "B2=" + pb, path, pa, pb},
                  dir_, KCW_WRITER, input.ReadEnd());
    input.WriterStarted();
    ASSERT_TRUE(AwaitText(err, A1 + "done: take the card out")) << writer.Err();
    ASSERT_TRUE(AwaitText(err, B2 + "done: take the card out")) << writer.Err();
    ASSERT_TRUE(AwaitAnswered(a, a.FramesSeen())) << writer.Err();

    input.Say("Z9\n");
    ASSERT_TRUE(AwaitText(err, "no slot is named Z9")) << writer.Err();
    input.Say("A1\n");  // its card answers in place: written again
    ASSERT_TRUE(AwaitText(err, A1 + "card 2 ended")) << writer.Err();

    // B2's card taken out with its adapter: the port cannot be opened, and says why.
    ASSERT_TRUE(AwaitAnswered(b, b.FramesSeen())) << writer.Err();
    b.SetPowered(false);
    fs::remove(bLink);
    ASSERT_TRUE(AwaitText(err, B2 + "port trouble: There is no serial device " + pb + "."))
        << writer.Err();
    input.Say("B2\n");  // nothing to write: said why, and no card is failed for it
    ASSERT_TRUE(AwaitText(err, B2 + "port trouble: ", 2)) << writer.Err();
    fs::create_symlink(b.SlavePath(), bLink);
    ASSERT_TRUE(AwaitText(err, B2 + "empty: put the next card in", 2)) << writer.Err();
    b.SetPowered(true);
    ASSERT_TRUE(AwaitText(err, B2 + "card 2 ended")) << writer.Err();

    // A1's greeting process killed while its card waits in place: started again, it still sees
    // the card go and the next one come.
    ASSERT_TRUE(AwaitText(err, A1 + "done: take the card out", 2)) << writer.Err();
    pid_t greeting = -1;
    for (int tries = 0; tries < 500 && greeting < 0; ++tries) {
        greeting = CardProcessOf(writer.Pid(), pa);
        if (greeting < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(greeting, 0) << writer.Err();
    ASSERT_EQ(::kill(greeting, SIGKILL), 0);
    ASSERT_TRUE(AwaitText(err, A1 + "its greeting ended (")) << writer.Err();
    ASSERT_TRUE(AwaitAnswered(a, a.FramesSeen())) << writer.Err();  // by the new process
    a.SetPowered(false);
    ASSERT_TRUE(AwaitText(err, A1 + "empty: put the next card in")) << writer.Err();
    a.SetPowered(true);
    ASSERT_TRUE(AwaitText(err, A1 + "card 3 ended")) << writer.Err();
    input.Say("q\n");
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 0) << writer.Err();

    EXPECT_NE(writer.Err().find(A1 + "its greeting ended (its process ended with signal 9"),
              std::string::npos)
        << writer.Err();
    std::map<std::string, int> labelled;
    for (const Json& record : Records(log)) {
        EXPECT_EQ(record["result"], "Successfully.") << record.dump();
        ++labelled[record["label"].get<std::string>() + " " + record["port"].get<std::string>()];
    }
    EXPECT_EQ(labelled, (std::map<std::string, int>{{"A1 " + pa, 3}, {"B2 " + pb, 2}}))
        << ReadText(log);
    EXPECT_EQ(a.Finish(100).end, 3);
    EXPECT_EQ(b.Finish(100).end, 2);
}

// Ctrl-C at a station: its running card is stopped between frames and recorded as interrupted,
// the port that waits between cards has no card to stop, and the station ends with 130.
TEST_F(Cli, StationInterruptedStopsItsCards) {
    const Bytes image = RandomBytes(2000, 24);
    const fs::path path = Image("i.bin", image);
    const HeldCard slow = Held();  // never let go: still written when Ctrl-C comes
    const std::string a = Card(image, true, slow.options).SlavePath();
    const std::string b = Card(image, true).SlavePath();
    const fs::path log = dir_ / "cards.jsonl";
    const fs::path err = dir_ / "err";
    OperatorInputPipe input;
    Writer writer(
        {"--repeat", "--wait", "30", "--log", log.string(), "--tail", "erased", path, a, b}, dir_,
        KCW_WRITER, input.ReadEnd());
    input.WriterStarted();
    ASSERT_TRUE(AwaitText(err, b + ": done: take the card out")) << writer.Err();
    writer.Signal(SIGINT, true);  // Ctrl-C reaches the whole group, as from a terminal
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 130) << writer.Err();
    const std::vector<Json> records = Records(log);
    ASSERT_EQ(records.size(), 2u) << ReadText(log);
    EXPECT_EQ(records[0]["port"], b);
    EXPECT_EQ(records[0]["status"], "success");
    EXPECT_EQ(records[1]["port"], a);
    EXPECT_EQ(records[1]["status"], "interrupted");
    EXPECT_NE(writer.Err().find("station ended; totals: 1 written, 1 failed"), std::string::npos)
        << writer.Err();
    const CardSimReport r = cards_[0]->Finish(100);
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_EQ(r.partialBytes, 0);  // stopped between frames
}

// --repeat --wait whose image changed while a card was written: the port's wait for its next
// card cannot start (its process refuses the changed file). That is no card: nothing is recorded,
// the port waits for the operator instead of failing again and again, and the station says why.
TEST_F(Cli, StationPortThatCannotWaitSaysWhy) {
    const Bytes image = RandomBytes(2000, 22);
    const fs::path path = Image("i.bin", image);
    const HeldCard slow = Held();  // let go once the image has changed
    CardSim& card = Card(image, true, slow.options);
    const fs::path log = dir_ / "cards.jsonl";
    const fs::path err = dir_ / "err";
    OperatorInputPipe input;
    Writer writer({"--repeat", "--wait", "30", "--log", log.string(), "--tail", "erased", path,
                   card.SlavePath()},
                  dir_, KCW_WRITER, input.ReadEnd());
    input.WriterStarted();
    ASSERT_TRUE(AwaitText(err, card.SlavePath() + ": erasing")) << writer.Err();
    Image("i.bin", RandomBytes(2000, 23));  // replaced while the card is written
    slow.letGo();
    ASSERT_TRUE(AwaitText(err, card.SlavePath() + ": cannot wait for the next card: Error reading "
                                                  "file."))
        << writer.Err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Count(writer.Err(), "cannot wait for the next card"), 1u) << writer.Err();
    input.Say("q\n");
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 0) << writer.Err();  // its one card written
    EXPECT_EQ(Records(log).size(), 1u) << ReadText(log);
    ExpectClean(card.Finish(100), "the card written before the change");
}

}  // namespace

namespace {

// --repeat on a terminal (a pty of util-linux's script): one line per port redrawn in place, with
// the port's counts; each card's result and the totals stay above them as the cards end; Enter
// and q typed at the terminal. With standard output in a file, the results go there instead.
TEST_F(Cli, StationOnATerminal) {
    const char* const script = "/usr/bin/script";
    if (::access(script, X_OK) != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    const Bytes image = RandomBytes(3000, 19);
    const std::string a = Card(image, true).SlavePath();
    const std::string b = Card(image, true).SlavePath();
    const fs::path results = dir_ / "results.txt";
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "standard output in a file" : "standard output on the terminal");
        const fs::path typescript = dir_ / ("typescript" + std::to_string(toFile));
        const std::string command = "TERM=xterm " + std::string(KCW_WRITER) +
                                    " --repeat --tail erased " + Image("i.bin", image).string() +
                                    " " + a + " " + b +
                                    (toFile ? " >" + results.string() : std::string());
        OperatorInputPipe input;
        Writer writer({"-q", "-f", "-e", "-c", command, typescript.string()}, dir_, script,
                      input.ReadEnd());
        input.WriterStarted();
        ASSERT_TRUE(AwaitText(typescript, ": card 1 ended; totals: ", 2)) << ReadText(typescript);
        input.Say("\n");  // both ports wait: a card on each
        ASSERT_TRUE(AwaitText(typescript, ": card 2 ended; totals: ", 2)) << ReadText(typescript);
        input.Say("q\n");
        ASSERT_EQ(writer.Wait(std::chrono::seconds(60)), 0) << writer.Err();

        const std::string screen = ReadText(typescript);
        // What stays goes above the live lines (up two lines, erase below), which come again
        // under it: the results too, when they share the terminal.
        const std::string said = "\x1b[2A\r\x1b[J";
        const std::size_t totals = screen.find(said + a + ": card 1 ended; totals: ");
        ASSERT_NE(totals, std::string::npos) << screen;
        EXPECT_EQ(Count(screen, ": Successfully. ("), toFile ? 0u : 4u) << screen;
        if (toFile) {
            const std::string file = ReadText(results);
            EXPECT_EQ(Count(file, a + ": Successfully. ("), 2u) << file;
            EXPECT_EQ(Count(file, b + ": Successfully. ("), 2u) << file;
        }
        // At the end both ports wait, each with its counts, the names padded to the longest
        // (a pseudo-terminal's number may have one digit or two).
        const std::size_t width = std::max(a.size(), b.size()) + 2;
        for (const std::string& port : {a, b}) {
            EXPECT_NE(screen.find("\r\x1b[K" + port + std::string(width - port.size(), ' ') +
                                      "empty: put the next card in (2 written, 0 failed)",
                                  totals),
                      std::string::npos)
                << screen;
        }
        EXPECT_NE(screen.find("station ended; totals: 4 written, 0 failed, "), std::string::npos)
            << screen;
    }
}

// --serve with no operator's input (/dev/null, as a service has): the end of the input does not
// end the station, which goes on serving until the page's stop.
TEST_F(Cli, StationServedWithoutInputEndsByThePage) {
    const Bytes image = RandomBytes(2000, 25);
    const std::string port = Card(image, true).SlavePath();
    const fs::path err = dir_ / "err";
    Writer writer({"--repeat", "--serve", "0", "--tail", "erased", Image("i.bin", image), port},
                  dir_);
    ASSERT_TRUE(AwaitText(err, port + ": card 1 ended")) << writer.Err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::waitpid(writer.Pid(), nullptr, WNOHANG), 0)
        << "the station ended: " << writer.Err();
    const std::string said = "the station's page: http://127.0.0.1:";
    const std::string text = writer.Err();
    ASSERT_NE(text.find(said), std::string::npos) << text;
    const int server = std::atoi(text.c_str() + text.find(said) + said.size());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string host = "127.0.0.1:" + std::to_string(server);
    const std::string stop = "POST /api/stop HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                             host + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(::send(fd, stop.data(), stop.size(), 0), std::ssize(stop));
    char answer[256] = {};
    EXPECT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
    ::close(fd);
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 202", 0), 0u) << answer;
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 0) << writer.Err();
    EXPECT_NE(writer.Err().find("station ended; totals: 1 written, 0 failed"), std::string::npos)
        << writer.Err();
}

}  // namespace
