// How a run ended, as machines read it: --json, the log and the station's page show a card's
// result under the same keys, with its seconds rounded alike.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

struct RunResultFacts {
    std::string key;                // the result's stable word: "success", "no_communication", ...
    std::string text;               // the result's text: "Successfully.", "No communication.", ...
    std::string reason;             // why, where there is one
    double seconds = 0;             // the run's time
    std::int64_t bytesWritten = 0;  // image bytes the card acknowledged in write frames
    long resends = 0;
    long strayBytes = 0;
};

// Seconds as every document gives them: to the millisecond.
double RecordedSeconds(double seconds);

// Adds the result to `into`: "status", "result", "reason", "seconds", "bytes_written",
// "resends", "stray_bytes".
void PutResult(nlohmann::ordered_json& into, const RunResultFacts& result);
