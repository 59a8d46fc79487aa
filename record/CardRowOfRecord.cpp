#include "record/CardRowOfRecord.h"

#include "record/CardColumns.h"

namespace {

CardRow RowOf(const RunRecord& run) {
    CardRow row;
    row.time = run.time;
    row.host = run.host;
    row.version = run.version;
    row.port = run.port;
    row.label = run.label;
    row.device = run.device;
    row.serial_number = run.serialNumber;
    row.description = run.description;
    row.by_id = run.byId;
    row.by_path = run.byPath;
    row.image = run.image;
    row.image_bytes = run.imageBytes;
    row.image_sha256 = run.imageSha256;
    row.tail = run.tail;
    row.received_sha256 = run.receivedSha256;
    row.serial = run.serial;
    row.serial_state = run.serialState;
    row.status = run.result.key;
    row.result = run.result.text;
    row.reason = run.result.reason;
    row.bytes_written = run.result.bytesWritten;
    row.resends = run.result.resends;
    row.stray_bytes = run.result.strayBytes;
    row.seconds = RecordedSeconds(run.result.seconds);
    row.read_back = false;  // the protocol cannot read a card back
    if (run.counts) {
        row.port_card = run.counts->portCard;
        row.station_card = run.counts->stationCard;
    }
    return row;
}

}  // namespace

CardRow StartedRow(const RunRecord& start) {
    CardRow row = RowOf(start);
    row.started = start.time;
    row.time.clear();
    return row;
}

CardRow EndedRow(const CardRow& started, const RunRecord& end) {
    CardRow row = RowOf(end);
    row.writer_host = started.writer_host;
    row.writer_pid = started.writer_pid;
    row.writer_key = started.writer_key;
    row.writer_card = started.writer_card;
    row.started = started.started;
    // The number is the one its start was given; its state, what the card's end made of it.
    row.serial = started.serial;
    row.serial_pool = started.serial_pool;
    row.serial_index = started.serial_index;
    if (!started.serial.empty() && row.serial_state.empty()) row.serial_state = kSerialUnknown;
    return row;
}
