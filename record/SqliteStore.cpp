#include "record/SqliteStore.h"

#include <sqlite3.h>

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

// The table: the card's fields, its writer and an id of its own. The key columns name a row
// across retries of the same change.
std::string CreateTable() {
    std::string sql = "CREATE TABLE IF NOT EXISTS cards (id INTEGER PRIMARY KEY";
    std::string key;
    for (const CardColumn& column : CardColumns()) {
        static const char* const types[] = {"TEXT", "INTEGER", "REAL", "INTEGER"};
        sql += std::string(", ") + column.name + " " + types[static_cast<int>(column.kind)];
        if (column.key) {
            sql += " NOT NULL";
            key += (key.empty() ? "" : ", ") + std::string(column.name);
        }
    }
    return sql + ", UNIQUE (" + key + "))";
}

bool Bind(sqlite3_stmt* statement, const std::vector<ColumnValue>& values) {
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
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

}  // namespace

struct SqliteStore::Statements {
    Statement begin, commit, rollback, put, withdraw;
};

SqliteStore::SqliteStore(sqlite3* db, std::string path, const WriterIdentity& writer)
    : RecordStore(writer),
      db_(db),
      path_(std::move(path)),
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
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, path, writer));
    const auto fail = [&](const std::string& why) {
        *error = path + ": " + why;
        return nullptr;
    };
    if (rc != SQLITE_OK) return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A file that cannot be written opens read-only without a word: refused here, not at the
    // first card.
    if (sqlite3_db_readonly(db, "main") == 1) return fail("the file cannot be written");
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(busy.count()));
    // WAL: writers append to the log and readers (a quality engineer's query) never block them.
    // synchronous=FULL syncs the log at every commit, so a record that was said to be kept
    // survives a power cut (NORMAL, WAL's usual, may lose the last commits).
    // Nothing is changed in a file that is no store of this version's: its schema first.
    std::string why;
    if (!store->CheckSchema(&why)) return fail(why);
    std::string mode;
    char* message = nullptr;
    const auto take_mode = [](void* into, int, char** values, char**) {
        *static_cast<std::string*>(into) = values[0] ? values[0] : "";
        return 0;
    };
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", take_mode, &mode, &message) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string why = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return fail(why);
    }
    // A file system without the shared memory WAL needs (a network one) keeps the old journal:
    // several writers could not share the file safely there.
    if (mode != "wal") {
        return fail("the file cannot be kept in WAL mode here (journal mode " + mode +
                    "): keep the records on a local disk");
    }
    if (!store->MakeSchema(&why) || !store->Prepare(&why) || !store->MarkUnfinished(&why) ||
        !store->NumberAfterLastCard(&why)) {
        return fail(why);
    }
    return store;
}

bool SqliteStore::CheckSchema(std::string* error) {
    Statement statement;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement.handle, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(statement.handle) != SQLITE_ROW) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    const int version = sqlite3_column_int(statement.handle, 0);
    if (version > kSchemaVersion) {
        *error = "the records were written by a later version of this program (schema " +
                 std::to_string(version) + ")";
        return false;
    }
    return true;
}

bool SqliteStore::MakeSchema(std::string* error) {
    // One writer at a time makes the table, and checks again that no later version has made it
    // meanwhile; the others see it made.
    const auto run = [&](const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
        *error = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    };
    if (!run("BEGIN IMMEDIATE")) return false;
    const bool made =
        CheckSchema(error) && run(CreateTable()) &&
        run("CREATE INDEX IF NOT EXISTS cards_status ON cards (status, writer_host)") &&
        run("PRAGMA user_version = " + std::to_string(kSchemaVersion)) && run("COMMIT");
    if (!made) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return made;
}

bool SqliteStore::Prepare(std::string* error) {
    const auto prepare = [&](Statement& statement, const std::string& sql) {
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement.handle,
                               nullptr) == SQLITE_OK) {
            return true;
        }
        *error = sqlite3_errmsg(db_);
        return false;
    };
    // IMMEDIATE: the write lock is taken at the start, waiting up to the busy timeout; a
    // transaction that read first could not wait for it.
    return prepare(statements_->begin, "BEGIN IMMEDIATE") &&
           prepare(statements_->commit, "COMMIT") && prepare(statements_->rollback, "ROLLBACK") &&
           prepare(statements_->put, PutRowStatement("cards", Placeholder)) &&
           prepare(statements_->withdraw, WithdrawRowStatement("cards", Placeholder));
}

namespace {

// Runs `statement` to its end, with its bindings cleared after.
bool Step(sqlite3_stmt* statement) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE;
}

}  // namespace

bool SqliteStore::Put(const CardRow& row, std::string* error) {
    const auto fail = [&] {
        *error = path_ + ": " + sqlite3_errmsg(db_);
        // A failed commit may leave the transaction open: it goes whole.
        if (!sqlite3_get_autocommit(db_)) Step(statements_->rollback.handle);
        return false;
    };
    if (!Step(statements_->begin.handle)) return fail();
    if (!Bind(statements_->put.handle, ColumnValues(row))) return fail();
    if (!Step(statements_->put.handle)) return fail();
    if (!Step(statements_->commit.handle)) return fail();
    return true;
}

bool SqliteStore::Withdraw(const CardRow& row, std::string* error) {
    // A failed transaction here was rolled back whole: a Start that failed left no row. The
    // withdrawal is made all the same, so that a store never holds a row for a card that did
    // not start.
    const auto fail = [&] {
        *error = path_ + ": " + sqlite3_errmsg(db_);
        if (!sqlite3_get_autocommit(db_)) Step(statements_->rollback.handle);
        return false;
    };
    if (!Step(statements_->begin.handle)) return fail();
    if (!Bind(statements_->withdraw.handle, KeyValues(row))) return fail();
    if (!Step(statements_->withdraw.handle)) return fail();
    if (!Step(statements_->commit.handle)) return fail();
    return true;
}

bool SqliteStore::NumberAfterLastCard(std::string* error) {
    const WriterIdentity& me = Writer();
    Statement last;
    if (sqlite3_prepare_v2(db_,
                           "SELECT coalesce(max(writer_card), 0) FROM cards "
                           "WHERE writer_host = ?1 AND writer_pid = ?2 AND writer_key = ?3",
                           -1, &last.handle, nullptr) != SQLITE_OK ||
        !Bind(last.handle, {me.host, me.pid, me.key}) || sqlite3_step(last.handle) != SQLITE_ROW) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    NumberAfter(sqlite3_column_int64(last.handle, 0));
    return true;
}

bool SqliteStore::MarkUnfinished(std::string* error) {
    const WriterIdentity& me = Writer();
    Statement writers, mark;
    const auto fail = [&] {
        *error = sqlite3_errmsg(db_);
        if (!sqlite3_get_autocommit(db_)) Step(statements_->rollback.handle);
        return false;
    };
    if (sqlite3_prepare_v2(db_,
                           "SELECT DISTINCT writer_pid, writer_key FROM cards "
                           "WHERE status = ?1 AND writer_host = ?2",
                           -1, &writers.handle, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "UPDATE cards SET status = ?1, result = ?2, reason = ?3 "
                           "WHERE status = ?4 AND writer_host = ?5 AND writer_pid = ?6 "
                           "AND writer_key = ?7",
                           -1, &mark.handle, nullptr) != SQLITE_OK) {
        return fail();
    }
    // Only rows of this host: a process id means nothing on another machine.
    if (!Step(statements_->begin.handle)) return fail();
    Bind(writers.handle, {std::string(kStatusStarted), me.host});
    std::vector<std::pair<std::int64_t, std::string>> dead;
    int rc;
    while ((rc = sqlite3_step(writers.handle)) == SQLITE_ROW) {
        const std::int64_t pid = sqlite3_column_int64(writers.handle, 0);
        const unsigned char* key = sqlite3_column_text(writers.handle, 1);
        std::string run = key ? reinterpret_cast<const char*>(key) : "";
        if (!(pid == me.pid && run == me.key) && !WriterRuns(pid, run)) {
            dead.emplace_back(pid, std::move(run));
        }
    }
    if (rc != SQLITE_DONE) return fail();
    for (const auto& [pid, run] : dead) {
        Bind(mark.handle,
             {std::string(kStatusUnfinished), UnfinishedResult(), UnfinishedReason(me.host, pid),
              std::string(kStatusStarted), me.host, pid, run});
        if (!Step(mark.handle)) return fail();
    }
    return Step(statements_->commit.handle) || fail();
}
