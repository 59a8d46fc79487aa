#include "record/RecordStore.h"

#include <algorithm>

#include "record/CardColumns.h"

bool RecordStore::Start(CardRow& row, std::string* error) {
    if (!MakeWaitingChanges(error)) return false;
    row.writer_host = writer_.host;
    row.writer_pid = writer_.pid;
    row.writer_key = writer_.key;
    row.writer_card = ++cards_;
    row.status = kStatusStarted;
    usedUp_ = false;
    if (pool_ ? PutNumbered(row, *pool_, &usedUp_, error) : Put(row, error)) return true;
    if (usedUp_) {
        *error = UsedUpText(*pool_);
        --cards_;  // no row was made: the next card takes its number
        return false;
    }
    // The card does not start; should the row have been kept after all, it goes.
    waiting_.push_back({row, true});
    return false;
}

std::optional<std::int64_t> RecordStore::SerialsLeft(std::string* error) {
    if (!pool_) return std::nullopt;
    std::set<std::string> taken;
    const auto count = TakenCount(*pool_, &taken, error);
    if (!count) return std::nullopt;
    if (!pool_->IsList()) return pool_->Count() - *count;
    return static_cast<std::int64_t>(
        std::count_if(pool_->list.begin(), pool_->list.end(),
                      [&](const std::string& value) { return !taken.count(value); }));
}

bool RecordStore::GiveNumber(const SerialPool& pool, std::optional<std::int64_t> lowestFree,
                             const std::set<std::string>& taken, CardRow& row) {
    const std::optional<std::int64_t> index =
        pool.IsList() ? pool.FirstFreeOfList(taken) : lowestFree;
    if (!index || (!pool.IsList() && (*index < pool.first || *index > pool.last))) return false;
    row.serial = pool.TextOf(*index);
    row.serial_pool = pool.Name();
    row.serial_index = *index;
    row.serial_state = kSerialAllocated;
    return true;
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
