// What keeps a station's records: the store (a row per card, from its start) and the log (a line
// per card as it ends), either or both. A record that cannot be kept stops the station from
// starting cards: it waits here, and Resume keeps it once the store or the log works again. The
// running cards still end and have their records wait in turn.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "record/CardRow.h"
#include "record/JsonLinesLog.h"
#include "record/RecordStore.h"

class RecordKeeper {
public:
    // Either may be nullptr (no --records, no --log).
    RecordKeeper(std::unique_ptr<RecordStore> store, std::unique_ptr<JsonLinesLog> log)
        : store_(std::move(store)), log_(std::move(log)) {}

    // A card is about to start: its row is made, with its own number when the store gives
    // them (UseSerials). False when records are not being kept (what waits could not be kept
    // first, or the row cannot be) or no number is left: the card must not start.
    bool CardStarts(CardRow& row);
    // The numbers the store gives the cards from now on (nullptr: none); needs a store.
    void UseSerials(const SerialPool* pool) {
        if (store_) store_->UseSerials(pool);
    }
    // How many numbers no card has yet; nothing, with the reason, when that cannot be asked.
    std::optional<std::int64_t> SerialsLeft(std::string* error) {
        return store_ ? store_->SerialsLeft(error) : std::nullopt;
    }
    // A card has ended: its row's end and its log line. False when either is not kept yet: it
    // waits, and no card starts until Resume has kept it.
    bool CardEnded(const CardRow& row, const std::string& line);
    // The card CardStarts made the row for never came (its port was stopped while it waited
    // for it): the row goes. False when that waits.
    bool CardNeverCame(const CardRow& row);
    // Keeps what waits; true once nothing does (cards may start again).
    bool Resume();

    // "records are not being kept: WHY" while something waits or the last change failed, "no
    // serial number is left: ..." once the last card found none; empty while cards may start.
    std::string Mark() const;
    bool Kept() const { return why_.empty(); }

private:
    static std::string Named(const std::string& where, const std::string& why);

    std::unique_ptr<RecordStore> store_;
    std::unique_ptr<JsonLinesLog> log_;
    std::deque<std::string> lines_;  // log lines not written yet, in order
    std::string why_;
    bool usedUp_ = false;  // why_ is that no number is left
};
