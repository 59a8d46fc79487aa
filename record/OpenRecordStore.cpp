#include <chrono>

#include "record/PostgresStore.h"
#include "record/RecordStore.h"
#include "record/SqliteStore.h"

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& target,
                                             const WriterIdentity& writer, std::string* error) {
    if (PostgresStore::Names(target)) {
        return PostgresStore::Open(target, writer.host, writer.pid, error);
    }
    // Long enough for the other writers of a busy station's file to have their turn: a card
    // that waits for its row is better than a row given up.
    constexpr std::chrono::seconds kBusy{30};
    return SqliteStore::Open(target, writer, kBusy, error);
}
