#include "record/RecordKeeper.h"

bool RecordKeeper::CardStarts(CardRow& row) {
    if (!Resume()) return false;
    std::string why;
    if (store_ && !store_->Start(row, &why)) {
        usedUp_ = store_->UsedUp();
        why_ = usedUp_ ? why : Named(store_->Where(), why);
        return false;
    }
    return true;
}

bool RecordKeeper::CardEnded(const CardRow& row, const std::string& line) {
    // A change that fails waits in the store; Resume tries it again with the log's line.
    std::string ignored;
    if (store_) store_->Finish(row, &ignored);
    if (log_) lines_.push_back(line);
    return Resume();
}

bool RecordKeeper::CardNeverCame(const CardRow& row) {
    std::string ignored;
    if (store_) store_->Forget(row, &ignored);  // a failure waits in the store
    return Resume();
}

bool RecordKeeper::Resume() {
    // Each on its own: a log that works keeps its lines while the store is out, and the other
    // way round.
    std::string why, reasons;
    if (store_ && !store_->Retry(&why)) reasons = Named(store_->Where(), why);
    while (!lines_.empty()) {
        if (!log_->Append(lines_.front(), &why)) {
            reasons += (reasons.empty() ? "" : "; ") + Named(log_->Path(), why);
            break;
        }
        lines_.pop_front();
    }
    // Numbers used up are looked for again at the next card: another writer may have given some
    // back.
    usedUp_ = false;
    why_ = reasons;
    return why_.empty();
}

std::string RecordKeeper::Mark() const {
    if (usedUp_) return why_;
    return why_.empty() ? std::string() : "records are not being kept: " + why_;
}

std::string RecordKeeper::Named(const std::string& where, const std::string& why) {
    // The store's reasons name their file already.
    return why.rfind(where, 0) == 0 ? why : where + ": " + why;
}
