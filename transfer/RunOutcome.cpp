#include "transfer/RunOutcome.h"

#include <algorithm>
#include <iterator>

namespace {

struct Row {
    RunResult result;
    const char* text;
    const char* key;
};

// Every result once: the system's text and the stable word for machines.
const Row Rows[] = {
    {RunResult::Success, "Successfully.", "success"},
    {RunResult::NoCommunication, "No communication.", "no_communication"},
    {RunResult::PortError, "Error open port.", "open_error"},
    {RunResult::ReadError, "Error reading file.", "read_error"},
    {RunResult::StartFailed, "Error starting transfer.", "start_failed"},
    {RunResult::Interrupted, "Interrupted.", "interrupted"},
};

const Row& rowOf(RunResult result) {
    const Row* row = std::find_if(std::begin(Rows), std::end(Rows),
                                  [&](const Row& r) { return r.result == result; });
    return row != std::end(Rows) ? *row : Rows[std::size(Rows) - 1];  // Interrupted
}

}  // namespace

const char* ResultText(RunResult result) {
    return rowOf(result).text;
}

const char* ResultKey(RunResult result) {
    return rowOf(result).key;
}
