#include "record/ResultJson.h"

#include <cmath>

double RecordedSeconds(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

void PutResult(nlohmann::ordered_json& into, const RunResultFacts& result) {
    into["status"] = result.key;
    into["result"] = result.text;
    into["reason"] = result.reason;
    into["seconds"] = RecordedSeconds(result.seconds);
    into["bytes_written"] = result.bytesWritten;
    into["resends"] = result.resends;
    into["stray_bytes"] = result.strayBytes;
}
