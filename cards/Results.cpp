#include "cards/Results.h"

#include <algorithm>

namespace {

struct Row {
    CardResult result;
    const char* key;
    ExitStatus status;
    std::optional<RunResult> run;  // the run's own result, whose text the engine gives
};

// Every card result, once: its stable word (the card process's result line, "status" in the
// JSON document and the log), its exit status and its text. Scripts depend on the words: they
// never change.
const Row Rows[] = {
    {CardResult::Success, "success", ExitSuccess, RunResult::Success},
    {CardResult::NoCommunication, "no_communication", ExitCardStopped, RunResult::NoCommunication},
    {CardResult::PortError, "open_error", ExitPortFailed, RunResult::PortError},
    {CardResult::ReadError, "read_error", ExitImageRefused, RunResult::ReadError},
    {CardResult::StartFailed, "start_failed", ExitCardStopped, RunResult::StartFailed},
    {CardResult::Interrupted, "interrupted", ExitInterrupted, RunResult::Interrupted},
    {CardResult::ProcessFailed, "process_failed", ExitCardStopped, std::nullopt},
};

template <typename Match>
const Row& rowWhere(Match match) {
    return *std::find_if(std::begin(Rows), std::end(Rows), match);
}

const Row& rowOf(CardResult result) {
    return rowWhere([&](const Row& r) { return r.result == result; });
}

}  // namespace

CardResult CardResultOf(RunResult result) {
    return rowWhere([&](const Row& r) { return r.run == result; }).result;
}

const char* CardResultText(CardResult result) {
    const Row& row = rowOf(result);
    return row.run ? ResultText(*row.run) : "Writer process failed.";
}

const char* CardResultKey(CardResult result) {
    return rowOf(result).key;
}

std::optional<CardResult> CardResultFromKey(const std::string& key) {
    for (const Row& r : Rows) {
        if (key == r.key) return r.result;
    }
    return std::nullopt;
}

ExitStatus StatusOf(CardResult result) {
    return rowOf(result).status;
}

ExitStatus CombinedStatus(const std::vector<ExitStatus>& statuses) {
    if (std::find(statuses.begin(), statuses.end(), ExitInterrupted) != statuses.end()) {
        return ExitInterrupted;
    }
    ExitStatus worst = ExitSuccess;
    for (ExitStatus s : statuses) {
        if (s != ExitUsage && s > worst) worst = s;
    }
    return worst;
}
const char* const ExitStatusTable =
    "Exit status:\n"
    "    0    every card was written (\"Successfully.\")\n"
    "    1    a card stopped answering (\"No communication.\"), or a card's writer process failed\n"
    "    2    a port could not be opened (\"Error open port.\" and the system's reason)\n"
    "    3    the image was refused or could not be read (no port is opened when the image is\n"
    "         refused at the start)\n"
    "    4    the --log file could not be opened for appending (no port is opened), or a\n"
    "         card's record could not be written to it\n"
    "    5    --serve could not listen on its address (no port is opened)\n"
    "   64    wrong usage (unknown option, missing IMAGE or PORT, a port given twice, a PORT\n"
    "         that is no serial device, or missing without --wait): no port is opened\n"
    "  130    interrupted by Ctrl-C or SIGTERM: every port closed, unfinished cards reported\n"
    "         \"Interrupted.\"\n"
    "  When cards end differently, the most serious class wins: 130, then 5, 4, 3, 2, 1.\n";
