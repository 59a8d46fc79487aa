// The record store in an SQLite file, one table (`cards`) that several writers on one machine
// share. See docs/command-line.md for the table and the queries.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "record/RecordStore.h"

struct sqlite3;

class SqliteStore : public RecordStore {
public:
    // The schema this build writes (PRAGMA user_version); a file of a later one is refused.
    static constexpr int kSchemaVersion = 1;

    // Opens (or makes) the store at `path`, then marks "unfinished" the rows that writers of this
    // host which no longer run left "started". A writer waits up to `busy` for another one's
    // transaction. nullptr, with the reason, when the file cannot be used.
    static std::unique_ptr<SqliteStore> Open(const std::string& path, const WriterIdentity& writer,
                                             std::chrono::milliseconds busy, std::string* error);
    ~SqliteStore() override;

    std::string Where() const override { return path_; }

protected:
    bool Put(const CardRow& row, std::string* error) override;
    bool Withdraw(const CardRow& row, std::string* error) override;

private:
    SqliteStore(sqlite3* db, std::string path, const WriterIdentity& writer);
    bool Prepare(std::string* error);
    bool CheckSchema(std::string* error);
    bool MakeSchema(std::string* error);
    bool MarkUnfinished(std::string* error);
    bool NumberAfterLastCard(std::string* error);

    sqlite3* db_;
    std::string path_;
    struct Statements;
    std::unique_ptr<Statements> statements_;
};
