// The record store in a PostgreSQL database that the stations of a factory share: the table
// `cards` with the columns of the SQLite store's, made when missing. See docs/command-line.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "record/CardColumns.h"
#include "record/RecordStore.h"

struct pg_conn;

class PostgresStore : public RecordStore {
public:
    // The schema this build writes (the table cards_schema); a database of a later one is
    // refused, one of an earlier one gains the columns it lacks. 2: the slot's label. 3: the
    // cards' own numbers (serial ... received_sha256) and their indexes.
    static constexpr int kSchemaVersion = 3;

    // False, with the reason, for a connection string that libpq cannot read or that carries a
    // password.
    static bool CheckConnectionString(const std::string& conninfo, std::string* error);

    // Connects, makes the table when missing and marks "unfinished" the rows of writers whose
    // session has ended. This writer is `host` and process `pid`; its key is a number the
    // database gives it. nullptr, with the reason, when that cannot be done.
    static std::unique_ptr<PostgresStore> Open(const std::string& conninfo, const std::string& host,
                                               std::int64_t pid, std::string* error);
    ~PostgresStore() override;

    std::string Where() const override { return conninfo_; }

protected:
    bool Put(const CardRow& row, std::string* error) override;
    bool Withdraw(const CardRow& row, std::string* error) override;
    bool PutNumbered(CardRow& row, const SerialPool& pool, bool* usedUp,
                     std::string* error) override;
    std::optional<std::int64_t> TakenCount(const SerialPool& pool, std::set<std::string>* taken,
                                           std::string* error) override;

private:
    PostgresStore(pg_conn* connection, std::string conninfo, const WriterIdentity& writer);
    bool Connected(std::string* error);
    bool Change(const std::string& sql, const std::vector<ColumnValue>& values, std::string* error);
    bool MarkUnfinished(std::string* error);
    // What the store holds of `pool` now (see SqliteStore::ReadPool); false on a failed query.
    bool ReadPool(const SerialPool& pool, std::optional<std::int64_t>* lowestFree,
                  std::set<std::string>* taken);

    pg_conn* connection_;
    bool held_ = false;  // this writer's lock in the current session
    std::string conninfo_;
    const std::string put_, withdraw_;  // the statements of a row's change
};
