#include "record/RecordStore.h"

#include "record/CardColumns.h"

bool RecordStore::Start(CardRow& row, std::string* error) {
    if (!MakeWaitingChanges(error)) return false;
    row.writer_host = writer_.host;
    row.writer_pid = writer_.pid;
    row.writer_key = writer_.key;
    row.writer_card = ++cards_;
    row.status = kStatusStarted;
    if (Put(row, error)) return true;
    // The card does not start; should the row have been kept after all, it goes.
    waiting_.push_back({row, true});
    return false;
}

bool RecordStore::Finish(const CardRow& row, std::string* error) {
    waiting_.push_back({row, false});
    return MakeWaitingChanges(error);
}

bool RecordStore::Forget(const CardRow& row, std::string* error) {
    waiting_.push_back({row, true});
    return MakeWaitingChanges(error);
}

bool RecordStore::Retry(std::string* error) {
    return MakeWaitingChanges(error);
}

bool RecordStore::MakeWaitingChanges(std::string* error) {
    // In order: a card's end never goes before its start, nor a withdrawal before its row.
    while (!waiting_.empty()) {
        const Change& change = waiting_.front();
        if (!(change.withdraw ? Withdraw(change.row, error) : Put(change.row, error))) {
            return false;
        }
        waiting_.pop_front();
    }
    return true;
}
