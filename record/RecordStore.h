// A store of card rows that loses none: a card's row is made when it starts (status "started")
// and changed when it ends, each change one transaction that is kept whole or not at all. A
// writer that dies mid-card leaves rows that the next writer to open the store marks
// "unfinished".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "record/CardRow.h"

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
    // its cards (both set in `row`). False, with the reason, when the row is not kept: the card
    // must not start then. Changes still waiting are made first; while one cannot be, no card
    // starts.
    bool Start(CardRow& row, std::string* error);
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
    std::deque<Change> waiting_;
};

// Opens the store that `target` names: a "postgresql://" or "postgres://" connection string is a
// PostgreSQL database, anything else an SQLite file (made when missing). nullptr, with the reason,
// when it cannot be opened or this build has no such store.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& target,
                                             const WriterIdentity& writer, std::string* error);
