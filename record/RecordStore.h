// A store of card rows that loses none: a card's row is made when it starts (status "started")
// and changed when it ends, each change one transaction that is kept whole or not at all. A
// writer that dies mid-card leaves rows that the next writer to open the store marks
// "unfinished".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "record/CardRow.h"
#include "record/SerialPool.h"

// Who writes: the host, the process and a key that tells this run of the process from an
// earlier one that had the same id.
struct WriterIdentity {
    std::string host;
    std::int64_t pid = 0;
    std::string key;
};

// One thread at a time.
class RecordStore {
public:
    virtual ~RecordStore() = default;

    // Makes the card's row, status "started", with this writer's identity and the next number of
    // its cards (both set in `row`); with a pool (UseSerials), the card's own number too, given
    // in the same transaction: the lowest of the range (or the first of the list) that no card
    // of any writer of the store has. False, with the reason, when the row is not kept, or no
    // number is left (UsedUp): the card must not start then. Changes still waiting are made
    // first; while one cannot be, no card starts.
    bool Start(CardRow& row, std::string* error);
    // The last Start found every number of the pool given.
    bool UsedUp() const { return usedUp_; }
    // The numbers the cards are given from now on; nullptr: none. The pool must outlive its use.
    void UseSerials(const SerialPool* pool) { pool_ = pool; }
    // How many numbers of the pool no card has; nothing, with the reason, when the store cannot
    // be asked.
    std::optional<std::int64_t> SerialsLeft(std::string* error);
    // Records the card's end on the row Start made. False, with the reason, when the change could
    // not be made now: it waits, and is made by the next Retry, Start or Finish that gets through.
    bool Finish(const CardRow& row, std::string* error);
    // The card that Start made the row for never came (a port that waited for its next card
    // was stopped first): its row goes. False, with the reason, when that waits.
    bool Forget(const CardRow& row, std::string* error);
    // Makes the changes that wait; true once none is left.
    bool Retry(std::string* error);
    // How many changes wait.
    std::size_t Waiting() const { return waiting_.size(); }

    // What the store is, for messages: a file's path or a database's connection string.
    virtual std::string Where() const = 0;

protected:
    explicit RecordStore(WriterIdentity writer) : writer_(std::move(writer)) {}
    const WriterIdentity& Writer() const { return writer_; }
    // The number of this writer's last card in the store, when it had some already (the same
    // process opening the store again): its next card goes on from there.
    void NumberAfter(std::int64_t last) { cards_ = last; }

    // The row's whole state in one transaction; false, with the reason, when it is not kept.
    virtual bool Put(const CardRow& row, std::string* error) = 0;
    // Put for a starting card, with its number (GiveNumber, from what the store holds now)
    // given to it in the same transaction; false with `usedUp` set when none is left. Two
    // writers may pick one number at once: the store's unique index lets one of them keep it,
    // and the other picks again.
    virtual bool PutNumbered(CardRow& row, const SerialPool& pool, bool* usedUp,
                             std::string* error) = 0;
    // How many numbers from `first` to `last` cards have (the range form), or which the pool's
    // cards have (the list form, in `taken`).
    virtual std::optional<std::int64_t> TakenCount(const SerialPool& pool,
                                                   std::set<std::string>* taken,
                                                   std::string* error) = 0;
    // Sets the number that the range's `lowestFree` or the list's first value not `taken` is in
    // `row`, as allocated; false when none is left.
    static bool GiveNumber(const SerialPool& pool, std::optional<std::int64_t> lowestFree,
                           const std::set<std::string>& taken, CardRow& row);
    // Removes, in one transaction, the row a Start may have left when it failed in a way that
    // cannot tell whether the row was kept (a connection lost at the commit).
    virtual bool Withdraw(const CardRow& row, std::string* error) = 0;

private:
    struct Change {
        CardRow row;
        bool withdraw = false;
    };
    bool MakeWaitingChanges(std::string* error);

    WriterIdentity writer_;
    std::int64_t cards_ = 0;
    const SerialPool* pool_ = nullptr;
    bool usedUp_ = false;
    std::deque<Change> waiting_;
};

// Opens the store that `target` names: a "postgresql://" or "postgres://" connection string is a
// PostgreSQL database, anything else an SQLite file (made when missing). nullptr, with the reason,
// when it cannot be opened or this build has no such store.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& target,
                                             const WriterIdentity& writer, std::string* error);
