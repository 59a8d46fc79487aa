// A card's row in the record store from the record of its run: the same fields under the names
// of its JSON line.
#pragma once

#include "record/CardRow.h"
#include "record/Record.h"

// The row of a card as it starts (the record of its start: no result yet).
CardRow StartedRow(const RunRecord& start);
// The row Start kept (`started`, with its writer and start) with the card's end.
CardRow EndedRow(const CardRow& started, const RunRecord& end);
