// --log FILE: one JSON line per card, for those who ship logs with their own tools. Every record
// opens the file by its path (a rotated or deleted file is followed: the record goes to the file
// that has the name now), takes an advisory lock that every writer of the file shares, writes the
// line whole in one write at the end, cuts back a write that was short (the file ends with a
// whole line again) and syncs the data to the disk before it says the record is written. One
// implementation per system (JsonLinesLogPosix.cpp, JsonLinesLogWin32.cpp).
#pragma once

#include <memory>
#include <string>

class JsonLinesLog {
public:
    // Checks that `path` can be opened for appending (made when missing). nullptr, with the
    // reason, when it cannot.
    static std::unique_ptr<JsonLinesLog> Open(const std::string& path, std::string* error);

    // Appends `line` (one line, ending in "\n"). False, with the reason, when it was not written
    // whole and synced; the file is left as it was then.
    bool Append(const std::string& line, std::string* error) const;

    const std::string& Path() const { return path_; }

private:
    explicit JsonLinesLog(std::string path) : path_(std::move(path)) {}
    std::string path_;
};
