/*
 * Turns the facts of a finished run into one line of JSON and opens the log that takes it. A
 * caller starts from StampedRunRecord, fills in the rest, passes the record to RecordLine and
 * gives the text to CardLog::Append. RecordLine touches no file, so the line is complete before
 * anything is written.
 */
#include "record/Record.h"

#include <utility>

RunRecord StampedRunRecord() {
    RunRecord record;
    record.time = UtcNowText();
    record.host = HostName();
    record.version = KCW_VERSION;
    return record;
}

std::string RecordLine(const RunRecord& record) {
    // The ordered variant keeps keys as they were first assigned, so the statements below fix the
    // order of the fields.
    nlohmann::ordered_json line;
    const std::pair<const char*, const std::string*> texts[] = {
        {"time", &record.time},
        {"host", &record.host},
        {"version", &record.version},
        {"port", &record.port},
        {"label", &record.label},
        {"device", &record.device},
        {"serial_number", &record.serialNumber},
        {"description", &record.description},
        {"by_id", &record.byId},
        {"by_path", &record.byPath},
        {"image", &record.image},
    };
    for (const auto& [key, text] : texts) line[key] = *text;
    line["image_bytes"] = record.imageBytes;
    line["image_sha256"] = record.imageSha256;
    line["tail"] = record.tail;
    // Left out when empty, unlike the texts above, which are written even as "".
    if (!record.receivedSha256.empty()) line["received_sha256"] = record.receivedSha256;
    if (!record.serial.empty()) {
        line["serial"] = record.serial;
        line["serial_state"] = record.serialState;
    }
    PutResult(line, record.result);
    line["read_back"] = false;  // the protocol cannot read a card back
    if (record.counts) {
        line["port_card"] = record.counts->portCard;
        line["station_card"] = record.counts->stationCard;
    }
    // One line: no indent; text that is not UTF-8 is replaced rather than refused.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::unique_ptr<CardLog> CardLog::Open(const std::string& path, std::string* error) {
    std::unique_ptr<AppendFile> file = OpenAppendFile(path, error);
    if (!file) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<CardLog>(new CardLog(std::move(file)));
}
