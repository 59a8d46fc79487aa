#include "record/Record.h"

#include <cmath>
#include <nlohmann/json.hpp>

std::string CardRecord(const Options& options, const WriteOutcome& outcome, const CardStatus& card,
                       const StationCount* count) {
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
    if (count) {
        record["port_card"] = count->portCard;
        record["station_card"] = count->stationCard;
    }
    // One line: no indent; text that is not UTF-8 is replaced rather than refused.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string WindowRunRecord(const WindowRun::Record& run) {
    Options options;
    options.image = run.file;
    options.tail = run.onlyTheFile ? ImageTail::Erased : ImageTail::Ramp;
    WriteOutcome outcome;
    outcome.imageBytes = run.fileBytes;
    outcome.imageSha256 = run.sha256;
    CardStatus card;
    card.port = run.port;
    LookUpPort(card, true);
    card.result = CardResultOf(run.outcome.result);
    card.reason = run.outcome.reason;
    card.bytesWritten = run.bytesWritten;
    card.line = run.outcome.line;
    card.ended = card.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(run.seconds));
    return CardRecord(options, outcome, card, nullptr);
}

bool KeepWindowLog(WindowRun& run, const std::string& path, std::string* error) {
    std::shared_ptr<AppendFile> file = OpenAppendFile(path, error);
    if (!file) return false;
    RequestQueue& window = run.Requests();
    run.KeepRecords([file, path, &window](const WindowRun::Record& record) {
        std::string why;
        if (!file->Append(WindowRunRecord(record), &why)) {
            window.MessageBox("The record of this run could not be written.", path + ": " + why);
        }
    });
    return true;
}

std::unique_ptr<CardLog> CardLog::Open(const std::string& path, std::string* error) {
    std::unique_ptr<AppendFile> file = OpenAppendFile(path, error);
    if (!file) return nullptr;
    return std::unique_ptr<CardLog>(new CardLog(std::move(file)));
}

