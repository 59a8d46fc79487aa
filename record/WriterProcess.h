// Whether the writer of a row still runs, told by its process id and a key that names one run of
// that process (a later process given the same id has another key). One implementation per
// system.
#pragma once

#include <cstdint>
#include <string>

#include "record/RecordStore.h"

// This process as a writer on `host`.
WriterIdentity ThisWriter(const std::string& host);

// True while process `pid` of this machine runs and is the run that `key` names.
bool WriterRuns(std::int64_t pid, const std::string& key);
