#include "transfer/RunOutcome.h"

#include <algorithm>
#include <iterator>

namespace {

struct Row {
    RunResult result;
    const char* text;
    const char* key;
    ExitStatus status;
};

// Every result, once: its text, its stable word and its exit status. The words never change.
constexpr Row Rows[] = {
    {RunResult::Success, "Successfully.", "success", ExitSuccess},
    {RunResult::NoCommunication, "No communication.", "no_communication", ExitCardStopped},
    {RunResult::PortError, "Error open port.", "open_error", ExitPortFailed},
    {RunResult::ReadError, "Error reading file.", "read_error", ExitImageRefused},
    {RunResult::StartFailed, "Error starting transfer.", "start_failed", ExitCardStopped},
    {RunResult::Interrupted, "Interrupted.", "interrupted", ExitInterrupted},
    {RunResult::ProcessFailed, "Writer process failed.", "process_failed", ExitCardStopped},
};

const Row* find(RunResult result) {
    return std::find_if(std::begin(Rows), std::end(Rows),
                        [&](const Row& r) { return r.result == result; });
}

// A value outside the enum (never made here) is taken for an interruption, as the least claim.
const Row& rowOf(RunResult result) {
    const Row* row = find(result);
    return row != std::end(Rows) ? *row : *find(RunResult::Interrupted);
}

}  // namespace

const char* ResultText(RunResult result) {
    return rowOf(result).text;
}

const char* ResultKey(RunResult result) {
    return rowOf(result).key;
}

std::optional<RunResult> ResultFromKey(const std::string& key) {
    for (const Row& r : Rows) {
        if (key == r.key) return r.result;
    }
    return std::nullopt;
}

ExitStatus ResultExitStatus(RunResult result) {
    return rowOf(result).status;
}
