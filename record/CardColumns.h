// The columns of a card's row, the same in every store: their names, their kinds and a row's
// values in that order. The stores make their SQL from these names alone; a row's text only ever
// reaches a database as a bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "record/CardRow.h"

enum class ColumnKind { Text, Integer, Real, Boolean };

struct CardColumn {
    const char* name;
    ColumnKind kind;
    bool key;  // one of the columns that name the row: its writer and its number there
};

// Every column but the store's own row id, in the order of ColumnValues.
const std::vector<CardColumn>& CardColumns();

using ColumnValue = std::variant<std::monostate, std::string, std::int64_t, double, bool>;
std::vector<ColumnValue> ColumnValues(const CardRow& row);

// The value of the status column while a card runs, and when its writer ended before it did.
inline constexpr const char* kStatusStarted = "started";
inline constexpr const char* kStatusUnfinished = "unfinished";
// The states of a card's number: given as the card starts; held once a frame that carries it
// was acknowledged; returned when the card ended before any could be (the number is given
// again); unknown when its writer ended first or a frame that carries it went out unanswered
// (never given again).
inline constexpr const char* kSerialAllocated = "allocated";
inline constexpr const char* kSerialHeld = "held";
inline constexpr const char* kSerialReturned = "returned";
inline constexpr const char* kSerialUnknown = "unknown";
// "serial_state = CASE ...": what a row of a writer that ended mid-card says of its number.
std::string UnfinishedSerialAssignment();
// The indexes of the numbers: one card per number in a pool, for every writer of the store
// (returned numbers aside), and the pool's numbers in order.
std::vector<std::string> SerialIndexStatements();

// The result and the reason a row of a writer that ended mid-card is given.
std::string UnfinishedResult();
std::string UnfinishedReason(const std::string& host, std::int64_t pid);

// "INSERT INTO table (columns) VALUES (placeholders) ON CONFLICT (key) DO UPDATE SET ...": one
// row's whole state, new or changed, in one statement. `placeholder(n)` gives the n-th (from 1).
std::string PutRowStatement(const std::string& table, std::string (*placeholder)(int));
// "DELETE FROM table WHERE key... AND status = 'started'": a row that a card which did not start
// may have left.
std::string WithdrawRowStatement(const std::string& table, std::string (*placeholder)(int));
// The values of the key columns, in their order, for WithdrawRowStatement.
std::vector<ColumnValue> KeyValues(const CardRow& row);
