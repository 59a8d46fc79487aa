#include "Record.h"

#include <cmath>
#include <nlohmann/json.hpp>

std::string CardRecord(const Options& options, const WriteOutcome& outcome, const CardStatus& card,
                       int round) {
    nlohmann::ordered_json record;
    record["time"] = UtcNowText();
    record["host"] = HostName();
    record["version"] = KCW_VERSION;
    record["port"] = card.port;
    record["device"] = card.device;
    record["serial_number"] = card.facts.serialNumber;
    record["description"] = card.facts.description;
    record["by_id"] = card.stable.byId;
    record["by_path"] = card.stable.byPath;
    record["image"] = options.image;
    record["image_bytes"] = outcome.imageBytes.value();  // a card runs only once it is read
    record["image_sha256"] = outcome.imageSha256;
    record["tail"] = TailName(options.tail);
    record["status"] = CardResultKey(*card.result);
    record["result"] = CardResultText(*card.result);
    record["reason"] = card.reason;
    record["bytes_written"] = card.bytesWritten;
    record["resends"] = card.line.resends;
    record["stray_bytes"] = card.line.strayBytes;
    record["seconds"] = std::round(card.Seconds() * 1000) / 1000;
    record["read_back"] = false;  // the protocol cannot read a card back
    if (round > 0) record["round"] = round;
    // One line: no indent; text that is not UTF-8 is replaced rather than refused.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::unique_ptr<CardLog> CardLog::Open(const std::string& path, std::string* error) {
    std::unique_ptr<AppendFile> file = OpenAppendFile(path, error);
    if (!file) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<CardLog>(new CardLog(std::move(file)));
}

bool CardLog::Write(const Options& options, const WriteOutcome& outcome, const CardStatus& card,
                    int round, std::string* error) {
    return file_->Append(CardRecord(options, outcome, card, round), error);
}
