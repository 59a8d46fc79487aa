// The records of cards under the faults a station meets: a full disk, a read-only file, a log
// deleted or rotated, a writer killed mid-card, eight writers at once with kills, and the
// PostgreSQL store against a real server (its connection lost and found again). Every card that
// started has its row, no line is torn, nothing is recorded twice, and a record said to be kept
// is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/CardColumns.h"
#include "record/JsonLinesLog.h"
#include "record/PostgresStore.h"
#include "record/RecordKeeper.h"
#include "record/RecordStore.h"
#include "record/SqliteStore.h"
#include "record/WriterProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHost = "station-1";
constexpr auto kPatience = std::chrono::seconds(120);

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/kcw-records-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Runs a program to its end; its exit status, or -1.
int Run(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A record_writer process and the lines it has said.
class Writer {
public:
    explicit Writer(const std::vector<std::string>& args) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipe[1], 1);
            std::vector<char*> argv{const_cast<char*>(KCW_RECORD_WRITER)};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipe[1]);
        out_ = pipe[0];
    }
    ~Writer() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Reads what the writer says until `done` holds of it or the writer's output ends; false
    // when the patience ran out first.
    template <typename Done>
    bool ReadUntil(Done done) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (!done(*this)) {
            if (ended_) return true;
            pollfd wait{out_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char block[4096];
            const ssize_t got = ::read(out_, block, sizeof block);
            if (got <= 0) {
                ended_ = true;
                continue;
            }
            pending_.append(block, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                Said(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        }
        return true;
    }
    bool ReadToEnd() {
        return ReadUntil([](const Writer& w) { return w.ended_; });
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    // The exit status, once its output has ended.
    int Status() {
        int status = 0;
        if (!reaped_) ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t Pid() const { return pid_; }
    const std::vector<std::string>& Started() const { return started_; }
    const std::vector<std::string>& Ended() const { return ended_cards_; }
    bool Holding() const { return holding_; }
    const std::string& Failure() const { return failure_; }

private:
    void Said(const std::string& line) {
        if (line.rfind("started ", 0) == 0) started_.push_back(line.substr(8));
        if (line.rfind("ended ", 0) == 0) ended_cards_.push_back(line.substr(6));
        if (line == "holding") holding_ = true;
        if (line.rfind("failed ", 0) == 0) failure_ = line.substr(7);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false, reaped_ = false, holding_ = false;
    std::string pending_, failure_;
    std::vector<std::string> started_, ended_cards_;
};

// The end of a file, for a message.
std::string Tail(const std::string& path) {
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// What an SQLite store holds, read with a connection of the test's own.
struct StoreRows {
    std::map<std::string, std::vector<std::string>> statusOf;  // by serial number
    std::map<std::string, std::string> reasonOf;
    std::string integrity;
};
StoreRows ReadStore(const fs::path& path) {
    StoreRows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        rows.integrity = "cannot open";
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db, "SELECT serial_number, status, reason FROM cards", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto text = [&](int column) {
            const unsigned char* value = sqlite3_column_text(statement, column);
            return std::string(value ? reinterpret_cast<const char*>(value) : "");
        };
        rows.statusOf[text(0)].push_back(text(1));
        rows.reasonOf[text(0)] = text(2);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// What a log holds: the serial numbers of its whole lines, and the lines that are not whole.
struct LogLines {
    std::map<std::string, int> count;
    int torn = 0;
    int lines = 0;
};
void ReadLog(const fs::path& path, LogLines& into) {
    std::ifstream file(path);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!content.empty() && content.back() != '\n') ++into.torn;  // a last line cut short
    std::size_t from = 0;
    for (std::size_t end; (end = content.find('\n', from)) != std::string::npos; from = end + 1) {
        ++into.lines;
        const auto line = nlohmann::json::parse(content.substr(from, end - from), nullptr, false);
        if (line.is_discarded() || !line.contains("serial_number")) {
            ++into.torn;
        } else {
            ++into.count[line["serial_number"].get<std::string>()];
        }
    }
}

std::string Line(const std::string& name) {
    return "{\"serial_number\":\"" + name + "\",\"status\":\"success\",\"pad\":\"" +
           std::string(300, 'x') + "\"}\n";
}

CardRow Card(const std::string& name) {
    CardRow row;
    row.started = "2027-01-02T10:00:00.000Z";
    row.port = "/dev/ttyUSB0";
    row.serial_number = name;
    row.image = "image.bin";
    row.image_bytes = 65536;
    row.port_card = 1;
    return row;
}

void End(CardRow& row) {
    row.time = "2027-01-02T10:00:01.000Z";
    row.status = "success";
    row.result = "Successfully.";
    row.bytes_written = 65536;
    row.seconds = 1.25;
}

// This test process in mount and (when not root) user namespaces of its own, so that it can
// mount a small tmpfs without touching the machine's mounts. False, with the reason, where the
// system gives none.
bool PrivateMounts(std::string* why) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0) {
        *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    if (uid != 0) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("making the mounts private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A tmpfs of `bytes` at `where`, in this process's own mount namespace.
bool SmallDisk(const fs::path& where, std::size_t bytes, std::string* why) {
    fs::create_directories(where);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (::mount("kcw-records", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        *why = std::string("mounting a tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Unmounts a small disk before its folder goes.
struct Mounted {
    fs::path where;
    ~Mounted() {
        if (!where.empty()) ::umount2(where.c_str(), MNT_DETACH);
    }
};

bool ReadOnly(const fs::path& disk, bool read_only) {
    return ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0),
                   "mode=0777") == 0;
}

// Fills the disk to its last byte; the ballast file goes with Free.
struct Ballast {
    fs::path path;
    explicit Ballast(const fs::path& disk) : path(disk / "ballast") {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(4096, 'b');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        for (std::size_t size = 512; size > 0; size /= 2) {  // the last page's slack too
            while (::write(fd, block.data(), size) > 0) {
            }
        }
        ::close(fd);
    }
    void Free() { fs::remove(path); }
};

// Where the card records go in a fault case: the log or an SQLite store, seen alike.
class Sink {
public:
    virtual ~Sink() = default;
    // A card's start: its row (store); the log has no line until the card ends. False, with
    // `why`, when the card must not start.
    virtual bool Begin(const std::string& name, std::string* why) = 0;
    // The card's end: true once it is kept; false, with `why`, when it is not (yet).
    virtual bool End(const std::string& name, std::string* why) = 0;
    // After the fault: what waits is made, returning the names that are now kept.
    virtual std::vector<std::string> Retry(std::string* why) = 0;
    // Lets go of the file (a store holds it open), and takes it again.
    virtual void Close() {}
    virtual bool Reopen(std::string* why) = 0;
};

class LogSink : public Sink {
public:
    explicit LogSink(fs::path path) : path_(std::move(path)) {}
    bool Begin(const std::string&, std::string*) override { return true; }
    bool End(const std::string& name, std::string* why) override {
        return log_->Append(Line(name), why);
    }
    std::vector<std::string> Retry(std::string*) override { return {}; }
    bool Reopen(std::string* why) override {
        auto log = JsonLinesLog::Open(path_, why);
        if (log) log_ = std::move(log);
        return log != nullptr || log_ != nullptr;
    }

private:
    fs::path path_;
    std::unique_ptr<JsonLinesLog> log_;
};

class StoreSink : public Sink {
public:
    explicit StoreSink(fs::path path) : path_(std::move(path)) {}
    bool Begin(const std::string& name, std::string* why) override {
        if (!store_) {
            *why = "the store is not open";
            return false;
        }
        CardRow row = Card(name);
        if (!store_->Start(row, why)) return false;  // not started: it must leave no row
        running_[name] = row;
        return true;
    }
    bool End(const std::string& name, std::string* why) override {
        CardRow row = running_.at(name);
        running_.erase(name);
        ::End(row);
        if (store_->Finish(row, why)) return true;
        waiting_.push_back(name);
        return false;
    }
    std::vector<std::string> Retry(std::string* why) override {
        if (!store_ || !store_->Retry(why)) {
            ADD_FAILURE() << "the waiting changes are not made: " << *why;
            return {};
        }
        return std::exchange(waiting_, {});
    }
    void Close() override { store_.reset(); }
    bool Reopen(std::string* why) override {
        if (store_) return true;  // what waits stays with the store that holds it
        store_ = SqliteStore::Open(path_, ThisWriter(kHost), std::chrono::seconds(30), why);
        return store_ != nullptr;
    }

private:
    fs::path path_;
    std::unique_ptr<SqliteStore> store_;
    std::map<std::string, CardRow> running_;
    std::vector<std::string> waiting_;
};

enum class Fault { FullDisk, ReadOnlyFile, DeletedLog, RotatedLog, TornTail };
enum class Into { Log, Store };

struct FaultCase {
    const char* name;
    Into into;
    Fault fault;
};

class RecordFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RecordFaults, NothingTornLostOrTwice) {
    const FaultCase& c = GetParam();
    TempDir dir;
    const bool small_disk = c.fault == Fault::FullDisk || c.fault == Fault::ReadOnlyFile;
    const fs::path disk = small_disk ? dir.path / "disk" : dir.path;
    Mounted mounted;
    if (small_disk) {
        std::string why;
        if (!PrivateMounts(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
        ASSERT_TRUE(SmallDisk(disk, 8 << 20, &why)) << why;
        mounted.where = disk;
    }
    const fs::path file = disk / (c.into == Into::Log ? "cards.jsonl" : "cards.db");
    std::unique_ptr<Sink> sink;
    if (c.into == Into::Log) {
        sink = std::make_unique<LogSink>(file);
    } else {
        sink = std::make_unique<StoreSink>(file);
    }
    std::string why;
    ASSERT_TRUE(sink->Reopen(&why)) << why;

    std::set<std::string> kept, refused, gone;  // said kept; said not kept; taken by the user
    int attempted = 0;
    std::vector<std::string> reasons;
    const auto cards = [&](const std::string& phase, int count) {
        for (int n = 1; n <= count; ++n) {
            const std::string name = phase + "-" + std::to_string(n);
            ++attempted;
            std::string reason;
            if (sink->Begin(name, &reason) && sink->End(name, &reason)) {
                kept.insert(name);
            } else {
                refused.insert(name);
                reasons.push_back(reason);
            }
        }
    };

    cards("before", 5);
    std::unique_ptr<Ballast> ballast;
    switch (c.fault) {
        case Fault::FullDisk: {
            // A card that started before the disk filled ends on the full disk.
            ++attempted;
            ASSERT_TRUE(sink->Begin("running", &why)) << why;
            ballast = std::make_unique<Ballast>(disk);
            if (sink->End("running", &why)) {
                kept.insert("running");
            } else {
                refused.insert("running");
                reasons.push_back(why);
            }
            cards("full", 40);
            ballast->Free();
            break;
        }
        case Fault::ReadOnlyFile:
            sink->Close();
            ASSERT_TRUE(ReadOnly(disk, true)) << std::strerror(errno);
            if (!sink->Reopen(&why)) reasons.push_back(why);
            EXPECT_EQ(reasons.empty(), c.into == Into::Log) << "a store is refused at its opening";
            cards("read-only", 5);
            ASSERT_TRUE(ReadOnly(disk, false)) << std::strerror(errno);
            break;
        case Fault::DeletedLog:
            fs::remove(file);
            gone.insert(kept.begin(), kept.end());
            cards("deleted", 5);
            break;
        case Fault::RotatedLog:
            fs::rename(file, file.string() + ".1");  // logrotate's create: a new file by the name
            cards("rotated", 5);
            break;
        case Fault::TornTail: {
            // What a writer killed in the middle of its write leaves: part of a line.
            std::ofstream(file, std::ios::app) << "{\"serial_number\":\"killed-1\",\"sta";
            cards("after-kill", 5);
            break;
        }
    }
    if (c.fault == Fault::FullDisk || c.fault == Fault::ReadOnlyFile) {
        EXPECT_FALSE(refused.empty()) << "the fault never reached a record";
        for (const std::string& reason : reasons) EXPECT_FALSE(reason.empty());
    } else {
        EXPECT_TRUE(refused.empty()) << reasons.front();
    }
    if (!sink->Reopen(&why)) FAIL() << why;
    for (const std::string& name : sink->Retry(&why)) {
        kept.insert(name);
        refused.erase(name);
    }
    cards("after", 5);

    // What is there, and whether it is whole.
    std::map<std::string, int> found;
    int torn = 0;
    if (c.into == Into::Log) {
        LogLines lines;
        ReadLog(file, lines);
        if (c.fault == Fault::RotatedLog) ReadLog(file.string() + ".1", lines);
        found = lines.count;
        torn = lines.torn;
    } else {
        sink.reset();
        const StoreRows rows = ReadStore(file);
        EXPECT_EQ(rows.integrity, "ok");
        for (const auto& [name, statuses] : rows.statusOf) {
            found[name] = static_cast<int>(statuses.size());
            for (const std::string& status : statuses) {
                EXPECT_EQ(status, "success") << name << " was said kept, its row says otherwise";
            }
        }
    }
    int lost = 0, twice = 0, phantom = 0;
    for (const std::string& name : kept) {
        if (!gone.count(name) && !found.count(name)) {
            ++lost;
            ADD_FAILURE() << name << " was said kept and is not there";
        }
    }
    for (const auto& [name, count] : found) {
        if (count > 1) ++twice;
        if (!kept.count(name)) {  // a record said not kept, or torn, left behind
            ++phantom;
            ADD_FAILURE() << name << " was said not kept and is there";
        }
    }
    std::printf("%-22s expected %3d kept %3zu refused %3zu torn %d lost %d twice %d phantom %d\n",
                c.name, attempted, kept.size(), refused.size(), torn, lost, twice, phantom);
    if (!reasons.empty()) std::printf("%-22s first reason: %s\n", c.name, reasons.front().c_str());
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(phantom, 0);
    EXPECT_GE(kept.size(), 10u);  // the records before and after the fault
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordFaults,
    ::testing::Values(FaultCase{"LogFullDisk", Into::Log, Fault::FullDisk},
                      FaultCase{"StoreFullDisk", Into::Store, Fault::FullDisk},
                      FaultCase{"LogReadOnly", Into::Log, Fault::ReadOnlyFile},
                      FaultCase{"StoreReadOnly", Into::Store, Fault::ReadOnlyFile},
                      FaultCase{"LogDeleted", Into::Log, Fault::DeletedLog},
                      FaultCase{"LogRotated", Into::Log, Fault::RotatedLog},
                      FaultCase{"LogTornByKilledWriter", Into::Log, Fault::TornTail}),
    [](const auto& info) { return std::string(info.param.name); });

// The station's keeper of records on a disk that fills: once a card's end cannot be kept, no card
// starts and the mark says why; once there is room again, Resume keeps what waited, the mark
// goes, and cards start again. Every card that ended is there once, whole.
struct KeeperCase {
    const char* name;
    bool store, log;
};
class KeeperOnAFullDisk : public ::testing::TestWithParam<KeeperCase> {};

TEST_P(KeeperOnAFullDisk, StopsStartingCardsUntilResumed) {
    const KeeperCase& c = GetParam();
    TempDir dir;
    std::string why;
    if (!PrivateMounts(&why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    const fs::path disk = dir.path / "disk";
    ASSERT_TRUE(SmallDisk(disk, 8 << 20, &why)) << why;
    Mounted mounted{disk};
    const fs::path db = disk / "cards.db", log = disk / "cards.jsonl";
    std::unique_ptr<RecordStore> store;
    std::unique_ptr<JsonLinesLog> lines;
    if (c.store) {
        ASSERT_TRUE(store = OpenRecordStore(db, ThisWriter(kHost), &why)) << why;
    }
    if (c.log) {
        ASSERT_TRUE(lines = JsonLinesLog::Open(log, &why)) << why;
    }
    RecordKeeper keeper(std::move(store), std::move(lines));

    std::vector<std::string> ended;
    const auto card = [&](const std::string& name) {
        CardRow row = Card(name);
        if (!keeper.CardStarts(row)) return false;
        End(row);
        ended.push_back(name);
        return keeper.CardEnded(row, Line(name));
    };
    ASSERT_TRUE(card("before")) << keeper.Mark();
    Ballast ballast(disk);
    int n = 0;
    while (card("full-" + std::to_string(++n)) && n < 200) {
    }
    ASSERT_FALSE(keeper.Kept()) << "the disk never filled";
    EXPECT_EQ(keeper.Mark().rfind("records are not being kept: " + disk.string(), 0), 0u)
        << keeper.Mark();
    CardRow refused = Card("refused");
    EXPECT_FALSE(keeper.CardStarts(refused));
    EXPECT_NE(keeper.Mark(), "");

    ballast.Free();
    EXPECT_TRUE(keeper.Resume()) << keeper.Mark();
    EXPECT_EQ(keeper.Mark(), "");
    EXPECT_TRUE(card("after")) << keeper.Mark();

    if (c.store) {
        keeper = RecordKeeper(nullptr, nullptr);  // the store closed before it is read
        const StoreRows rows = ReadStore(db);
        EXPECT_EQ(rows.statusOf.size(), ended.size());
        for (const std::string& name : ended) {
            EXPECT_EQ(
                rows.statusOf.count(name) ? rows.statusOf.at(name) : std::vector<std::string>{},
                std::vector<std::string>{"success"})
                << name;
        }
    }
    if (c.log) {
        LogLines found;
        ReadLog(log, found);
        EXPECT_EQ(found.torn, 0);
        EXPECT_EQ(found.count.size(), ended.size());
        for (const std::string& name : ended) EXPECT_EQ(found.count[name], 1) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, KeeperOnAFullDisk,
                         ::testing::Values(KeeperCase{"StoreAndLog", true, true},
                                           KeeperCase{"Store", true, false},
                                           KeeperCase{"Log", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port that waited for its next card and was stopped first: the card never came, and the row
// made for it goes; the cards before and after keep theirs.
TEST(Records, CardThatNeverCameLeavesNoRow) {
    TempDir dir;
    const fs::path db = dir.path / "cards.db";
    std::string why;
    RecordKeeper keeper(OpenRecordStore(db, ThisWriter(kHost), &why), nullptr);
    CardRow written = Card("written"), awaited = Card("awaited"), next = Card("next");
    ASSERT_TRUE(keeper.CardStarts(written)) << keeper.Mark();
    End(written);
    ASSERT_TRUE(keeper.CardEnded(written, Line("written"))) << keeper.Mark();
    ASSERT_TRUE(keeper.CardStarts(awaited)) << keeper.Mark();
    ASSERT_TRUE(keeper.CardNeverCame(awaited)) << keeper.Mark();
    ASSERT_TRUE(keeper.CardStarts(next)) << keeper.Mark();
    keeper = RecordKeeper(nullptr, nullptr);
    const StoreRows rows = ReadStore(db);
    using Statuses = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(rows.statusOf, (Statuses{{"written", {"success"}}, {"next", {"started"}}}));
}

// A file that is no store of this program's is refused with the reason, and left as it was.
TEST(Records, StoreRefusesAFileItCannotUse) {
    struct Case {
        const char* name;
        const char* content;  // the file before, or nullptr: made by SQLite with a later schema
        const char* reason;
    };
    for (const Case& c : {Case{"a text file", "{\"serial_number\":\"A1\"}\n", "not a database"},
                          Case{"a later schema", nullptr, "later version"},
                          Case{"no such folder", "", "unable to open"}}) {
        TempDir dir;
        fs::path path = dir.path / "cards.db";
        std::string before;
        if (c.content == nullptr) {
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        } else if (*c.content == '\0') {
            path = dir.path / "none" / "cards.db";
        } else {
            std::ofstream(path) << c.content;
        }
        const auto whole = [](const fs::path& file) {
            std::ifstream in(file, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        };
        if (fs::exists(path)) before = whole(path);
        std::string why;
        EXPECT_FALSE(SqliteStore::Open(path, ThisWriter(kHost), std::chrono::seconds(1), &why))
            << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        EXPECT_NE(why.find(path.string()), std::string::npos) << c.name << ": " << why;
        if (fs::exists(path)) {
            EXPECT_TRUE(whole(path) == before) << c.name << ": the file was changed";
            EXPECT_FALSE(fs::exists(path.string() + "-wal")) << c.name;
        }
    }
}

// The table as the first schema made it, in a store's own types (text, integer, real,
// boolean), with one card's row: what a station's file or database holds from before the slots'
// labels.
std::vector<std::string> FirstSchema(const char* const types[4]) {
    const std::pair<const char*, int> columns[] = {
        {"writer_host", 0},  {"writer_pid", 1},    {"writer_key", 0},    {"writer_card", 1},
        {"started", 0},      {"time", 0},          {"host", 0},          {"version", 0},
        {"port", 0},         {"device", 0},        {"serial_number", 0}, {"description", 0},
        {"by_id", 0},        {"by_path", 0},       {"image", 0},         {"image_bytes", 1},
        {"image_sha256", 0}, {"tail", 0},          {"status", 0},        {"result", 0},
        {"reason", 0},       {"bytes_written", 1}, {"resends", 1},       {"stray_bytes", 1},
        {"seconds", 2},      {"read_back", 3},     {"port_card", 1},     {"station_card", 1}};
    std::string table = "CREATE TABLE cards (id INTEGER PRIMARY KEY";
    for (const auto& [name, kind] : columns) table += std::string(", ") + name + " " + types[kind];
    table += ", UNIQUE (writer_host, writer_pid, writer_key, writer_card))";
    return {table,
            "INSERT INTO cards (writer_host, writer_pid, writer_key, writer_card, port, "
            "serial_number, status) VALUES ('old-station', 1, 'k', 1, '/dev/ttyUSB0', 'old', "
            "'success')"};
}

// A store of the first schema gains the label's column as it is opened: its rows stay as they
// were (no label), and the cards written since keep their slot's label; a second opening changes
// nothing more.
TEST(Records, StoreOfTheFirstSchemaGainsTheLabel) {
    TempDir dir;
    const fs::path path = dir.path / "cards.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* const types[] = {"TEXT", "INTEGER", "REAL", "INTEGER"};
    for (const std::string& sql : FirstSchema(types)) {
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    for (const char* card : {"new", "newer"}) {
        std::string why;
        RecordKeeper keeper(OpenRecordStore(path, ThisWriter(kHost), &why), nullptr);
        ASSERT_TRUE(keeper.Kept()) << why;
        CardRow row = Card(card);
        row.label = std::string("A1 ") + card;
        ASSERT_TRUE(keeper.CardStarts(row)) << keeper.Mark();
        End(row);
        ASSERT_TRUE(keeper.CardEnded(row, Line(card))) << keeper.Mark();
    }
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::map<std::string, std::string> labels;  // by serial number; "NULL" for none
    int version = 0;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db, "SELECT serial_number, label, status FROM cards", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* label = sqlite3_column_text(statement, 1);
        labels[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
            label ? reinterpret_cast<const char*>(label) : "NULL";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_EQ(version, SqliteStore::kSchemaVersion);
    using Labels = std::map<std::string, std::string>;
    EXPECT_EQ(labels, (Labels{{"old", "NULL"}, {"new", "A1 new"}, {"newer", "A1 newer"}}));
}

// A writer killed with cards running leaves their rows "started"; the next writer that opens the
// store marks them "unfinished", and leaves alone the rows of a writer that still runs.
TEST(Records, KilledWritersRowsAreMarkedUnfinishedByTheNextOpener) {
    TempDir dir;
    const std::string db = (dir.path / "cards.db").string();
    Writer killed({"store", db, kHost, "killed", "6", "4"});
    Writer running({"store", db, kHost, "running", "3", "3"});
    ASSERT_TRUE(killed.ReadUntil([](const Writer& w) { return w.Holding(); }));
    ASSERT_TRUE(running.ReadUntil([](const Writer& w) { return w.Holding(); }));
    ASSERT_TRUE(killed.Holding()) << killed.Failure();
    ASSERT_TRUE(running.Holding()) << running.Failure();
    killed.Kill();

    std::string why;
    ASSERT_TRUE(SqliteStore::Open(db, ThisWriter(kHost), std::chrono::seconds(30), &why)) << why;
    const StoreRows rows = ReadStore(db);
    struct Expected {
        const char* name;
        const char* status;
    };
    for (const Expected& e :
         {Expected{"killed-1", "success"}, Expected{"killed-2", "success"},
          Expected{"killed-3", "unfinished"}, Expected{"killed-6", "unfinished"},
          Expected{"running-1", "started"}, Expected{"running-3", "started"}}) {
        ASSERT_EQ(rows.statusOf.count(e.name), 1u) << e.name;
        EXPECT_EQ(rows.statusOf.at(e.name), std::vector<std::string>{e.status}) << e.name;
    }
    EXPECT_EQ(rows.reasonOf.at("killed-4"), UnfinishedReason(kHost, killed.Pid()));
    EXPECT_EQ(rows.statusOf.size(), 9u);
}

// A writer opening a fresh file while another holds its write lock: turning the file to WAL
// meets the lock at once, past SQLite's own wait, and the opener tries again until the lock is
// let go; it fails, with the reason, only once its bound has passed.
TEST(Records, OpenWaitsWhileAnotherWriterHoldsTheFile) {
    struct Case {
        const char* what;
        bool released;  // the lock is let go a second after the opener has started
    };
    for (const Case& c : {Case{"lock let go", true}, Case{"lock held past the bound", false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string db = (dir.path / "cards.db").string();
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; CREATE TABLE other (a)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        std::string why;
        std::unique_ptr<SqliteStore> store;
        const auto began = std::chrono::steady_clock::now();
        std::thread opener([&] {
            store = SqliteStore::Open(db, ThisWriter(kHost),
                                      std::chrono::seconds(c.released ? 30 : 1), &why);
        });
        if (c.released) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        opener.join();
        const auto waited = std::chrono::steady_clock::now() - began;
        sqlite3_close(holder);
        if (c.released) {
            ASSERT_TRUE(store) << why;
            CardRow row;
            row.started = "2027-01-02T10:00:00.000Z";
            row.port = "/dev/ttyUSB0";
            row.serial_number = "after-the-lock";
            row.image = "image.bin";
            ASSERT_TRUE(store->Start(row, &why)) << why;
            EXPECT_EQ(ReadStore(db).statusOf.count("after-the-lock"), 1u);
        } else {
            EXPECT_FALSE(store);
            EXPECT_NE(why.find("database is locked"), std::string::npos) << why;
            EXPECT_GE(waited, std::chrono::seconds(1)) << why;
        }
    }
}

// Eight writers share one store and one log; some are killed mid-card, and others take their
// place. Every card a writer was told had started has its row, every card it was told had ended
// has its end and its line, no line is torn, no card is there twice, and once every writer is
// gone no row is left "started".
TEST(Records, EightWritersWithKillsLoseNothing) {
    TempDir dir;
    const std::string db = (dir.path / "cards.db").string();
    const std::string log = (dir.path / "cards.jsonl").string();
    constexpr int kWriters = 8, kCards = 60, kRounds = 3;
    std::vector<std::unique_ptr<Writer>> done;
    int kills = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Writer>> writers;
        for (int w = 0; w < kWriters; ++w) {
            const std::string name = "r" + std::to_string(round) + "w" + std::to_string(w);
            writers.push_back(std::make_unique<Writer>(
                std::vector<std::string>{"both", db, log, kHost, name, std::to_string(kCards)}));
        }
        // Half of them are killed, each once it has started a number of cards of its own.
        for (int w = 0; w < kWriters; w += 2) {
            const std::size_t after = 5 + static_cast<std::size_t>(w) * 3;
            ASSERT_TRUE(writers[w]->ReadUntil(
                [after](const Writer& x) { return x.Started().size() >= after; }));
            writers[w]->Kill();
            ++kills;
        }
        for (auto& writer : writers) {
            writer->ReadToEnd();
            done.push_back(std::move(writer));
        }
    }
    std::string why;
    ASSERT_TRUE(SqliteStore::Open(db, ThisWriter(kHost), std::chrono::seconds(30), &why)) << why;

    const StoreRows rows = ReadStore(db);
    LogLines lines;
    ReadLog(log, lines);
    EXPECT_EQ(rows.integrity, "ok");
    int started = 0, ended = 0, missing_rows = 0, missing_ends = 0, missing_lines = 0;
    for (const auto& writer : done) {
        EXPECT_TRUE(writer->Failure().empty()) << writer->Failure();
        for (const std::string& name : writer->Started()) {
            ++started;
            if (!rows.statusOf.count(name)) ++missing_rows;
        }
        for (const std::string& name : writer->Ended()) {
            ++ended;
            const auto row = rows.statusOf.find(name);
            if (row == rows.statusOf.end() || row->second != std::vector<std::string>{"success"}) {
                ++missing_ends;
            }
            if (!lines.count.count(name)) ++missing_lines;
        }
    }
    int twice = 0, still_started = 0, unfinished = 0;
    for (const auto& [name, statuses] : rows.statusOf) {
        if (statuses.size() > 1) ++twice;
        for (const std::string& status : statuses) {
            if (status == "started") ++still_started;
            if (status == "unfinished") ++unfinished;
        }
    }
    for (const auto& [name, count] : lines.count) {
        if (count > 1) ++twice;
    }
    std::printf(
        "writers %d, kills %d: %d started, %d ended; %zu rows (%d unfinished), %d lines, "
        "torn %d, twice %d; rows missing %d, ends missing %d, lines missing %d\n",
        kWriters * kRounds, kills, started, ended, rows.statusOf.size(), unfinished, lines.lines,
        lines.torn, twice, missing_rows, missing_ends, missing_lines);
    EXPECT_EQ(missing_rows, 0);
    EXPECT_EQ(missing_ends, 0);
    EXPECT_EQ(missing_lines, 0);
    EXPECT_EQ(lines.torn, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(still_started, 0);
    EXPECT_EQ(kills, kRounds * kWriters / 2);
}

// PostgreSQL's programs, or empty where the server is not installed.
fs::path PostgresPrograms() {
    std::error_code ignored;
    for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        if (fs::exists(version.path() / "bin" / "initdb")) return version.path() / "bin";
    }
    return {};
}

// A PostgreSQL server of the test's own: a cluster in a temporary folder, run by an ordinary
// user (the server refuses root), reached by a Unix socket in that folder and nothing else.
class PostgresServer {
public:
    bool Start(std::string* why) {
        bin_ = PostgresPrograms();
        if (bin_.empty()) {
            *why = "missing";
            return false;
        }
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody) {
                *why = "no ordinary user to run the server as";
                return false;
            }
            as_ = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
            ::chown(dir_.path.c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        log_ = (dir_.path / "server.log").string();  // the server's own, made by its user
        output_ = (dir_.path / "commands.log").string();
        if (Postgres({(bin_ / "initdb").string(), "-D", Data(), "-U", "kcw", "-A", "trust", "-N",
                      "-E", "UTF8", "--locale=C"}) != 0) {
            *why = "initdb failed: " + Tail(output_);
            return false;
        }
        if (!Up()) {
            *why = "the server did not start: " + Tail(output_) + Tail(log_);
            return false;
        }
        return true;
    }
    ~PostgresServer() {
        if (!bin_.empty()) Down();
    }
    bool Up() {
        return Postgres({(bin_ / "pg_ctl").string(), "-D", Data(), "-l", log_, "-w", "-t", "120",
                         "-o", "-c listen_addresses= -k " + dir_.path.string(), "start"}) == 0;
    }
    bool Down() {
        return Postgres({(bin_ / "pg_ctl").string(), "-D", Data(), "-w", "-t", "120", "-m", "fast",
                         "stop"}) == 0;
    }
    std::string Url() const {
        return "postgresql:///postgres?host=" + dir_.path.string() + "&user=kcw";
    }

private:
    std::string Data() const { return (dir_.path / "data").string(); }
    int Postgres(std::vector<std::string> argv) {
        argv.insert(argv.begin(), as_.begin(), as_.end());
        return Run(argv, output_);
    }

    TempDir dir_;
    fs::path bin_;
    std::vector<std::string> as_;
    std::string log_, output_;
};

// Serial number -> statuses of its rows, read with the test's own connection.
std::map<std::string, std::vector<std::string>> PostgresRows(const std::string& url) {
    std::map<std::string, std::vector<std::string>> rows;
    PGconn* connection = PQconnectdb(url.c_str());
    PGresult* result = PQexec(connection, "SELECT serial_number, status FROM cards");
    for (int i = 0; i < PQntuples(result); ++i) {
        rows[PQgetvalue(result, i, 0)].push_back(PQgetvalue(result, i, 1));
    }
    PQclear(result);
    PQfinish(connection);
    return rows;
}

class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!server_.Start(&why)) {
            if (why == "missing") {
                GTEST_SKIP() << "PostgreSQL's server is not installed (Debian: postgresql)";
            }
            FAIL() << why;
        }
    }
    PostgresServer server_;
};

// A database of the first schema gains the label's column as the first writer opens it, and
// says the new schema; its rows stay, and a card written since keeps its slot's label.
TEST_F(Postgres, DatabaseOfTheFirstSchemaGainsTheLabel) {
    PGconn* connection = PQconnectdb(server_.Url().c_str());
    const char* const types[] = {"text", "bigint", "double precision", "boolean"};
    std::vector<std::string> sql = FirstSchema(types);
    sql[0].replace(sql[0].find("id INTEGER PRIMARY KEY"), 22,
                   "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY");
    sql.insert(sql.end(), {"CREATE TABLE cards_schema (version integer NOT NULL)",
                           "INSERT INTO cards_schema VALUES (1)"});
    for (const std::string& statement : sql) {
        PGresult* result = PQexec(connection, statement.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK)
            << statement << ": " << PQerrorMessage(connection);
        PQclear(result);
    }
    {
        std::string why;
        RecordKeeper keeper(OpenRecordStore(server_.Url(), ThisWriter(kHost), &why), nullptr);
        ASSERT_TRUE(keeper.Kept()) << why;
        CardRow row = Card("new");
        row.label = "B2";
        ASSERT_TRUE(keeper.CardStarts(row)) << keeper.Mark();
        End(row);
        ASSERT_TRUE(keeper.CardEnded(row, Line("new"))) << keeper.Mark();
    }
    PGresult* rows = PQexec(connection,
                            "SELECT serial_number, coalesce(label, 'NULL'), "
                            "(SELECT max(version) FROM cards_schema) FROM cards "
                            "ORDER BY serial_number");
    ASSERT_EQ(PQresultStatus(rows), PGRES_TUPLES_OK) << PQerrorMessage(connection);
    ASSERT_EQ(PQntuples(rows), 2);
    EXPECT_STREQ(PQgetvalue(rows, 0, 0), "new");
    EXPECT_STREQ(PQgetvalue(rows, 0, 1), "B2");
    EXPECT_STREQ(PQgetvalue(rows, 1, 0), "old");
    EXPECT_STREQ(PQgetvalue(rows, 1, 1), "NULL");
    EXPECT_EQ(std::atoi(PQgetvalue(rows, 0, 2)), PostgresStore::kSchemaVersion);
    PQclear(rows);
    PQfinish(connection);
}

// Two stations report to one database at once: every card is there exactly once, ended.
TEST_F(Postgres, TwoWritersEveryCardExactlyOnce) {
    constexpr int kCards = 200;
    Writer a({"store", server_.Url(), "station-a", "a", std::to_string(kCards), "0"});
    Writer b({"store", server_.Url(), "station-b", "b", std::to_string(kCards), "0"});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.ReadToEnd());
    ASSERT_TRUE(b.ReadToEnd());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.Status(), 0) << a.Failure();
    EXPECT_EQ(b.Status(), 0) << b.Failure();
    const auto rows = PostgresRows(server_.Url());
    std::printf("two writers, %d cards each: %zu rows in %.2f s\n", kCards, rows.size(), seconds);
    ASSERT_EQ(rows.size(), 2u * kCards);
    for (const auto& [name, statuses] : rows) {
        EXPECT_EQ(statuses, std::vector<std::string>{"success"}) << name;
    }
}

// The server goes away with a card running and comes back: no card starts while it is away,
// the running card's end waits and is made once it is back; nothing is lost or doubled.
TEST_F(Postgres, ConnectionLostAndFoundAgainLosesNothing) {
    std::string why;
    auto store = OpenRecordStore(server_.Url(), ThisWriter(kHost), &why);
    ASSERT_TRUE(store) << why;
    CardRow before = Card("before"), running = Card("running");
    ASSERT_TRUE(store->Start(before, &why)) << why;
    End(before);
    ASSERT_TRUE(store->Finish(before, &why)) << why;
    ASSERT_TRUE(store->Start(running, &why)) << why;

    ASSERT_TRUE(server_.Down());
    CardRow refused = Card("refused");
    EXPECT_FALSE(store->Start(refused, &why));
    EXPECT_NE(why, "");
    End(running);
    EXPECT_FALSE(store->Finish(running, &why));
    EXPECT_NE(why.find("connection"), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;  // a reason for one live line
    std::printf("the reason while the server is away: %s\n", why.c_str());
    EXPECT_GE(store->Waiting(), 1u);

    ASSERT_TRUE(server_.Up());
    EXPECT_TRUE(store->Retry(&why)) << why;
    EXPECT_EQ(store->Waiting(), 0u);
    CardRow after = Card("after");
    ASSERT_TRUE(store->Start(after, &why)) << why;
    End(after);
    ASSERT_TRUE(store->Finish(after, &why)) << why;

    const auto rows = PostgresRows(server_.Url());
    using Rows = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(rows,
              (Rows{{"before", {"success"}}, {"running", {"success"}}, {"after", {"success"}}}));
}

// The server restarted while the station was idle: the next card's row is kept at once, on a
// new connection, without the station stopping.
TEST_F(Postgres, ServerRestartedWhileIdleStopsNothing) {
    std::string why;
    auto store = OpenRecordStore(server_.Url(), ThisWriter(kHost), &why);
    ASSERT_TRUE(store) << why;
    CardRow before = Card("before"), after = Card("after");
    ASSERT_TRUE(store->Start(before, &why)) << why;
    ASSERT_TRUE(server_.Down());
    ASSERT_TRUE(server_.Up());
    EXPECT_TRUE(store->Start(after, &why)) << why;
    End(before);
    EXPECT_TRUE(store->Finish(before, &why)) << why;
    using Rows = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(PostgresRows(server_.Url()), (Rows{{"before", {"success"}}, {"after", {"started"}}}));
}

// A station killed with cards running: once its session has ended, the next writer to open the
// database, on any host, marks its rows "unfinished".
TEST_F(Postgres, KilledWritersRowsAreMarkedUnfinished) {
    Writer killed({"store", server_.Url(), "station-a", "killed", "4", "3"});
    ASSERT_TRUE(killed.ReadUntil([](const Writer& w) { return w.Holding(); }));
    ASSERT_TRUE(killed.Holding()) << killed.Failure();
    killed.Kill();
    // The server sees the session end when it reads the closed socket: wait for that.
    using Rows = std::map<std::string, std::vector<std::string>>;
    const Rows expected{{"killed-1", {"success"}},
                        {"killed-2", {"unfinished"}},
                        {"killed-3", {"unfinished"}},
                        {"killed-4", {"unfinished"}}};
    const auto until = std::chrono::steady_clock::now() + kPatience;
    Rows rows;
    while (std::chrono::steady_clock::now() < until) {
        std::string why;
        ASSERT_TRUE(OpenRecordStore(server_.Url(), ThisWriter("station-b"), &why)) << why;
        if ((rows = PostgresRows(server_.Url())) == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(rows, expected);
}

// A password never goes on a command line or into a record: a connection string that carries
// one is refused, in either form; a password file is the way.
TEST(Records, ConnectionStringWithAPasswordIsRefused) {
    struct Case {
        const char* conninfo;
        bool accepted;
    };
    for (const Case& c : {Case{"postgresql://kcw:secret@db.example/records", false},
                          Case{"postgresql://db.example/records?password=secret", false},
                          Case{"host=db.example password=secret", false},
                          Case{"postgresql://kcw@db.example/records", true},
                          Case{"postgresql://db.example/records?passfile=/etc/kcw/pgpass", true},
                          Case{"postgresql://db.example/records?password=", true}}) {
        std::string why;
        EXPECT_EQ(PostgresStore::CheckConnectionString(c.conninfo, &why), c.accepted) << c.conninfo;
        if (!c.accepted) {
            EXPECT_NE(why.find("password file"), std::string::npos) << why;
            EXPECT_EQ(why.find("secret"), std::string::npos) << why;
        }
    }
    std::string why;
    EXPECT_FALSE(
        OpenRecordStore("postgresql://kcw:secret@db.example/records", ThisWriter(kHost), &why));
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
}

}  // namespace

// ---- The cards' own numbers (--serial): one number, one card, across every writer -------------

namespace {

// Each row's number and its state (rows without one left out), read with the test's own
// connection: SQLite or PostgreSQL.
using Numbers = std::vector<std::pair<std::string, std::string>>;
Numbers SqliteNumbers(const fs::path& path) {
    Numbers numbers;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT serial, serial_state FROM cards WHERE serial IS NOT NULL", -1,
                       &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        numbers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return numbers;
}
Numbers PostgresNumbers(const std::string& url) {
    Numbers numbers;
    PGconn* connection = PQconnectdb(url.c_str());
    PGresult* result =
        PQexec(connection, "SELECT serial, serial_state FROM cards WHERE serial IS NOT NULL");
    for (int i = 0; i < PQntuples(result); ++i) {
        numbers.emplace_back(PQgetvalue(result, i, 0), PQgetvalue(result, i, 1));
    }
    PQclear(result);
    PQfinish(connection);
    return numbers;
}

// The numbers that cards have (every state but returned), each with how many cards have it.
std::map<std::string, int> Kept(const Numbers& numbers) {
    std::map<std::string, int> kept;
    for (const auto& [serial, state] : numbers) {
        if (state != kSerialReturned) ++kept[serial];
    }
    return kept;
}

SerialPool Range(const char* layout, std::int64_t first, std::int64_t last) {
    std::string why;
    SerialPool pool;
    pool.layout = *ParseSerialLayout(layout, &why);
    pool.first = first;
    pool.last = last;
    return pool;
}

// Two writers give numbers from one pool at once, every fourth card giving its number back:
// no number is on two cards, and the numbers given back are given again.
void TwoWritersShareThePool(const std::string& target, const std::function<Numbers()>& read) {
    constexpr int kCards = 120;
    Writer a({"serials", target, "station-a", "a", std::to_string(kCards), "0", "0x100:2:be", "1",
              "1000", "4"});
    Writer b({"serials", target, "station-b", "b", std::to_string(kCards), "0", "0x100:2:be", "1",
              "1000", "4"});
    ASSERT_TRUE(a.ReadToEnd());
    ASSERT_TRUE(b.ReadToEnd());
    EXPECT_EQ(a.Status(), 0) << a.Failure();
    EXPECT_EQ(b.Status(), 0) << b.Failure();
    const Numbers numbers = read();
    ASSERT_EQ(numbers.size(), 2u * kCards);
    const std::map<std::string, int> kept = Kept(numbers);
    for (const auto& [serial, cards] : kept) EXPECT_EQ(cards, 1) << "number " << serial;
    EXPECT_EQ(kept.size(), 2u * kCards * 3 / 4);
    // The lowest free number goes first: the kept ones are 1 to some n, with the numbers given
    // back last (at most one per writer at the end) the only gaps.
    std::int64_t highest = 0;
    for (const auto& [serial, cards] : kept)
        highest = std::max<std::int64_t>(highest, std::stoll(serial));
    EXPECT_LE(highest, static_cast<std::int64_t>(kept.size()) + 2);
    std::printf("two writers, %d cards each: %zu numbers kept, the highest %lld\n", kCards,
                kept.size(), static_cast<long long>(highest));
}

}  // namespace

// What becomes of a card's number, step by step: held keeps it, returned and a card that never
// came give it to the next card, unknown never gives it again; the range and the list run out.
TEST(Records, EachCardItsOwnNumber) {
    enum class Then { Held, Returned, Unknown, NeverCame, Running };
    struct Step {
        const char* serial;  // the number the card is given; nullptr: none is left
        Then then;
    };
    SerialPool list;
    list.layout = {0x100, 2, SerialForm::List};
    list.list = {"0a01", "0a02", "0a03"};
    const struct {
        const char* what;
        SerialPool pool;
        std::vector<Step> steps;
        std::int64_t left;  // at the end
    } cases[] = {
        {"a range",
         Range("0x10:3:dec", 7, 10),
         {{"007", Then::Held},
          {"008", Then::Returned},
          {"008", Then::NeverCame},
          {"008", Then::Unknown},
          {"009", Then::Running},
          {"010", Then::Held},
          {nullptr, Then::Held}},
         0},
        {"a list",
         list,
         {{"0a01", Then::Returned},
          {"0a01", Then::Held},
          {"0a02", Then::Unknown},
          {"0a03", Then::Held},
          {nullptr, Then::Held}},
         0},
        {"the largest numbers of a byte",
         Range("0x10:1:be", 254, 255),
         {{"254", Then::Held}, {"255", Then::Returned}, {"255", Then::Held}},
         0},
        {"a range with numbers left", Range("0:4:HEX", 0xFFFD, 0xFFFF), {{"FFFD", Then::Held}}, 2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path db = dir.path / "cards.db";
        std::string why;
        RecordKeeper keeper(OpenRecordStore(db, ThisWriter(kHost), &why), nullptr);
        keeper.UseSerials(&c.pool);
        int n = 0;
        for (const Step& step : c.steps) {
            CardRow row = Card(std::string(c.what) + "-" + std::to_string(++n));
            const bool started = keeper.CardStarts(row);
            if (!step.serial) {
                EXPECT_FALSE(started) << c.what << " card " << n;
                EXPECT_EQ(keeper.Mark(), UsedUpText(c.pool)) << c.what;
                continue;
            }
            ASSERT_TRUE(started) << c.what << " card " << n << ": " << keeper.Mark();
            EXPECT_EQ(row.serial, step.serial) << c.what << " card " << n;
            if (step.then == Then::Running) continue;
            if (step.then == Then::NeverCame) {
                ASSERT_TRUE(keeper.CardNeverCame(row));
                continue;
            }
            End(row);
            row.serial_state = step.then == Then::Held       ? kSerialHeld
                               : step.then == Then::Returned ? kSerialReturned
                                                             : kSerialUnknown;
            ASSERT_TRUE(keeper.CardEnded(row, Line(row.serial_number))) << keeper.Mark();
        }
        std::string error;
        EXPECT_EQ(keeper.SerialsLeft(&error), std::optional<std::int64_t>(c.left))
            << c.what << ": " << error;
        keeper = RecordKeeper(nullptr, nullptr);
        for (const auto& [serial, cards] : Kept(SqliteNumbers(db))) {
            EXPECT_EQ(cards, 1) << c.what << ": number " << serial;
        }
    }
}

// A writer killed while its cards have numbers: the next writer to open the store marks them
// unknown, and they are never given again.
TEST(Records, KilledWritersNumbersAreNeverGivenAgain) {
    TempDir dir;
    const std::string db = (dir.path / "cards.db").string();
    Writer killed({"serials", db, kHost, "killed", "4", "2", "0:2:le", "1", "100", "0"});
    ASSERT_TRUE(killed.ReadUntil([](const Writer& w) { return w.Holding(); }));
    ASSERT_TRUE(killed.Holding()) << killed.Failure();
    killed.Kill();
    Writer next({"serials", db, kHost, "next", "3", "0", "0:2:le", "1", "100", "0"});
    ASSERT_TRUE(next.ReadToEnd());
    EXPECT_EQ(next.Status(), 0) << next.Failure();
    EXPECT_EQ(next.Started(), (std::vector<std::string>{"next-1 5", "next-2 6", "next-3 7"}));
    std::map<std::string, std::string> stateOf;
    for (const auto& [serial, state] : SqliteNumbers(db)) stateOf[serial] = state;
    EXPECT_EQ(stateOf, (std::map<std::string, std::string>{{"1", "held"},
                                                           {"2", "held"},
                                                           {"3", "unknown"},
                                                           {"4", "unknown"},
                                                           {"5", "held"},
                                                           {"6", "held"},
                                                           {"7", "held"}}));
}

// A store of the first schema gains the numbers' columns when a writer of this version opens it;
// its rows stay as they were.
TEST(Records, StoreOfTheFirstSchemaGainsTheNumbers) {
    TempDir dir;
    const fs::path db = dir.path / "cards.db";
    {
        sqlite3* old = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &old), SQLITE_OK);
        std::string columns;
        for (const CardColumn& column : CardColumns()) {
            if (std::string(column.name).rfind("serial", 0) == 0 &&
                column.name != std::string("serial_number"))
                continue;
            if (column.name == std::string("received_sha256")) continue;
            columns += std::string(", ") + column.name;
        }
        const std::string sql = "CREATE TABLE cards (id INTEGER PRIMARY KEY" + columns +
                                ", UNIQUE (writer_host, writer_pid, writer_key, writer_card)); "
                                "INSERT INTO cards (writer_host, writer_pid, writer_key, "
                                "writer_card, serial_number, status) VALUES ('old', 1, 'k', 1, "
                                "'before', 'success'); PRAGMA user_version = 1";
        ASSERT_EQ(sqlite3_exec(old, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(old);
    }
    std::string why;
    RecordKeeper keeper(OpenRecordStore(db, ThisWriter(kHost), &why), nullptr);
    const SerialPool pool = Range("0:4:be", 1, 9);
    keeper.UseSerials(&pool);
    CardRow row = Card("after");
    ASSERT_TRUE(keeper.CardStarts(row)) << why << keeper.Mark();
    EXPECT_EQ(row.serial, "1");
    keeper = RecordKeeper(nullptr, nullptr);
    using Statuses = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(ReadStore(db).statusOf, (Statuses{{"before", {"success"}}, {"after", {"started"}}}));
}

TEST(Records, TwoWritersShareTheNumbersOfOneFile) {
    TempDir dir;
    const std::string db = (dir.path / "cards.db").string();
    TwoWritersShareThePool(db, [&] { return SqliteNumbers(db); });
}

TEST_F(Postgres, TwoWritersShareTheNumbers) {
    TwoWritersShareThePool(server_.Url(), [&] { return PostgresNumbers(server_.Url()); });
}
