// One card's row in a record store: the fields of the card's JSON line under the same names, and
// who wrote the row, so that a row left by a writer that died can be told from a card that is
// still being written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct CardRow {
    // Set by the store when the card starts: the writer's host, process id and a key that tells
    // this run of that process from an earlier one with the same id; the card's number among the
    // writer's cards.
    std::string writer_host;
    std::int64_t writer_pid = 0;
    std::string writer_key;
    std::int64_t writer_card = 0;

    std::string started;  // UTC, ISO 8601, when the card started
    std::string time;     // UTC, ISO 8601, when the card ended (empty while it runs)
    std::string host;
    std::string version;
    std::string port;
    std::string device;
    std::string serial_number;
    std::string description;
    std::string by_id;
    std::string by_path;
    std::string image;
    std::int64_t image_bytes = 0;
    std::string image_sha256;
    std::string tail;
    // "started" while the card runs, "unfinished" when its writer ended before it did, else the
    // key of the card's end.
    std::string status;
    std::string result;
    std::string reason;
    std::int64_t bytes_written = 0;
    std::int64_t resends = 0;
    std::int64_t stray_bytes = 0;
    double seconds = 0;
    bool read_back = false;
    std::optional<std::int64_t> port_card;
    std::optional<std::int64_t> station_card;
    std::string label;  // the slot's name (--label), "" for none; a column since schema 2

    // The card's own number (--serial), given by the store as the row is made; empty without.
    std::string serial;                        // as people read it
    std::string serial_pool;                   // what the writers that share numbers share
    std::optional<std::int64_t> serial_index;  // the number, or its line in the list
    std::string serial_state;                  // kSerialAllocated ... (CardColumns.h)
    std::string received_sha256;               // the image as this card was given it
};
