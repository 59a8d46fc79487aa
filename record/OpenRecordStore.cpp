#include <chrono>

#include "record/RecordStore.h"
#include "record/SqliteStore.h"
#ifdef KCW_RECORD_POSTGRES
#include "record/PostgresStore.h"
#endif

namespace {

bool NamesPostgres(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

}  // namespace

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& target,
                                             const WriterIdentity& writer, std::string* error) {
    if (NamesPostgres(target)) {
#ifdef KCW_RECORD_POSTGRES
        return PostgresStore::Open(target, writer.host, writer.pid, error);
#else
        *error =
            "this build has no PostgreSQL store (the Windows build has no libpq); keep the "
            "records in an SQLite file";
        return nullptr;
#endif
    }
    // Long enough for the other writers of a busy station's file to have their turn: a card
    // that waits for its row is better than a row given up.
    constexpr std::chrono::seconds kBusy{30};
    return SqliteStore::Open(target, writer, kBusy, error);
}
