// --log: one JSON line per card as it ends, appended whole to a file that several writers may
// share.
#pragma once

#include <memory>
#include <string>

#include "station/Station.h"
#include "cli/System.h"
#include "windows/WindowRun.h"
#include "cards/Writer.h"

// The record of one ended card, a JSON line: when, where, which image, how it ended; with
// `count` (--repeat), which card of its port and of the station it was.
std::string CardRecord(const Options& options, const WriteOutcome& outcome, const CardStatus& card,
                       const StationCount* count);

// The record of a run started from a window, the same line as a card's of korvex-write.
std::string WindowRunRecord(const WindowRun::Record& run);
// A window's --log FILE: opens `path` for appending and appends the record of each run that
// `run` makes; a record that cannot be written is said in a box. False, with the reason, when
// the file cannot be opened.
bool KeepWindowLog(WindowRun& run, const std::string& path, std::string* error);

class CardLog {
public:
    // nullptr, with the reason in `error`, when the file cannot be opened for appending.
    static std::unique_ptr<CardLog> Open(const std::string& path, std::string* error);

    // Appends a card's record (CardRecord); false, with the reason, when it was not written
    // whole.
    bool Append(const std::string& record, std::string* error) {
        return file_->Append(record, error);
    }

private:
    explicit CardLog(std::unique_ptr<AppendFile> file) : file_(std::move(file)) {}
    std::unique_ptr<AppendFile> file_;
};
