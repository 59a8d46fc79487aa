// A card's run as the record of a run (--log) and as the result that --json and the station's
// page show: what the writer knows of the card, filled in once.
#pragma once

#include "cards/CardJob.h"
#include "cards/CardStatus.h"
#include "cards/Writer.h"
#include "record/Record.h"

// The result of an ended card.
RunResultFacts CardResultFacts(const CardStatus& card);

// The record of a card of a checked job as it starts, stamped now: where, which image; no result
// yet.
RunRecord CardStartRecord(const CardJob& job, const WriteOutcome& outcome, const CardStatus& card);
// What became of an ended card's number: "held" once a frame that carries it was acknowledged,
// "unknown" when one went out unanswered, else "returned" (given to the next card).
const char* SerialStateOf(const CardSerial& serial);
// The record of an ended card of a checked job, stamped now; the counts (--repeat) are the
// caller's.
RunRecord CardRunRecord(const CardJob& job, const WriteOutcome& outcome, const CardStatus& card);
