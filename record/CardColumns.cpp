#include "record/CardColumns.h"

const std::vector<CardColumn>& CardColumns() {
    using K = ColumnKind;
    static const std::vector<CardColumn> columns = {
        {"writer_host", K::Text, true},    {"writer_pid", K::Integer, true},
        {"writer_key", K::Text, true},     {"writer_card", K::Integer, true},
        {"started", K::Text, false},       {"time", K::Text, false},
        {"host", K::Text, false},          {"version", K::Text, false},
        {"port", K::Text, false},          {"device", K::Text, false},
        {"serial_number", K::Text, false}, {"description", K::Text, false},
        {"by_id", K::Text, false},         {"by_path", K::Text, false},
        {"image", K::Text, false},         {"image_bytes", K::Integer, false},
        {"image_sha256", K::Text, false},  {"tail", K::Text, false},
        {"status", K::Text, false},        {"result", K::Text, false},
        {"reason", K::Text, false},        {"bytes_written", K::Integer, false},
        {"resends", K::Integer, false},    {"stray_bytes", K::Integer, false},
        {"seconds", K::Real, false},       {"read_back", K::Boolean, false},
        {"port_card", K::Integer, false},  {"station_card", K::Integer, false},
        {"label", K::Text, false},         {"serial", K::Text, false},
        {"serial_pool", K::Text, false},   {"serial_index", K::Integer, false},
        {"serial_state", K::Text, false},  {"received_sha256", K::Text, false},
    };
    return columns;
}

std::vector<ColumnValue> ColumnValues(const CardRow& r) {
    const auto optional = [](const std::optional<std::int64_t>& value) -> ColumnValue {
        if (value) return *value;
        return std::monostate{};
    };
    // Without a number its columns are NULL, which no index of the numbers holds.
    const auto text = [](const std::string& value) -> ColumnValue {
        if (value.empty()) return std::monostate{};
        return value;
    };
    return {r.writer_host,
            r.writer_pid,
            r.writer_key,
            r.writer_card,
            r.started,
            r.time,
            r.host,
            r.version,
            r.port,
            r.device,
            r.serial_number,
            r.description,
            r.by_id,
            r.by_path,
            r.image,
            r.image_bytes,
            r.image_sha256,
            r.tail,
            r.status,
            r.result,
            r.reason,
            r.bytes_written,
            r.resends,
            r.stray_bytes,
            r.seconds,
            r.read_back,
            optional(r.port_card),
            optional(r.station_card),
            r.label,
            text(r.serial),
            text(r.serial_pool),
            optional(r.serial_index),
            text(r.serial_state),
            r.received_sha256};
}

std::vector<ColumnValue> KeyValues(const CardRow& r) {
    return {r.writer_host, r.writer_pid, r.writer_key, r.writer_card};
}

std::string UnfinishedSerialAssignment() {
    return std::string("serial_state = CASE WHEN serial_state = '") + kSerialAllocated +
           "' THEN '" + kSerialUnknown + "' ELSE serial_state END";
}

std::vector<std::string> SerialIndexStatements() {
    const std::string kept = std::string(" WHERE serial_state <> '") + kSerialReturned + "'";
    return {"CREATE UNIQUE INDEX IF NOT EXISTS cards_serial ON cards (serial_pool, serial)" + kept,
            "CREATE INDEX IF NOT EXISTS cards_serial_index ON cards (serial_pool, serial_index)" +
                kept};
}

std::string UnfinishedResult() {
    return "The card's end was not recorded.";
}

std::string UnfinishedReason(const std::string& host, std::int64_t pid) {
    return "its writer (process " + std::to_string(pid) + " on " + host +
           ") ended before the card did";
}

namespace {

std::string KeyList() {
    std::string list;
    for (const CardColumn& column : CardColumns()) {
        if (!column.key) continue;
        list += (list.empty() ? "" : ", ") + std::string(column.name);
    }
    return list;
}

}  // namespace

std::string PutRowStatement(const std::string& table, std::string (*placeholder)(int)) {
    std::string names, values, updates;
    int n = 0;
    for (const CardColumn& column : CardColumns()) {
        ++n;
        names += (n > 1 ? ", " : "") + std::string(column.name);
        values += (n > 1 ? ", " : "") + placeholder(n);
        if (column.key) continue;
        updates +=
            (updates.empty() ? "" : ", ") + std::string(column.name) + " = excluded." + column.name;
    }
    return "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ") ON CONFLICT (" +
           KeyList() + ") DO UPDATE SET " + updates;
}

std::string WithdrawRowStatement(const std::string& table, std::string (*placeholder)(int)) {
    std::string where;
    int n = 0;
    for (const CardColumn& column : CardColumns()) {
        if (!column.key) continue;
        ++n;
        where += (n > 1 ? " AND " : "") + std::string(column.name) + " = " + placeholder(n);
    }
    return "DELETE FROM " + table + " WHERE " + where + " AND status = '" + kStatusStarted + "'";
}
