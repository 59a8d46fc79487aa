// What a record needs of the system: a file that records are appended to whole, this machine's
// name and the time now. One implementation per system (RecordFilePosix.cpp,
// RecordFileWin32.cpp).
#pragma once

#include <memory>
#include <string>

// A file that records are appended to whole: opened for appending (created when missing), and
// each Append is one write at the file's end, so several writers can share the file without
// their records ever interleaving.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // False, with the system's reason in `error`, when the text was not written whole.
    virtual bool Append(const std::string& text, std::string* error) = 0;
};
// nullptr, with the system's reason in `error`, when the file cannot be opened for appending.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string* error);

// This machine's name.
std::string HostName();
// The time now in UTC, ISO 8601 with milliseconds: "2026-12-15T18:39:26.123Z".
std::string UtcNowText();
