// The records on Windows: the log written whole under LockFileEx, a torn tail cut back, a
// rotated or deleted log followed; the SQLite store's rows, and rows of a writer that is gone
// marked "unfinished" by the next one to open the store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record/JsonLinesLog.h"
#include "record/RecordStore.h"
#include "record/WriterProcess.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path =
            fs::temp_directory_path() / ("kcw-records-" + std::to_string(::GetCurrentProcessId()) +
                                         "-" + std::to_string(::GetTickCount64()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        lines.push_back(text.substr(from, end - from));
    }
    if (from != text.size()) lines.push_back("TORN:" + text.substr(from));
    return lines;
}

enum class Between { Nothing, TornTail, Rotated, Deleted };

struct LogCase {
    const char* name;
    Between between;
    std::vector<std::string> expected;  // the lines at the log's path after
};

class WinLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(WinLog, TwoRecordsWithSomethingBetween) {
    const LogCase& c = GetParam();
    TempDir dir;
    const fs::path path = dir.path / "cards.jsonl";
    std::string why;
    const auto log = JsonLinesLog::Open(path.string(), &why);
    ASSERT_TRUE(log) << why;
    ASSERT_TRUE(log->Append("{\"card\":1}\n", &why)) << why;
    switch (c.between) {
        case Between::Nothing:
            break;
        case Between::TornTail:  // what a writer killed mid-write leaves
            std::ofstream(path, std::ios::binary | std::ios::app) << "{\"card\":";
            break;
        case Between::Rotated:
            fs::rename(path, dir.path / "cards.jsonl.1");
            break;
        case Between::Deleted:
            fs::remove(path);
            break;
    }
    ASSERT_TRUE(log->Append("{\"card\":2}\n", &why)) << why;
    EXPECT_EQ(Lines(path), c.expected);
    if (c.between == Between::Rotated) {
        EXPECT_EQ(Lines(dir.path / "cards.jsonl.1"), std::vector<std::string>{"{\"card\":1}"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, WinLog,
    ::testing::Values(LogCase{"Nothing", Between::Nothing, {"{\"card\":1}", "{\"card\":2}"}},
                      LogCase{"TornTail", Between::TornTail, {"{\"card\":1}", "{\"card\":2}"}},
                      LogCase{"Rotated", Between::Rotated, {"{\"card\":2}"}},
                      LogCase{"Deleted", Between::Deleted, {"{\"card\":2}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WinRecords, LogInAFolderThatIsNotThereSaysWhy) {
    TempDir dir;
    std::string why;
    EXPECT_FALSE(JsonLinesLog::Open((dir.path / "none" / "cards.jsonl").string(), &why));
    EXPECT_NE(why, "");
}

CardRow Card(const std::string& name) {
    CardRow row;
    row.started = "2027-01-02T10:00:00.000Z";
    row.port = "COM1";
    row.serial_number = name;
    return row;
}

// A writer that is gone (a process id no process has, as after a kill) left two cards started;
// this process opens the store and marks them, and its own cards are kept whole.
TEST(WinRecords, StoreMarksTheRowsOfAWriterThatIsGone) {
    TempDir dir;
    const std::string db = (dir.path / "cards.db").string();
    std::string why;
    {
        auto gone = OpenRecordStore(db, WriterIdentity{"station-1", 0x7FFFFFF0, "1"}, &why);
        ASSERT_TRUE(gone) << why;
        for (const char* name : {"gone-1", "gone-2"}) {
            CardRow row = Card(name);
            ASSERT_TRUE(gone->Start(row, &why)) << why;
        }
    }
    auto store = OpenRecordStore(db, ThisWriter("station-1"), &why);
    ASSERT_TRUE(store) << why;
    CardRow mine = Card("mine");
    ASSERT_TRUE(store->Start(mine, &why)) << why;
    mine.status = "success";
    ASSERT_TRUE(store->Finish(mine, &why)) << why;
    store.reset();

    sqlite3* read = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &read, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(read, "SELECT serial_number, status FROM cards ORDER BY serial_number",
                           -1, &rows, nullptr),
        SQLITE_OK);
    std::vector<std::string> found;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        found.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0))) +
                        " " + reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
    }
    sqlite3_finalize(rows);
    sqlite3_close(read);
    EXPECT_EQ(found,
              (std::vector<std::string>{"gone-1 unfinished", "gone-2 unfinished", "mine success"}));
}

TEST(WinRecords, PostgresIsRefusedWithTheReason) {
    std::string why;
    EXPECT_FALSE(OpenRecordStore("postgresql://db.example/records", ThisWriter("h"), &why));
    EXPECT_NE(why.find("SQLite"), std::string::npos) << why;
}

}  // namespace
