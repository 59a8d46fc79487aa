#include "record/Record.h"

RunRecord StampedRunRecord() {
    RunRecord record;
    record.time = UtcNowText();
    record.host = HostName();
    record.version = KCW_VERSION;
    return record;
}

std::string RecordLine(const RunRecord& record) {
    nlohmann::ordered_json line;
    line["time"] = record.time;
    line["host"] = record.host;
    line["version"] = record.version;
    line["port"] = record.port;
    line["device"] = record.device;
    line["serial_number"] = record.serialNumber;
    line["description"] = record.description;
    line["by_id"] = record.byId;
    line["by_path"] = record.byPath;
    line["image"] = record.image;
    line["image_bytes"] = record.imageBytes;
    line["image_sha256"] = record.imageSha256;
    line["tail"] = record.tail;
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
    return std::unique_ptr<CardLog>(new CardLog(std::move(file)));
}
