// The record store in an SQLite file, one table (`cards`) that several writers on one machine
// share. See docs/command-line.md for the table and the queries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record/CardColumns.h"
#include "record/RecordStore.h"

struct sqlite3;
struct sqlite3_stmt;

class SqliteStore : public RecordStore {
public:
    // The schema this build writes (PRAGMA user_version); a file of a later one is refused, one
    // of an earlier one gains the columns it lacks. 2: the slot's label. 3: the cards' own
    // numbers (serial ... received_sha256) and their indexes.
    static constexpr int kSchemaVersion = 3;

    // Opens (or makes) the store at `path`, then marks "unfinished" the rows that writers of this
    // host which no longer run left "started". Each step waits up to `busy` while other writers
    // open or change the file, and fails only once that has passed. nullptr, with the reason, when
    // the file cannot be used.
    static std::unique_ptr<SqliteStore> Open(const std::string& path, const WriterIdentity& writer,
                                             std::chrono::milliseconds busy, std::string* error);
    ~SqliteStore() override;

    std::string Where() const override { return path_; }

protected:
    bool Put(const CardRow& row, std::string* error) override;
    bool Withdraw(const CardRow& row, std::string* error) override;
    bool PutNumbered(CardRow& row, const SerialPool& pool, bool* usedUp,
                     std::string* error) override;
    std::optional<std::int64_t> TakenCount(const SerialPool& pool, std::set<std::string>* taken,
                                           std::string* error) override;

private:
    SqliteStore(sqlite3* db, std::string path, const WriterIdentity& writer,
                std::chrono::milliseconds busy);
    // Tries `step` (SQLITE_OK, or the code that stopped it with its reason said and any
    // transaction it began rolled back) again while the file is busy, up to `busy_`.
    bool Patiently(const std::function<int(std::string*)>& step, std::string* error);
    // The steps: each an SQLite result code, its reason in `why`.
    int CheckSchema(std::string* why);
    int UseWal(std::string* mode, std::string* why);
    int MakeSchema(std::string* why);
    int AddMissingColumns(std::string* why);
    // Reads what the store holds of `pool`: the lowest free number of the range, or the numbers
    // its cards have (the list form), within the transaction that is open.
    int ReadPool(const SerialPool& pool, std::optional<std::int64_t>* lowestFree,
                 std::set<std::string>* taken, std::string* why);
    int Prepare(std::string* why);
    int MarkUnfinished(std::string* why);
    int NumberAfterLastCard(std::string* why);
    int Change(sqlite3_stmt* change, const std::vector<ColumnValue>& values, std::string* why);
    int Exec(const std::string& sql, std::string* why);
    int Failed(int rc, std::string* why);

    sqlite3* db_;
    std::string path_;
    std::chrono::milliseconds busy_;
    struct Statements;
    std::unique_ptr<Statements> statements_;
};
