#include "record/PostgresStore.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "record/CardColumns.h"

namespace {

// The class of this program's advisory locks (two-key form, so that other programs' locks in the
// same database are not met): key 0 makes the schema, key N is held by writer N's session while
// it lives. The next class holds a pool of numbers (by its name's hash) while a writer picks one.
constexpr int kLockClass = 0x4B435752;

std::string Placeholder(int n) {
    return "$" + std::to_string(n);
}

// libpq's message on one line, as a reason is shown.
std::string Trimmed(const std::string& message) {
    std::string text;
    for (const char c : message) {
        if (c == '\n' || c == '\t') {
            if (!text.empty() && text.back() != ' ') text += ' ';
        } else {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A result that is freed with its owner.
struct Result {
    PGresult* handle;
    explicit Result(PGresult* result) : handle(result) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { PQclear(handle); }
    bool Ok() const {
        const ExecStatusType status = PQresultStatus(handle);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
};

// Parameters as text, NULL as a null pointer: the server converts them to the columns' types.
struct Parameters {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    explicit Parameters(const std::vector<ColumnValue>& row) {
        texts.reserve(row.size());
        for (const ColumnValue& value : row) {
            if (const auto* text = std::get_if<std::string>(&value)) {
                texts.push_back(*text);
            } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
                texts.push_back(std::to_string(*integer));
            } else if (const auto* real = std::get_if<double>(&value)) {
                char number[32];
                std::snprintf(number, sizeof number, "%.17g", *real);
                texts.push_back(number);
            } else if (const auto* boolean = std::get_if<bool>(&value)) {
                texts.push_back(*boolean ? "true" : "false");
            } else {
                texts.push_back({});
            }
        }
        for (std::size_t i = 0; i < row.size(); ++i) {
            values.push_back(std::holds_alternative<std::monostate>(row[i]) ? nullptr
                                                                            : texts[i].c_str());
        }
    }
};

Result Exec(pg_conn* connection, const std::string& sql, const std::vector<ColumnValue>& row = {}) {
    const Parameters parameters(row);
    return Result(PQexecParams(connection, sql.c_str(), static_cast<int>(row.size()), nullptr,
                               parameters.values.data(), nullptr, nullptr, 0));
}

std::string ColumnType(ColumnKind kind) {
    static const char* const types[] = {"text", "bigint", "double precision", "boolean"};
    return types[static_cast<int>(kind)];
}

std::string CreateTable() {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS cards (id bigint GENERATED ALWAYS AS IDENTITY "
        "PRIMARY KEY";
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

}  // namespace

bool PostgresStore::CheckConnectionString(const std::string& conninfo, std::string* error) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
    if (!options) {
        *error =
            "the connection string cannot be read: " + Trimmed(message ? message : "out of memory");
        PQfreemem(message);
        return false;
    }
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::string(option->keyword) == "password" && option->val && *option->val) {
            password = true;
        }
    }
    PQconninfoFree(options);
    if (password) {
        // A command line is shown to every user of the machine (ps) and kept in shell histories,
        // and the connection string is said in messages: a password there is a password given
        // away.
        *error =
            "the connection string carries a password; put it in a password file instead "
            "(passfile=FILE in the connection string, or ~/.pgpass)";
    }
    return !password;
}

PostgresStore::PostgresStore(pg_conn* connection, std::string conninfo,
                             const WriterIdentity& writer)
    : RecordStore(writer),
      connection_(connection),
      conninfo_(std::move(conninfo)),
      put_(PutRowStatement("cards", Placeholder)),
      withdraw_(WithdrawRowStatement("cards", Placeholder)) {}

PostgresStore::~PostgresStore() {
    PQfinish(connection_);
}

std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& conninfo,
                                                   const std::string& host, std::int64_t pid,
                                                   std::string* error) {
    const auto fail = [&](const std::string& why) {
        *error = conninfo + ": " + why;
        return nullptr;
    };
    std::string why;
    // Said without the connection string: it may be the password itself.
    if (!CheckConnectionString(conninfo, error)) return nullptr;
    // Defaults first: what the connection string says wins over them.
    const char* const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {"10", "korvex-write", conninfo.c_str(), nullptr};
    pg_conn* connection = PQconnectdbParams(keywords, values, 1);
    if (!connection) return fail("out of memory");
    // The server's notices ("already exists, skipping") are not for the station's terminal.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    if (PQstatus(connection) != CONNECTION_OK) {
        why = Trimmed(PQerrorMessage(connection));
        PQfinish(connection);
        return fail(why);
    }
    const auto sql_error = [&] { return fail(Trimmed(PQerrorMessage(connection))); };

    // The schema, made by one writer at a time.
    {
        Result begin = Exec(connection, "BEGIN");
        Result lock =
            Exec(connection, "SELECT pg_advisory_xact_lock($1, 0)", {std::int64_t{kLockClass}});
        Result table = Exec(connection, CreateTable());
        Result index =
            Exec(connection, "CREATE INDEX IF NOT EXISTS cards_status ON cards (status)");
        Result writers = Exec(connection, "CREATE SEQUENCE IF NOT EXISTS cards_writers");
        Result schema =
            Exec(connection, "CREATE TABLE IF NOT EXISTS cards_schema (version integer NOT NULL)");
        Result version = Exec(connection, "SELECT max(version) FROM cards_schema");
        if (!begin.Ok() || !lock.Ok() || !table.Ok() || !index.Ok() || !writers.Ok() ||
            !schema.Ok() || !version.Ok()) {
            PQfinish(connection);
            return sql_error();
        }
        const int found =
            PQgetisnull(version.handle, 0, 0) ? 0 : std::atoi(PQgetvalue(version.handle, 0, 0));
        if (found > kSchemaVersion) {
            PQfinish(connection);
            return fail("the records were written by a later version of this program (schema " +
                        std::to_string(found) + ")");
        }
        // A database of an earlier schema gains the columns it lacks (empty in its old rows).
        for (const CardColumn& column : CardColumns()) {
            if (found >= kSchemaVersion) break;
            if (column.key) continue;
            if (!Exec(connection, std::string("ALTER TABLE cards ADD COLUMN IF NOT EXISTS ") +
                                      column.name + " " + ColumnType(column.kind))
                     .Ok()) {
                PQfinish(connection);
                return sql_error();
            }
        }
        for (const std::string& sql : SerialIndexStatements()) {
            if (!Exec(connection, sql).Ok()) {
                PQfinish(connection);
                return sql_error();
            }
        }
        if (found < kSchemaVersion && (!Exec(connection, "DELETE FROM cards_schema").Ok() ||
                                       !Exec(connection, "INSERT INTO cards_schema VALUES ($1)",
                                             {std::int64_t{kSchemaVersion}})
                                            .Ok())) {
            PQfinish(connection);
            return sql_error();
        }
        if (!Exec(connection, "COMMIT").Ok()) {
            PQfinish(connection);
            return sql_error();
        }
    }
    // This writer's number, and its lock held as long as its session lives.
    Result number = Exec(connection, "SELECT nextval('cards_writers')");
    if (!number.Ok()) {
        PQfinish(connection);
        return sql_error();
    }
    const std::string key = PQgetvalue(number.handle, 0, 0);
    std::unique_ptr<PostgresStore> store(
        new PostgresStore(connection, conninfo, WriterIdentity{host, pid, key}));
    if (!store->Connected(&why) || !store->MarkUnfinished(&why)) return fail(why);
    return store;
}

bool PostgresStore::Connected(std::string* error) {
    if (PQstatus(connection_) != CONNECTION_OK) {
        // Lost: connect again, and take this writer's lock again in the new session.
        PQreset(connection_);
        if (PQstatus(connection_) != CONNECTION_OK) {
            *error =
                "the connection to the database is lost: " + Trimmed(PQerrorMessage(connection_));
            return false;
        }
        held_ = false;
    }
    if (held_) return true;
    if (!Exec(connection_, "SELECT pg_advisory_lock($1, $2::integer)",
              {std::int64_t{kLockClass}, Writer().key})
             .Ok()) {
        *error = Trimmed(PQerrorMessage(connection_));
        return false;
    }
    held_ = true;
    return true;
}

bool PostgresStore::MarkUnfinished(std::string* error) {
    // A writer's rows are its own while its session holds its lock. Whoever gets the lock of a
    // writer with rows still "started" knows that writer's session has ended, on any host, and
    // marks them in the same transaction that holds the lock.
    Result begin = Exec(connection_, "BEGIN");
    Result writers = Exec(connection_,
                          "SELECT DISTINCT writer_key, writer_host, writer_pid FROM cards "
                          "WHERE status = $1 AND writer_key <> $2",
                          {std::string(kStatusStarted), Writer().key});
    const auto fail = [&] {
        *error = Trimmed(PQerrorMessage(connection_));
        Exec(connection_, "ROLLBACK");
        return false;
    };
    if (!begin.Ok() || !writers.Ok()) return fail();
    for (int i = 0; i < PQntuples(writers.handle); ++i) {
        const std::string key = PQgetvalue(writers.handle, i, 0);
        const std::string host = PQgetvalue(writers.handle, i, 1);
        const std::int64_t pid = std::atoll(PQgetvalue(writers.handle, i, 2));
        Result gone = Exec(connection_, "SELECT pg_try_advisory_xact_lock($1, $2::integer)",
                           {std::int64_t{kLockClass}, key});
        if (!gone.Ok()) return fail();
        if (std::string(PQgetvalue(gone.handle, 0, 0)) != "t") continue;
        if (!Exec(connection_,
                  "UPDATE cards SET status = $1, result = $2, reason = $3, " +
                      UnfinishedSerialAssignment() + " WHERE status = $4 AND writer_key = $5",
                  {std::string(kStatusUnfinished), UnfinishedResult(), UnfinishedReason(host, pid),
                   std::string(kStatusStarted), key})
                 .Ok()) {
            return fail();
        }
    }
    if (!Exec(connection_, "COMMIT").Ok()) return fail();
    return true;
}

bool PostgresStore::Change(const std::string& sql, const std::vector<ColumnValue>& values,
                           std::string* error) {
    // A connection found broken by the change itself (the server restarted while the station
    // was idle) is made again once and the change made again: every change can be made twice
    // without doubling a row.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!Connected(error)) return false;
        if (Exec(connection_, sql, values).Ok()) return true;
        *error = Trimmed(PQerrorMessage(connection_));
        if (PQstatus(connection_) == CONNECTION_OK) return false;
    }
    return false;
}

bool PostgresStore::Put(const CardRow& row, std::string* error) {
    // One statement, one transaction of its own.
    return Change(put_, ColumnValues(row), error);
}

bool PostgresStore::Withdraw(const CardRow& row, std::string* error) {
    return Change(withdraw_, KeyValues(row), error);
}

bool PostgresStore::ReadPool(const SerialPool& pool, std::optional<std::int64_t>* lowestFree,
                             std::set<std::string>* taken) {
    Result read = pool.IsList() ? Exec(connection_, TakenStatement(Placeholder), {pool.Name()})
                                : Exec(connection_, LowestFreeStatement(Placeholder),
                                       {pool.Name(), pool.first, pool.last});
    if (!read.Ok()) return false;
    for (int i = 0; i < PQntuples(read.handle); ++i) {
        if (PQgetisnull(read.handle, i, 0)) continue;
        if (pool.IsList()) {
            taken->insert(PQgetvalue(read.handle, i, 0));
        } else {
            *lowestFree = std::atoll(PQgetvalue(read.handle, i, 0));
        }
    }
    return true;
}

bool PostgresStore::PutNumbered(CardRow& row, const SerialPool& pool, bool* usedUp,
                                std::string* error) {
    // The number is picked and the row made in one transaction, under the pool's lock. The
    // unique index is what keeps one number on one card all the same (a writer of another
    // version, a row made otherwise): an insert that meets it (SQLSTATE 23505) picks again,
    // seeing that row.
    constexpr int kRounds = 64;
    *usedUp = false;
    for (int round = 0; round < kRounds; ++round) {
        if (!Connected(error)) return false;
        const auto fail = [&] {
            *error = Trimmed(PQerrorMessage(connection_));
            Exec(connection_, "ROLLBACK");
            return false;
        };
        if (!Exec(connection_, "BEGIN").Ok()) return fail();
        // Writers of one pool pick one at a time (the lock goes with the transaction), so that
        // many stations at once do not pick the same number round after round.
        if (!Exec(connection_, "SELECT pg_advisory_xact_lock($1, hashtext($2))",
                  {std::int64_t{kLockClass + 1}, pool.Name()})
                 .Ok()) {
            return fail();
        }
        std::optional<std::int64_t> lowestFree;
        std::set<std::string> taken;
        if (!ReadPool(pool, &lowestFree, &taken)) return fail();
        if (!GiveNumber(pool, lowestFree, taken, row)) {
            Exec(connection_, "ROLLBACK");
            *usedUp = true;
            *error = UsedUpText(pool);
            return false;
        }
        Result put = Exec(connection_, put_, ColumnValues(row));
        if (!put.Ok()) {
            const char* state = PQresultErrorField(put.handle, PG_DIAG_SQLSTATE);
            const bool taken_meanwhile = state && std::string(state) == "23505";
            fail();
            if (taken_meanwhile) continue;
            return false;
        }
        if (Exec(connection_, "COMMIT").Ok()) return true;
        return fail();
    }
    *error = "no number could be kept for the card: other writers took each one first (" +
             std::to_string(kRounds) + " times)";
    return false;
}

std::optional<std::int64_t> PostgresStore::TakenCount(const SerialPool& pool,
                                                      std::set<std::string>* taken,
                                                      std::string* error) {
    if (!Connected(error)) return std::nullopt;
    if (pool.IsList()) {
        std::optional<std::int64_t> unused;
        if (ReadPool(pool, &unused, taken)) return 0;
    } else {
        Result count = Exec(connection_, TakenCountStatement(Placeholder),
                            {pool.Name(), pool.first, pool.last});
        if (count.Ok()) return std::atoll(PQgetvalue(count.handle, 0, 0));
    }
    *error = Trimmed(PQerrorMessage(connection_));
    return std::nullopt;
}
