// How a card's process tells the writer what its card is doing: one line per event on its
// standard output.
//   phase greeting|erasing|writing|done|waiting for card|done: take the card out|
//         empty: put the next card in|port trouble: WHY
//   answered                    between cards: the card just written answered the hello
//   progress POSITION BYTES     position of the current phase (0 to ImageSize), image bytes
//                               the card has acknowledged in write frames so far
//   line RESENDS DAMAGED STRAY  what the line did besides the run's frames (LineFigures); just
//                               before the result
//   serial sent|held            the card's own number (--card-serial): the first frame that
//                               carries some of it went out; one was acknowledged
//   received SHA256             the digest of the image with the card's number in place
//   result KEY<TAB>REASON       the card's outcome (ResultKey); the last line
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/RunOutcome.h"

// What a card is doing, as its process tells the writer: the run's phases, and Waiting (greeted
// again and again, or its port not there yet: --wait). Between two cards of a station's port
// (--repeat --wait): TakeOut (the card just written still answers) and NextCard (it no longer
// does; the next one is awaited), PortTrouble (the port cannot be opened: the reason travels with
// the word). The lines carry each phase's word (PhaseName), never its number.
enum class CardPhase { Greeting, Erasing, Writing, Done, Waiting, TakeOut, NextCard, PortTrouble };
// Before its card has been found: no card is being written yet.
bool BetweenCards(CardPhase phase);
const char* PhaseName(CardPhase phase);

struct CardEvent {
    enum class Kind {
        Phase,
        Progress,
        Line,
        Serial,
        Received,
        Result,
        Answered
    } kind = Kind::Phase;
    CardPhase phase = CardPhase::Greeting;
    std::int64_t position = 0;
    std::int64_t bytesWritten = 0;
    LineFigures line;
    bool held = false;  // Serial: acknowledged, not only sent
    RunResult result = RunResult::Interrupted;
    std::string reason;  // Result: the outcome's; Phase PortTrouble: why; Received: the digest
};

std::string PhaseLine(CardPhase phase);
std::string PortTroubleLine(const std::string& why);
std::string AnsweredLine();
std::string ProgressLine(std::int64_t position, std::int64_t bytesWritten);
std::string LineFiguresLine(const LineFigures& line);
std::string SerialLine(bool held);
std::string ReceivedLine(const std::string& sha256);
std::string ResultLine(RunResult result, const std::string& reason);

// Reads one line (without its end; a trailing CR is ignored). Nothing for a line it does not
// know.
std::optional<CardEvent> ParseCardLine(std::string line);

// Cuts complete lines off the front of `pending`, which keeps an unfinished last line.
template <typename Each>
void ForEachLine(std::string& pending, Each each) {
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        each(pending.substr(start, end - start));
    }
    pending.erase(0, start);
}
