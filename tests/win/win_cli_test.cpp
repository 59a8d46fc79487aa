// korvex-write.exe as its users run it on Windows: the real program started with CreateProcess,
// the simulated card behind COM1 (Wine's serial driver on the card's pseudo-terminal).
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/Frames.h"
#include "link/SerialLink.h"
#include "tests/TestData.h"
#include "tests/win/CardHostClient.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// A Linux path as Windows programs under Wine see it (drive Z: is the root).
std::string WindowsPath(const std::string& linuxPath) {
    std::string path = "Z:" + linuxPath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    std::string lf;  // the console's line ends become plain ones
    for (char c : text) {
        if (c != '\r') lf.push_back(c);
    }
    return lf;
}

// UTF-8 (the tests' own text) for the wide calls.
std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(n));
    return wide;
}

// One argument for a Windows command line; the arguments here hold no quote.
std::string Quoted(const std::string& argument) {
    return argument.find_first_of(" \t") == std::string::npos && !argument.empty()
               ? argument
               : "\"" + argument + "\"";
}

// korvex-write.exe, started with its standard output and error in files.
class Writer {
public:
    // `input`: an inheritable read end for its standard input; nullptr: NUL.
    Writer(const std::vector<std::string>& args, const std::string& dir, bool ownGroup = false,
           HANDLE input = nullptr)
        : out_(dir + "\\out.txt"), err_(dir + "\\err.txt") {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const auto create = [&](const std::string& path) {
            return ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        const HANDLE out = create(out_);
        const HANDLE err = create(err_);
        const HANDLE in =
            input ? input
                  : ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
        const std::string program = WindowsPath(KCW_WRITER);
        std::string line = Quoted(program);
        for (const std::string& a : args) line += " " + Quoted(a);
        // Wide, as a shell starts it: a name in any script reaches the writer whole.
        std::wstring wideLine = Wide(line);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION info{};
        const BOOL started = ::CreateProcessW(
            Wide(program).c_str(), wideLine.data(), nullptr, nullptr, TRUE,
            ownGroup ? CREATE_NEW_PROCESS_GROUP : 0, nullptr, nullptr, &startup, &info);
        EXPECT_TRUE(started) << "cannot start " << program << ": " << ::GetLastError();
        for (HANDLE h : {in, out, err}) ::CloseHandle(h);
        if (started) {
            ::CloseHandle(info.hThread);
            process_ = info.hProcess;
            id_ = info.dwProcessId;
        }
    }
    ~Writer() {
        if (process_) {
            if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
                ::TerminateProcess(process_, 1);
            }
            ::CloseHandle(process_);
        }
    }

    // The exit status, or -1 when it did not end in time (it is then ended).
    int Wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
        if (!process_) return -1;
        const DWORD ms = static_cast<DWORD>(limit.count() * 1000);
        if (::WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the writer did not end in time";
            ::TerminateProcess(process_, 1);
            return -1;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }
    DWORD Id() const { return id_; }
    bool Running() const { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    std::string Out() const { return ReadText(out_); }
    std::string Err() const { return ReadText(err_); }
    Json Document() const {
        try {
            return Json::parse(Out());
        } catch (const Json::exception& e) {
            ADD_FAILURE() << "no JSON document on standard output: " << e.what() << "\n" << Out();
            return Json::object();
        }
    }

private:
    std::string out_, err_;
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

class WinCli : public ::testing::Test {
protected:
    void SetUp() override {
        const char* share = std::getenv("KCW_SHARE_DIR");
        ASSERT_NE(share, nullptr) << "run the tests with tests/win/run-wine-tests.sh";
        dir_ = WindowsPath(share);
    }

    // The image file as the writer names it; the card expects it (`cardOptions` gains --image).
    std::string Image(const std::string& name, const Bytes& bytes, std::string* cardOptions) {
        const std::string linuxPath = SharedImageFile(name, bytes);
        EXPECT_NE(linuxPath, "") << "the image file cannot be written";
        if (cardOptions) *cardOptions += " --image " + linuxPath;
        return WindowsPath(linuxPath);
    }

    static void ExpectClean(const CardReport& r, const std::string& name) {
        EXPECT_EQ(r["violations"], 0) << name << "\n" << r.text;
        EXPECT_EQ(r["unerased_writes"], 0) << name << "\n" << r.text;
        EXPECT_EQ(r["partial_bytes"], 0) << name << "\n" << r.text;
        EXPECT_EQ(r["flash_matches"], 1) << name << "\n" << r.text;
        EXPECT_EQ(r["end_seen"], 1) << name << "\n" << r.text;
    }

    std::string dir_;
    CardHost card;
};

TEST_F(WinCli, WholeRampCard) {
    std::string options;
    const std::string image = Image("ramp-head.bin", RandomBytes(5000, 1), &options);
    ASSERT_EQ(card.Start(options), "");
    Writer writer({image, "COM1"}, dir_);
    ASSERT_EQ(writer.Wait(), 0) << writer.Err();
    const CardReport r = card.Finish(300);
    ExpectClean(r, "card");
    EXPECT_EQ(r["frames"], 202'660) << r.text;
    EXPECT_EQ(r["resends"], 0) << r.text;

    // The image line first, then a line per port.
    std::vector<std::string> results = Lines(writer.Out());
    ASSERT_EQ(results.size(), 2u) << writer.Out();
    EXPECT_EQ(results[0].rfind(image + ": 5000 bytes, SHA-256 ", 0), 0u) << results[0];
    results.erase(results.begin());
    double seconds = 0;
    long long bytes = 0;
    int used = 0;
    ASSERT_EQ(std::sscanf(results[0].c_str(), "COM1: Successfully. (%lf s, %lld bytes written)%n",
                          &seconds, &bytes, &used),
              2)
        << results[0];
    EXPECT_EQ(static_cast<std::size_t>(used), results[0].size()) << results[0];
    EXPECT_EQ(bytes, ImageSize);
    std::printf("korvex-write.exe, ramp through Wine's COM1: %.1f s\n", seconds);

    // Not a console: a log line per phase and per tenth.
    std::vector<std::string> phases;
    std::vector<std::string> log = Lines(writer.Err());
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find(", tail ramp: 202660 frames"), std::string::npos) << log[0];
    log.erase(log.begin());  // what will happen, before the cards
    // A short file with the ramp tail left as default: what --tail erased would take instead.
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("with --tail erased a card gets only the file's chunks"),
              std::string::npos)
        << log[0];
    log.erase(log.begin());
    for (const std::string& line : log) {
        ASSERT_EQ(line.rfind("COM1: ", 0), 0u) << line;
        if (line.find('%') == std::string::npos) phases.push_back(line.substr(6));
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"greeting", "erasing", "writing", "done"}));
}

// One round of --repeat with a log, its slot labelled: the round's JSON line, the card's record
// with its label, and the end of standard input (NUL) ends the writer after the round.
TEST_F(WinCli, StationCardWithALog) {
    std::string options = "--erased-tail";
    const std::string image = Image("round.bin", RandomBytes(1000, 9), &options);
    ASSERT_EQ(card.Start(options), "");
    const std::string log = dir_ + "\\cards.jsonl";
    ::DeleteFileA(log.c_str());
    Writer writer({"--repeat", "--json", "--log", log, "--tail", "erased", "--label", "A1=COM1",
                   image, "COM1"},
                  dir_);
    ASSERT_EQ(writer.Wait(), 0) << writer.Err();
    ExpectClean(card.Finish(300), "card");
    const std::vector<std::string> lines = Lines(writer.Out());
    ASSERT_EQ(lines.size(), 1u) << writer.Out();
    const std::vector<std::string> records = Lines(ReadText(log));
    ASSERT_EQ(records.size(), 1u) << ReadText(log);
    EXPECT_EQ(Json::parse(lines[0]).dump(), Json::parse(records[0]).dump());  // the same record
    const Json r = Json::parse(records[0]);
    EXPECT_EQ(r["port"], "COM1");
    EXPECT_EQ(r["label"], "A1");
    EXPECT_EQ(r["device"], "\\\\.\\COM1");
    EXPECT_EQ(r["result"], "Successfully.");
    EXPECT_EQ(r["port_card"], 1);
    EXPECT_EQ(r["station_card"], 1);
    EXPECT_EQ(r["bytes_written"], 7 * MaxWriteData);
    EXPECT_EQ(r["image_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(r["read_back"], false);
    EXPECT_NE(r["host"], "");
    EXPECT_EQ(r["time"].get<std::string>().size(), std::string("2026-12-15T18:39:26.123Z").size());
    EXPECT_NE(writer.Err().find("A1 (COM1): card 1 ended; totals: 1 written, 0 failed"),
              std::string::npos)
        << writer.Err();
    EXPECT_NE(writer.Err().find("station ended; totals: 1 written, 0 failed"), std::string::npos)
        << writer.Err();
}

// Waits until the file `path` holds `needle`; false when it took too long.
bool AwaitText(const std::string& path, const std::string& needle,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (ReadText(path).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// --serve under Wine: the page and the API, asked for from Linux while the station runs; the
// page's stop ends the station.
TEST_F(WinCli, StationServedToLinux) {
    std::string options = "--erased-tail --keep-running";
    const std::string image = Image("served.bin", RandomBytes(1000, 11), &options);
    ASSERT_EQ(card.Start(options), "");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    Writer writer({"--repeat", "--wait", "30", "--serve", "0", "--tail", "erased", image, "COM1"},
                  dir_, false, readEnd);
    const std::string err = dir_ + "\\err.txt";
    ASSERT_TRUE(AwaitText(err, "COM1: card 1 ended")) << writer.Err();
    const std::string said = "the station's page: http://127.0.0.1:";
    const std::string text = writer.Err();
    const std::size_t at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    const int port = std::atoi(text.c_str() + at + said.size());

    // The status line's code.
    const auto code = [](const CardHost::HttpAnswer& answer) {
        const std::size_t blank = answer.status.find(' ');
        return blank == std::string::npos ? -1 : std::atoi(answer.status.c_str() + blank + 1);
    };
    const CardHost::HttpAnswer page = card.Http("GET", port, "/");
    EXPECT_EQ(code(page), 200) << page.status << page.body;
    EXPECT_NE(page.body.find("Korvex station"), std::string::npos) << page.body;
    // The page is told of a card's end moments after the writer says it (the next card's
    // process starts in between).
    CardHost::HttpAnswer station;
    Json state;
    for (int tries = 0; tries < 100; ++tries) {
        station = card.Http("GET", port, "/api/station");
        state = Json::parse(station.body, nullptr, false);
        if (code(station) != 200 || !state.is_object() || state["ports"][0]["written"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(code(station), 200) << station.status << station.body;
    ASSERT_TRUE(state.is_object()) << station.body;
    EXPECT_EQ(state["ports"][0]["port"], "COM1") << station.body;
    EXPECT_EQ(state["ports"][0]["written"], 1) << station.body;
    EXPECT_EQ(state["ports"][0]["last"]["result"], "Successfully.") << station.body;
    EXPECT_EQ(code(card.Http("GET", port, "/nothing")), 404);
    EXPECT_EQ(code(card.Http("POST", port, "/api/stop")), 202);
    EXPECT_EQ(writer.Wait(std::chrono::seconds(30)), 0) << writer.Err();
    ::CloseHandle(writeEnd);
    ExpectClean(card.Finish(300), "the served station's card");
}

// --repeat --wait through Wine's serial layer: the written card still answers the hello (the
// station's state says its card can be written again); taken out, it stops answering, its slot
// says it is empty, and the next card is written as soon as it answers; q ends.
TEST_F(WinCli, StationFindsTheNextCardByItsGreeting) {
    std::string options = "--erased-tail --keep-running";
    const std::string image = Image("next.bin", RandomBytes(1000, 10), &options);
    ASSERT_EQ(card.Start(options), "");
    const std::string log = dir_ + "\\next.jsonl";
    ::DeleteFileA(log.c_str());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    Writer writer({"--repeat", "--wait", "30", "--log", log, "--serve", "0", "--tail", "erased",
                   image, "COM1"},
                  dir_, false, readEnd);
    const std::string err = dir_ + "\\err.txt";
    EXPECT_TRUE(AwaitText(err, "COM1: done: take the card out")) << writer.Err();
    // Taken out once it has answered after its run: a card pulled before that may be one that
    // stays silent once written, and its slot would go on saying to take it out.
    const std::string said = "the station's page: http://127.0.0.1:";
    const std::size_t at = writer.Err().find(said);
    ASSERT_NE(at, std::string::npos) << writer.Err();
    const int port = std::atoi(writer.Err().c_str() + at + said.size());
    bool answered = false;
    for (int tries = 0; tries < 600 && !answered; ++tries) {
        const Json state = Json::parse(card.Http("GET", port, "/api/station").body, nullptr, false);
        answered = state.is_object() && state["ports"][0]["again"] == true;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(answered) << writer.Err();
    EXPECT_TRUE(card.Power(false));
    EXPECT_TRUE(AwaitText(err, "COM1: empty: put the next card in")) << writer.Err();
    EXPECT_EQ(writer.Err().find("COM1: card 2"), std::string::npos) << writer.Err();
    EXPECT_TRUE(card.Power(true));
    EXPECT_TRUE(AwaitText(err, "COM1: card 2 ended")) << writer.Err();
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(writeEnd, "q\n", 2, &written, nullptr));
    EXPECT_EQ(writer.Wait(std::chrono::seconds(30)), 0) << writer.Err();
    ::CloseHandle(writeEnd);
    const CardReport r = card.Finish(300);
    ExpectClean(r, "the second card");
    EXPECT_EQ(r["cards"], 2) << r.text;
    EXPECT_EQ(r["end"], 2) << r.text;
    const std::vector<std::string> records = Lines(ReadText(log));
    ASSERT_EQ(records.size(), 2u) << ReadText(log);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json rec = Json::parse(records[i]);
        EXPECT_EQ(rec["result"], "Successfully.") << records[i];
        EXPECT_EQ(rec["port_card"], static_cast<long>(i + 1)) << records[i];
    }
}

TEST_F(WinCli, ErasedTailWritesOnlyTheFileChunks) {
    std::string options = "--erased-tail";
    const std::string image = Image("small.bin", RandomBytes(1000, 4), &options);
    ASSERT_EQ(card.Start(options), "");
    Writer writer({"--quiet", "--tail=erased", image, "COM1"}, dir_);
    ASSERT_EQ(writer.Wait(), 0) << writer.Err();
    EXPECT_EQ(writer.Err(), "");  // --quiet: the results alone
    const CardReport r = card.Finish(300);
    ExpectClean(r, "card");  // its flash: the file, then 0xFF
    EXPECT_EQ(r["write"], 7) << r.text;
    EXPECT_EQ(r["frames"], 3 + 512 + 7 + 1) << r.text;
    EXPECT_NE(writer.Out().find("COM1: Successfully. ("), std::string::npos) << writer.Out();
    EXPECT_NE(writer.Out().find(" s, 1162 bytes written)"), std::string::npos) << writer.Out();
}

// Each card its own number on Windows, from the SQLite store: two cards one after the other hold
// 1 and 2, little-endian, and each result line says its number.
TEST_F(WinCli, EachCardItsOwnNumber) {
    std::string options = "--erased-tail --serial-at 16:4";
    const std::string image = Image("numbered.bin", RandomBytes(1000, 5), &options);
    const std::string store = dir_ + "\\numbers.db";
    ::DeleteFileA(store.c_str());
    for (const char* number : {"1", "2"}) {
        ASSERT_EQ(card.Start(options), "");
        Writer writer(
            {"--quiet", "--tail=erased", "--records", store, "--serial", "16:4:le", image, "COM1"},
            dir_);
        ASSERT_EQ(writer.Wait(), 0) << writer.Err();
        const CardReport r = card.Finish(300);
        ExpectClean(r, "card");
        EXPECT_NE(r.text.find(std::string("serial: 0") + number + "000000"), std::string::npos)
            << r.text;
        EXPECT_NE(writer.Out().find(std::string(", serial ") + number + ")"), std::string::npos)
            << writer.Out();
    }
}

// Faults of the card and the line, each ending as on Linux: the system's text and the exit
// status that goes with it, with the JSON document parsed.
TEST_F(WinCli, FaultsEndAsOnLinux) {
    const std::string ok = "Successfully.", lost = "No communication.";
    // With a 1,000-byte file and an erased tail: 3 frames greet, 512 erase, 7 write, 1 ends.
    const struct {
        const char* name;
        const char* options;
        std::string result;
        int status;
        long resends;  // -1: not checked
        std::string reason = "";
    } cases[] = {
        {"lost greeting", "--drop 1", ok, 0, 1},
        {"damaged status reply", "--bad 5", ok, 0, 1},
        {"lost and damaged write replies", "--drop 517 --bad 518,519", ok, 0, 3},
        {"busy block", "--busy 2 --busy-block 5", ok, 0, 0},
        {"silent card", "--silent", lost, 1, -1, "never answered"},
        {"cable pulled", "--pull-after 40", lost, 1, -1, PortGoneReason},
    };
    const Bytes bytes = RandomBytes(1000, 9);
    for (const auto& c : cases) {
        std::string options = std::string("--erased-tail ") + c.options;
        const std::string image = Image("faults.bin", bytes, &options);
        ASSERT_EQ(card.Start(options), "") << c.name;
        Writer writer({"--json", "--tail", "erased", image, "COM1"}, dir_);
        EXPECT_EQ(writer.Wait(), c.status) << c.name << "\n" << writer.Err();
        const CardReport r = card.Finish(300);
        const Json doc = writer.Document();
        EXPECT_EQ(doc["exit_status"], c.status) << c.name;
        EXPECT_EQ(doc["image_bytes"], 1000) << c.name;
        EXPECT_EQ(doc["tail"], "erased") << c.name;
        ASSERT_EQ(doc["cards"].size(), 1u) << c.name;
        const Json& result = doc["cards"][0];
        EXPECT_EQ(result["port"], "COM1") << c.name;
        EXPECT_EQ(result["device"], "\\\\.\\COM1") << c.name;
        EXPECT_EQ(result["result"], c.result) << c.name;
        // A card that stopped says where and why: `reason` is the part that names the cause.
        const std::string reason = result["reason"];
        if (c.result == ok) {
            EXPECT_EQ(reason, "") << c.name;
        } else {
            EXPECT_EQ(reason.rfind("Stopped ", 0), 0u) << c.name << ": " << reason;
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        }
        EXPECT_GT(result["seconds"].get<double>(), 0) << c.name;
        EXPECT_EQ(r["violations"], 0) << c.name << "\n" << r.text;
        if (c.resends >= 0) {
            EXPECT_EQ(r["resends"], c.resends) << c.name << "\n" << r.text;
        }
        if (c.result == ok) {
            ExpectClean(r, c.name);
            EXPECT_EQ(result["bytes_written"], 7 * MaxWriteData) << c.name;
        } else {
            EXPECT_EQ(r["end_seen"], 0) << c.name;
            EXPECT_EQ(r["partial_bytes"], 0) << c.name;
        }
        // The text results, which --json sends to standard error.
        const std::string text = c.result + (reason.empty() ? "" : " " + reason);
        EXPECT_NE(writer.Err().find("COM1: " + text + " ("), std::string::npos) << c.name << "\n"
                                                                                << writer.Err();
    }
}

TEST_F(WinCli, SilentCardIsGreetedElevenTimes) {
    std::string options = "--silent";
    const std::string image = Image("silent.bin", RandomBytes(100, 3), &options);
    ASSERT_EQ(card.Start(options), "");
    Writer writer({image, "COM1"}, dir_);
    EXPECT_EQ(writer.Wait(), 1) << writer.Err();
    EXPECT_EQ(card.Finish(300)["frames"], 11);
    const std::vector<std::string> results = Lines(writer.Out());  // the image line, then COM1
    ASSERT_EQ(results.size(), 2u) << writer.Out();
    EXPECT_EQ(results[1].rfind("COM1: No communication. Stopped at the greeting: no reply after 11 "
                               "tries in ",
                               0),
              0u)
        << writer.Out();
}

// Nothing may reach the card when the image is refused.
TEST_F(WinCli, RefusedImagesOpenNoPort) {
    const std::string big = Image("big.bin", Bytes(ImageSize + 1, 0xFF), nullptr);
    const struct {
        const char* name;
        std::string image;
        std::string says;
    } cases[] = {
        {"directory", dir_, "korvex-write: " + dir_ + ": "},
        {"one byte too large", big, "is larger than"},
        {"missing image", dir_ + "\\none.bin", "korvex-write: " + dir_ + "\\none.bin: "},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(card.Start(), "") << c.name;
        Writer writer({"--json", c.image, "COM1"}, dir_);
        EXPECT_EQ(writer.Wait(), 3) << c.name;
        EXPECT_NE(writer.Err().find(c.says), std::string::npos) << c.name << ": " << writer.Err();
        EXPECT_EQ(card.Finish(100)["frames"], 0) << c.name;
        const Json doc = writer.Document();
        EXPECT_EQ(doc["exit_status"], 3) << c.name;
        EXPECT_TRUE(doc["cards"].empty()) << c.name;
    }
}

// COM9 has nothing behind it; the card on COM1 is written all the same.
TEST_F(WinCli, MissingPortFailsAloneWithTheSystemsReason) {
    std::string options = "--erased-tail";
    const std::string image = Image("i.bin", RandomBytes(500, 6), &options);
    ASSERT_EQ(card.Start(options), "");
    Writer writer({"--tail", "erased", image, "COM9", "COM1"}, dir_);
    ASSERT_EQ(writer.Wait(), 2) << writer.Err();
    ExpectClean(card.Finish(300), "good card");
    std::vector<std::string> results = Lines(writer.Out());
    ASSERT_EQ(results.size(), 3u) << writer.Out();
    results.erase(results.begin());  // the image line
    EXPECT_EQ(results[0].rfind("COM9: Error open port. There is no serial port COM9. (", 0), 0u)
        << results[0];
    EXPECT_EQ(results[1].rfind("COM1: Successfully. (", 0), 0u) << results[1];
}

// An image named in two scripts that no one ANSI code page holds, which another program holds
// open for reading (a preview pane) while the card is written: it is read all the same. Held
// open for writing (an editor saving it), it is refused before any port opens, by its name.
TEST_F(WinCli, ImageNamedInAnyScriptAndHeldOpenByAReader) {
    std::string options = "--erased-tail";
    const std::string source = Image("held.bin", RandomBytes(1000, 8), &options);
    const std::string name = dir_ + "\\Bild-\u00e4\u00f6-\u043a\u0430\u0440\u0442\u0430.bin";
    ASSERT_TRUE(::CopyFileW(Wide(source).c_str(), Wide(name).c_str(), FALSE)) << ::GetLastError();
    const HANDLE reader = ::CreateFileW(Wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
    ASSERT_EQ(card.Start(options), "");
    Writer writer({"--tail", "erased", name, "COM1"}, dir_);
    const int status = writer.Wait();
    ::CloseHandle(reader);
    ASSERT_EQ(status, 0) << writer.Err();
    ExpectClean(card.Finish(300), "card");
    const std::vector<std::string> results = Lines(writer.Out());
    ASSERT_EQ(results.size(), 2u) << writer.Out();  // the image line, then the card's
    EXPECT_EQ(results[0].rfind(name + ": 1000 bytes, SHA-256 ", 0), 0u) << results[0];
    EXPECT_EQ(results[1].rfind("COM1: Successfully. (", 0), 0u) << results[1];

    const HANDLE editor =
        ::CreateFileW(Wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(editor, INVALID_HANDLE_VALUE) << ::GetLastError();
    ASSERT_EQ(card.Start(), "");
    Writer refused({"--json", name, "COM1"}, dir_);
    EXPECT_EQ(refused.Wait(), 3) << refused.Err();
    ::CloseHandle(editor);
    EXPECT_EQ(card.Finish(100)["frames"], 0);
    EXPECT_NE(refused.Err().find("korvex-write: " + name + ": "), std::string::npos)
        << refused.Err();
    EXPECT_EQ(refused.Document()["image"], name);
    ::DeleteFileW(Wide(name).c_str());
}

// A serial port that the device manager knows, made up for a test: a USB adapter of the Ports
// class on COM7 with a friendly name, a maker and a serial number, and COM7 among the machine's
// serial ports. Removed again at the end.
class KnownPort {
public:
    KnownPort() {
        set_ = ::SetupDiCreateDeviceInfoList(&PortsClass, nullptr);
        device_.cbSize = sizeof device_;
        if (!::SetupDiCreateDeviceInfoW(set_, L"USB\\VID_0403&PID_6001\\KCW0042", &PortsClass,
                                        nullptr, nullptr, 0, &device_) ||
            !::SetupDiRegisterDeviceInfo(set_, &device_, 0, nullptr, nullptr, nullptr)) {
            error_ = "no device: error " + std::to_string(::GetLastError());
            return;
        }
        registered_ = true;
        const auto property = [&](DWORD which, const std::wstring& value) {
            return ::SetupDiSetDeviceRegistryPropertyW(
                set_, &device_, which, reinterpret_cast<const BYTE*>(value.c_str()),
                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        };
        const HKEY key = ::SetupDiCreateDevRegKeyW(set_, &device_, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                                   nullptr, nullptr);
        if (!property(SPDRP_FRIENDLYNAME, L"USB Serial Port (COM7)") ||
            !property(SPDRP_MFG, L"FTDI") || key == INVALID_HANDLE_VALUE ||
            !setString(key, L"PortName", L"COM7")) {
            error_ = "no properties: error " + std::to_string(::GetLastError());
        }
        if (key != INVALID_HANDLE_VALUE) ::RegCloseKey(key);
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &map_,
                              nullptr) != ERROR_SUCCESS ||
            !setString(map_, MapValue, L"COM7")) {
            error_ = "COM7 is not among the serial ports";
        }
    }
    ~KnownPort() {
        if (map_) {
            ::RegDeleteValueW(map_, MapValue);
            ::RegCloseKey(map_);
        }
        if (registered_) ::SetupDiRemoveDevice(set_, &device_);
        ::SetupDiDestroyDeviceInfoList(set_);
    }
    const std::string& Error() const { return error_; }

    // The device setup class "Ports (COM & LPT)".
    static constexpr GUID PortsClass = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

private:
    static constexpr const wchar_t* MapValue = L"\\Device\\KorvexTest7";
    static bool setString(HKEY key, const wchar_t* name, const std::wstring& value) {
        return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS;
    }

    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
    bool registered_ = false;
    HKEY map_ = nullptr;
    std::string error_;
};

// --list-ports shows what the device manager knows of a port, as on Linux: the friendly name
// without the port's own name, the maker, the serial number.
TEST_F(WinCli, ListedPortsSayWhatEachPortIs) {
    const KnownPort port;
    ASSERT_EQ(port.Error(), "");
    Writer json({"--list-ports", "--json"}, dir_);
    ASSERT_EQ(json.Wait(), 0) << json.Err();
    const Json doc = json.Document();
    Json com7;
    for (const Json& entry : doc) {
        if (entry.value("path", "") == "COM7") com7 = entry;
    }
    ASSERT_FALSE(com7.is_null()) << doc.dump();
    EXPECT_EQ(com7["description"], "USB Serial Port");
    EXPECT_EQ(com7["manufacturer"], "FTDI");
    EXPECT_EQ(com7["serial_number"], "KCW0042");

    Writer text({"--list-ports"}, dir_);
    ASSERT_EQ(text.Wait(), 0) << text.Err();
    bool listed = false;
    for (const std::string& line : Lines(text.Out())) {
        if (line.rfind("COM7 ", 0) == 0) {
            listed = true;
            EXPECT_NE(line.find("  USB Serial Port, FTDI, S/N KCW0042"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(listed) << text.Out();
}

TEST_F(WinCli, CommandLine) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;  // in standard output (status 0) or standard error
    } cases[] = {
        {{"--version"}, 0, "korvex-write " KCW_VERSION "\n"},
        {{"--help"}, 0, "  130    interrupted by Ctrl-C"},
        {{}, 64, "IMAGE and at least one PORT are required"},
        {{"image.bin", "COM1", "COM1"}, 64, "port COM1 is given twice"},
        {{"image.bin", "COM1", "\\\\.\\COM1"}, 64, "are the same device"},
        {{"image.bin", "/dev/ttyS0"}, 64, "PORT must be COMn"},
        {{"--bogus", "image.bin", "COM1"}, 64, "--bogus"},
    };
    for (const auto& c : cases) {
        Writer writer(c.args, dir_);
        const std::string joined = ::testing::PrintToString(c.args);
        EXPECT_EQ(writer.Wait(), c.status) << joined;
        const std::string text = c.status == 0 ? writer.Out() : writer.Err();
        EXPECT_NE(text.find(c.says), std::string::npos) << joined << ": " << text;
    }
}

// Ctrl-Break to the writer's process group, which holds its card's process too: the card's
// process closes the port between frames and reports, the writer ends with 130.
TEST_F(WinCli, CtrlBreakStopsTheCardBetweenFrames) {
    std::string options;
    const std::string image = Image("break.bin", RandomBytes(2000, 7), &options);
    ASSERT_EQ(card.Start(options), "");
    // Console events go to the processes of a console: one of its own when the tests run
    // without one (as under Wine with no terminal), which the writer and its card inherit.
    if (!::GetConsoleWindow()) ::AllocConsole();
    Writer writer({"--json", image, "COM1"}, dir_, true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer.Err().find("COM1: writing") == std::string::npos && writer.Running() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(writer.Err().find("COM1: writing"), std::string::npos) << writer.Err();
    // Ctrl-Break to the writer's group; else Ctrl-C to the whole console (this process ignores
    // it; the writer takes Ctrl-C in again for itself and its card).
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, writer.Id())) {
        const DWORD breakError = ::GetLastError();
        ::SetConsoleCtrlHandler(nullptr, TRUE);
        if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            GTEST_SKIP() << "this system delivers no console control event here (Ctrl-Break to "
                            "the group: error "
                         << breakError << ", Ctrl-C to the console: error " << ::GetLastError()
                         << ")";
        }
    }
    const int status = writer.Wait(std::chrono::seconds(30));
    ASSERT_EQ(status, 130) << writer.Err();
    const Json doc = writer.Document();
    ASSERT_EQ(doc["cards"].size(), 1u);
    EXPECT_EQ(doc["cards"][0]["result"], "Interrupted.");
    EXPECT_EQ(doc["cards"][0]["reason"], "stopped before the end; the card needs a new run");
    EXPECT_EQ(doc["exit_status"], 130);
    const CardReport r = card.Finish(300);
    EXPECT_EQ(r["partial_bytes"], 0) << r.text;
    EXPECT_EQ(r["violations"], 0) << r.text;
    EXPECT_EQ(r["end_seen"], 0) << r.text;
}

}  // namespace
