// A window's --log: the record of each run started from the window, the same line as a card's
// of korvex-write.
#pragma once

#include <string>

#include "record/Record.h"
#include "windows/WindowRun.h"

// The record of a run that ended, stamped now; the port's adapter as the system knows it now.
RunRecord WindowRunRecord(const WindowRun::Record& run);

// Opens `path` for appending and appends the record of each run that `run` makes; a record that
// cannot be written is said in a box. False, with the reason, when the file cannot be opened.
bool KeepWindowLog(WindowRun& run, const std::string& path, std::string* error);
