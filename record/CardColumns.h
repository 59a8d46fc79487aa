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
