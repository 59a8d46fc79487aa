// The record of one run that ended (--log): a plain record of its facts, filled by whoever ran
// it (a card's process, a window), and its one JSON line, appended whole to a file that several
// writers may share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "record/RecordFile.h"
#include "record/ResultJson.h"

struct RunRecord {
    std::string time;     // when it ended: UTC, ISO 8601 with milliseconds
    std::string host;     // this machine's name
    std::string version;  // this program's
    std::string port;     // as given
    std::string label;    // the slot's name (--label), "" for none
    std::string device;   // the device it stands for
    // What the system knows of the port's adapter, and its names that survive re-plugging.
    std::string serialNumber, description, byId, byPath;
    std::string image;  // the file, as named
    std::int64_t imageBytes = 0;
    std::string imageSha256;
    std::string tail;            // the tail's name ("ramp", "erased")
    std::string receivedSha256;  // the image as the card was given it (its own number in place)
    // Its own number (--serial) and what became of it (held, returned, unknown); empty without.
    std::string serial, serialState;
    RunResultFacts result;
    // --repeat: which card of its port and of the station it was.
    struct Counts {
        long portCard = 0, stationCard = 0;
    };
    std::optional<Counts> counts;
};

// A record stamped with the time now, this machine's name and this program's version; the rest
// is the runner's to fill.
RunRecord StampedRunRecord();

// The record as one JSON line, ending in "\n". The card cannot be read back, so "read_back" is
// always false.
std::string RecordLine(const RunRecord& record);

// A --log file, opened for appending.
class CardLog {
public:
    // nullptr, with the reason in `error`, when the file cannot be opened for appending.
    static std::unique_ptr<CardLog> Open(const std::string& path, std::string* error);

    // Appends a record's line (RecordLine); false, with the reason, when it was not written
    // whole.
    bool Append(const std::string& line, std::string* error) { return file_->Append(line, error); }

private:
    explicit CardLog(std::unique_ptr<AppendFile> file) : file_(std::move(file)) {}
    std::unique_ptr<AppendFile> file_;
};
