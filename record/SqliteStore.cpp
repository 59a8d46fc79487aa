#include "record/SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include "record/CardColumns.h"
#include "record/WriterProcess.h"

namespace {

// A statement that is finalised with its owner.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(handle); }
};

std::string Placeholder(int n) {
    return "?" + std::to_string(n);
}

std::string ColumnType(ColumnKind kind) {
    static const char* const types[] = {"TEXT", "INTEGER", "REAL", "INTEGER"};
    return types[static_cast<int>(kind)];
}

// The table: the card's fields, its writer and an id of its own. The key columns name a row
// across retries of the same change.
std::string CreateTable() {
    std::string sql = "CREATE TABLE IF NOT EXISTS cards (id INTEGER PRIMARY KEY";
    std::string key;
    for (const CardColumn& column : CardColumns()) {
        sql += std::string(", ") + column.name + " " + ColumnType(column.kind);
        if (column.key) {
            sql += " NOT NULL";
            key += (key.empty() ? "" : ", ") + std::string(column.name);
        }
    }
    return sql + ", UNIQUE (" + key + "))";
}

int Bind(sqlite3_stmt* statement, const std::vector<ColumnValue>& values) {
    int n = 0;
    for (const ColumnValue& value : values) {
        ++n;
        int rc = SQLITE_OK;
        if (const auto* text = std::get_if<std::string>(&value)) {
            rc = sqlite3_bind_text(statement, n, text->data(), static_cast<int>(text->size()),
                                   SQLITE_TRANSIENT);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(statement, n, *integer);
        } else if (const auto* real = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(statement, n, *real);
        } else if (const auto* boolean = std::get_if<bool>(&value)) {
            rc = sqlite3_bind_int(statement, n, *boolean ? 1 : 0);
        } else {
            rc = sqlite3_bind_null(statement, n);
        }
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// Runs `statement` to its end, with its bindings cleared after: SQLITE_DONE, or the code that
// stopped it.
int Step(sqlite3_stmt* statement) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

int Done(int rc) {
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string DurationText(std::chrono::milliseconds span) {
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                    : std::to_string(span.count()) + " ms";
}

}  // namespace

struct SqliteStore::Statements {
    Statement begin, commit, put, withdraw;
};

SqliteStore::SqliteStore(sqlite3* db, std::string path, const WriterIdentity& writer,
                         std::chrono::milliseconds busy)
    : RecordStore(writer),
      db_(db),
      path_(std::move(path)),
      busy_(busy),
      statements_(std::make_unique<Statements>()) {}

SqliteStore::~SqliteStore() {
    statements_.reset();  // every statement before the connection
    sqlite3_close(db_);
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path,
                                               const WriterIdentity& writer,
                                               std::chrono::milliseconds busy, std::string* error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, path, writer, busy));
    const auto fail = [&](const std::string& why) {
        *error = path + ": " + why;
        return nullptr;
    };
    if (rc != SQLITE_OK) return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A file that cannot be written opens read-only without a word: refused here, not at the
    // first card.
    if (sqlite3_db_readonly(db, "main") == 1) return fail("the file cannot be written");
    sqlite3_extended_result_codes(db, 1);
    // The file is first read below, each step waiting its turn while other writers open or
    // change it. Nothing is changed in a file that is no store of this version's: its schema
    // first.
    std::string why;
    if (!store->Patiently([&](std::string* reason) { return store->CheckSchema(reason); }, &why)) {
        return fail(why);
    }
    std::string mode;
    if (!store->Patiently([&](std::string* reason) { return store->UseWal(&mode, reason); },
                          &why)) {
        return fail(why);
    }
    // A file system without the shared memory WAL needs (a network one) keeps the old journal:
    // several writers could not share the file safely there.
    if (mode != "wal") {
        return fail("the file cannot be kept in WAL mode here (journal mode " + mode +
                    "): keep the records on a local disk");
    }
    for (int (SqliteStore::*step)(std::string*) :
         {&SqliteStore::MakeSchema, &SqliteStore::Prepare, &SqliteStore::MarkUnfinished,
          &SqliteStore::NumberAfterLastCard}) {
        if (!store->Patiently([&](std::string* reason) { return (*store.*step)(reason); }, &why)) {
            return fail(why);
        }
    }
    return store;
}

bool SqliteStore::Patiently(const std::function<int(std::string*)>& step, std::string* error) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + busy_;
    int pause_ms = 1;
    for (;;) {
        // SQLite waits by itself for a lock another connection holds, within what is left of the
        // bound; some busy answers come at once all the same (a journal mode or a read while
        // another connection changes the file, recovers its log, or wants the lock this one
        // holds), and for those the whole step is tried again.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        sqlite3_busy_timeout(db_, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        std::string why;
        const int rc = step(&why);
        if (rc == SQLITE_OK) return true;
        if ((rc & 0xff) != SQLITE_BUSY) {
            *error = why;
            return false;
        }
        if (Clock::now() >= until) {
            *error = why + " (other writers kept it for " + DurationText(busy_) + ")";
            return false;
        }
        sqlite3_sleep(pause_ms);
        pause_ms = std::min(pause_ms * 2, 100);
    }
}

int SqliteStore::Failed(int rc, std::string* why) {
    *why = sqlite3_errmsg(db_);
    // A transaction that failed, at its commit too, goes whole.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

int SqliteStore::Exec(const std::string& sql, std::string* why) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return rc;
    const std::string said = message ? message : "";
    sqlite3_free(message);
    Failed(rc, why);
    if (!said.empty()) *why = said;
    return rc;
}

int SqliteStore::CheckSchema(std::string* why) {
    Statement statement;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement.handle, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement.handle);
    if (rc != SQLITE_ROW) return Failed(rc, why);
    const int version = sqlite3_column_int(statement.handle, 0);
    if (version > kSchemaVersion) {
        *why = "the records were written by a later version of this program (schema " +
               std::to_string(version) + ")";
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

int SqliteStore::UseWal(std::string* mode, std::string* why) {
    // WAL: writers append to the log and readers (a quality engineer's query) never block them.
    // synchronous=FULL syncs the log at every commit, so a record that was said to be kept
    // survives a power cut (NORMAL, WAL's usual, may lose the last commits).
    Statement statement;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &statement.handle, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(statement.handle)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.handle, 0);
        *mode = text ? reinterpret_cast<const char*>(text) : "";
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) return Failed(rc, why);
    return Exec("PRAGMA synchronous=FULL", why);
}

int SqliteStore::MakeSchema(std::string* why) {
    // One writer at a time makes the table, and checks again that no later version has made it
    // meanwhile; the others see it made.
    int rc = Exec("BEGIN IMMEDIATE", why);
    if (rc == SQLITE_OK) rc = CheckSchema(why);
    if (rc == SQLITE_OK) rc = Exec(CreateTable(), why);
    // A store of an earlier version gains the columns it lacks (2: the label, 3: the numbers).
    if (rc == SQLITE_OK) rc = AddMissingColumns(why);
    std::vector<std::string> statements = SerialIndexStatements();
    statements.insert(statements.begin(),
                      "CREATE INDEX IF NOT EXISTS cards_status ON cards (status, writer_host)");
    statements.push_back("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    statements.push_back("COMMIT");
    for (const std::string& sql : statements) {
        if (rc != SQLITE_OK) break;
        rc = Exec(sql, why);
    }
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db_)) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return rc;
}

int SqliteStore::AddMissingColumns(std::string* why) {
    std::vector<std::string> have;
    {
        Statement columns;
        int rc = sqlite3_prepare_v2(db_, "PRAGMA table_info(cards)", -1, &columns.handle, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(columns.handle)) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(columns.handle, 1);
            have.emplace_back(name ? reinterpret_cast<const char*>(name) : "");
            rc = SQLITE_OK;
        }
        if ((rc = Done(rc)) != SQLITE_OK) return Failed(rc, why);
    }
    // An added column is empty (NULL) in the rows made before it.
    for (const CardColumn& column : CardColumns()) {
        if (std::find(have.begin(), have.end(), column.name) != have.end()) continue;
        const int rc = Exec(std::string("ALTER TABLE cards ADD COLUMN ") + column.name + " " +
                                ColumnType(column.kind),
                            why);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int SqliteStore::Prepare(std::string* why) {
    const auto prepare = [&](Statement& statement, const std::string& sql) {
        sqlite3_finalize(statement.handle);
        statement.handle = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                                          &statement.handle, nullptr);
        return rc == SQLITE_OK ? rc : Failed(rc, why);
    };
    // IMMEDIATE: the write lock is taken at the start, waiting up to the busy timeout; a
    // transaction that read first could not wait for it.
    int rc = SQLITE_OK;
    for (const auto& [statement, sql] : std::initializer_list<std::pair<Statement*, std::string>>{
             {&statements_->begin, "BEGIN IMMEDIATE"},
             {&statements_->commit, "COMMIT"},
             {&statements_->put, PutRowStatement("cards", Placeholder)},
             {&statements_->withdraw, WithdrawRowStatement("cards", Placeholder)}}) {
        if ((rc = prepare(*statement, sql)) != SQLITE_OK) break;
    }
    return rc;
}

int SqliteStore::Change(sqlite3_stmt* change, const std::vector<ColumnValue>& values,
                        std::string* why) {
    int rc = Done(Step(statements_->begin.handle));
    if (rc == SQLITE_OK && (rc = Bind(change, values)) != SQLITE_OK) sqlite3_clear_bindings(change);
    if (rc == SQLITE_OK) rc = Done(Step(change));
    if (rc == SQLITE_OK) rc = Done(Step(statements_->commit.handle));
    return rc == SQLITE_OK ? rc : Failed(rc, why);
}

bool SqliteStore::Put(const CardRow& row, std::string* error) {
    const bool kept = Patiently(
        [&](std::string* why) { return Change(statements_->put.handle, ColumnValues(row), why); },
        error);
    if (!kept) *error = path_ + ": " + *error;
    return kept;
}

bool SqliteStore::Withdraw(const CardRow& row, std::string* error) {
    // A failed transaction here was rolled back whole: a Start that failed left no row. The
    // withdrawal is made all the same, so that a store never holds a row for a card that did
    // not start.
    const bool made = Patiently(
        [&](std::string* why) { return Change(statements_->withdraw.handle, KeyValues(row), why); },
        error);
    if (!made) *error = path_ + ": " + *error;
    return made;
}

int SqliteStore::ReadPool(const SerialPool& pool, std::optional<std::int64_t>* lowestFree,
                          std::set<std::string>* taken, std::string* why) {
    Statement query;
    int rc = sqlite3_prepare_v2(
        db_,
        (pool.IsList() ? TakenStatement(Placeholder) : LowestFreeStatement(Placeholder)).c_str(),
        -1, &query.handle, nullptr);
    if (rc == SQLITE_OK) {
        rc = pool.IsList() ? Bind(query.handle, {pool.Name()})
                           : Bind(query.handle, {pool.Name(), pool.first, pool.last});
    }
    while (rc == SQLITE_OK && (rc = sqlite3_step(query.handle)) == SQLITE_ROW) {
        rc = SQLITE_OK;
        if (sqlite3_column_type(query.handle, 0) == SQLITE_NULL) continue;
        if (pool.IsList()) {
            taken->insert(reinterpret_cast<const char*>(sqlite3_column_text(query.handle, 0)));
        } else {
            *lowestFree = sqlite3_column_int64(query.handle, 0);
        }
    }
    rc = Done(rc);
    return rc == SQLITE_OK ? rc : Failed(rc, why);
}

bool SqliteStore::PutNumbered(CardRow& row, const SerialPool& pool, bool* usedUp,
                              std::string* error) {
    // The write lock is held from the number's choice to the row's commit: no other writer of
    // the file can pick it meanwhile.
    const bool kept = Patiently(
        [&](std::string* why) {
            *usedUp = false;
            int rc = Done(Step(statements_->begin.handle));
            std::optional<std::int64_t> lowestFree;
            std::set<std::string> taken;
            if (rc == SQLITE_OK) rc = ReadPool(pool, &lowestFree, &taken, why);
            if (rc != SQLITE_OK) return rc;
            if (!GiveNumber(pool, lowestFree, taken, row)) {
                *usedUp = true;
                Failed(SQLITE_FULL, why);  // the transaction goes
                *why = UsedUpText(pool);
                return SQLITE_FULL;
            }
            if ((rc = Bind(statements_->put.handle, ColumnValues(row))) != SQLITE_OK) {
                sqlite3_clear_bindings(statements_->put.handle);
            }
            if (rc == SQLITE_OK) rc = Done(Step(statements_->put.handle));
            if (rc == SQLITE_OK) rc = Done(Step(statements_->commit.handle));
            return rc == SQLITE_OK ? rc : Failed(rc, why);
        },
        error);
    if (!kept && !*usedUp) *error = path_ + ": " + *error;
    return kept;
}

std::optional<std::int64_t> SqliteStore::TakenCount(const SerialPool& pool,
                                                    std::set<std::string>* taken,
                                                    std::string* error) {
    std::int64_t count = 0;
    const bool read = Patiently(
        [&](std::string* why) {
            if (pool.IsList()) {
                std::optional<std::int64_t> unused;
                taken->clear();
                return ReadPool(pool, &unused, taken, why);
            }
            Statement query;
            int rc = sqlite3_prepare_v2(db_, TakenCountStatement(Placeholder).c_str(), -1,
                                        &query.handle, nullptr);
            if (rc == SQLITE_OK) rc = Bind(query.handle, {pool.Name(), pool.first, pool.last});
            if (rc == SQLITE_OK && (rc = sqlite3_step(query.handle)) == SQLITE_ROW) {
                count = sqlite3_column_int64(query.handle, 0);
                return SQLITE_OK;
            }
            return Failed(rc, why);
        },
        error);
    if (!read) {
        *error = path_ + ": " + *error;
        return std::nullopt;
    }
    return count;
}

int SqliteStore::NumberAfterLastCard(std::string* why) {
    const WriterIdentity& me = Writer();
    Statement last;
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT coalesce(max(writer_card), 0) FROM cards "
                                "WHERE writer_host = ?1 AND writer_pid = ?2 AND writer_key = ?3",
                                -1, &last.handle, nullptr);
    if (rc == SQLITE_OK) rc = Bind(last.handle, {me.host, me.pid, me.key});
    if (rc == SQLITE_OK && (rc = sqlite3_step(last.handle)) == SQLITE_ROW) {
        NumberAfter(sqlite3_column_int64(last.handle, 0));
        return SQLITE_OK;
    }
    return Failed(rc, why);
}

int SqliteStore::MarkUnfinished(std::string* why) {
    const WriterIdentity& me = Writer();
    Statement writers, mark;
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT DISTINCT writer_pid, writer_key FROM cards "
                                "WHERE status = ?1 AND writer_host = ?2",
                                -1, &writers.handle, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(db_,
                                ("UPDATE cards SET status = ?1, result = ?2, reason = ?3, " +
                                 UnfinishedSerialAssignment() +
                                 " WHERE status = ?4 AND writer_host = ?5 AND writer_pid = ?6 "
                                 "AND writer_key = ?7")
                                    .c_str(),
                                -1, &mark.handle, nullptr);
    }
    // Only rows of this host: a process id means nothing on another machine.
    if (rc == SQLITE_OK) rc = Done(Step(statements_->begin.handle));
    if (rc == SQLITE_OK) rc = Bind(writers.handle, {std::string(kStatusStarted), me.host});
    std::vector<std::pair<std::int64_t, std::string>> dead;
    while (rc == SQLITE_OK && (rc = sqlite3_step(writers.handle)) == SQLITE_ROW) {
        const std::int64_t pid = sqlite3_column_int64(writers.handle, 0);
        const unsigned char* key = sqlite3_column_text(writers.handle, 1);
        std::string run = key ? reinterpret_cast<const char*>(key) : "";
        if (!(pid == me.pid && run == me.key) && !WriterRuns(pid, run)) {
            dead.emplace_back(pid, std::move(run));
        }
        rc = SQLITE_OK;
    }
    rc = Done(rc);
    for (const auto& [pid, run] : dead) {
        if (rc != SQLITE_OK) break;
        rc = Bind(mark.handle,
                  {std::string(kStatusUnfinished), UnfinishedResult(),
                   UnfinishedReason(me.host, pid), std::string(kStatusStarted), me.host, pid, run});
        if (rc == SQLITE_OK) rc = Done(Step(mark.handle));
    }
    if (rc == SQLITE_OK) rc = Done(Step(statements_->commit.handle));
    return rc == SQLITE_OK ? rc : Failed(rc, why);
}
