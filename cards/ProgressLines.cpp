/*
 * Turns what happens to a card into single lines of text and such lines back into a CardEvent. The
 * builders each return one line with its newline; ParseCardLine takes one line without it and
 * fills only the fields that its kind uses. Both directions share the PhaseWords table, so a phase
 * is written and read with the same word. Nothing is kept between calls, and a change to a line's
 * form has to be made in its builder and in its branch of the parser.
 */
#include "cards/ProgressLines.h"

#include <algorithm>
#include <sstream>

namespace {
// Each phase's word on the lines, given by phase: the order of the enum is nothing to the
// lines, and a word never changes.
struct PhaseWord {
    CardPhase phase;
    const char* word;
};
// Searched by phase in PhaseName and by word in ParseCardLine, the first match winning both times,
// so each phase and each word may stand here only once.
constexpr PhaseWord PhaseWords[] = {
    {CardPhase::Greeting, "greeting"},
    {CardPhase::Erasing, "erasing"},
    {CardPhase::Writing, "writing"},
    {CardPhase::Done, "done"},
    {CardPhase::Waiting, "waiting for card"},
    {CardPhase::TakeOut, "done: take the card out"},
    {CardPhase::NextCard, "empty: put the next card in"},
    {CardPhase::PortTrouble, "port trouble"},  // followed by ": WHY"
};

// One line per event: no line end may hide inside a text.
std::string oneLine(std::string text) {
    // Replaces one character by one space, so "no\r\nport" becomes "no", two spaces and "port". A
    // newline left in would make ForEachLine cut the text in two.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}
}  // namespace

const char* PhaseName(CardPhase phase) {
    for (const PhaseWord& p : PhaseWords) {
        if (p.phase == phase) return p.word;
    }
    return "";  // a phase without its word: the reader takes the line for none it knows
}

bool BetweenCards(CardPhase phase) {
    return phase == CardPhase::TakeOut || phase == CardPhase::NextCard ||
           phase == CardPhase::PortTrouble;
}

std::string PhaseLine(CardPhase phase) {
    return std::string("phase ") + PhaseName(phase) + "\n";
}

// An empty `why` still leaves ": " after the word, which ParseCardLine takes as port trouble with
// an empty reason.
std::string PortTroubleLine(const std::string& why) {
    return std::string("phase ") + PhaseName(CardPhase::PortTrouble) + ": " + oneLine(why) + "\n";
}

std::string AnsweredLine() {
    return "answered\n";
}

std::string ProgressLine(std::int64_t position, std::int64_t bytesWritten) {
    return "progress " + std::to_string(position) + " " + std::to_string(bytesWritten) + "\n";
}

// The parser reads the three numbers by position, so their order here must stay the same as there.
std::string LineFiguresLine(const LineFigures& line) {
    return "line " + std::to_string(line.resends) + " " + std::to_string(line.damagedReplies) +
           " " + std::to_string(line.strayBytes) + "\n";
}

std::string SerialLine(bool held) {
    return held ? "serial held\n" : "serial sent\n";
}

std::string ReceivedLine(const std::string& sha256) {
    return "received " + oneLine(sha256) + "\n";
}

std::string ResultLine(RunResult result, const std::string& reason) {
    return std::string("result ") + ResultKey(result) + "\t" + oneLine(reason) + "\n";
}

std::optional<CardEvent> ParseCardLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    CardEvent event;
    // Without a space, `kind` becomes the whole line and `rest` is empty.
    const std::size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (kind == "phase") {
        const std::string trouble = std::string(PhaseName(CardPhase::PortTrouble)) + ": ";
        // Tested before the table, which compares the whole of `rest`: "port trouble: no device"
        // equals no word there. A bare "port trouble" is found in the table and leaves the reason
        // empty.
        if (rest.rfind(trouble, 0) == 0) {
            event.kind = CardEvent::Kind::Phase;
            event.phase = CardPhase::PortTrouble;
            event.reason = rest.substr(trouble.size());
            return event;
        }
        const auto* at = std::find_if(std::begin(PhaseWords), std::end(PhaseWords),
                                      [&](const PhaseWord& p) { return rest == p.word; });
        if (at == std::end(PhaseWords)) return std::nullopt;
        event.kind = CardEvent::Kind::Phase;
        event.phase = at->phase;
        return event;
    }
    if (line == "answered") {
        event.kind = CardEvent::Kind::Answered;
        return event;
    }
    if (kind == "progress") {
        std::istringstream in(rest);
        event.kind = CardEvent::Kind::Progress;
        // "progress 4096 2048" gives position 4096 and bytesWritten 2048; "progress 4096" fails at
        // the second number and gives no event.
        if (!(in >> event.position >> event.bytesWritten)) return std::nullopt;
        return event;
    }
    if (kind == "line") {
        std::istringstream in(rest);
        event.kind = CardEvent::Kind::Line;
        if (!(in >> event.line.resends >> event.line.damagedReplies >> event.line.strayBytes)) {
            return std::nullopt;
        }
        return event;
    }
    if (kind == "serial" && (rest == "sent" || rest == "held")) {
        event.kind = CardEvent::Kind::Serial;
        event.held = rest == "held";
        return event;
    }
    if (kind == "received" && !rest.empty()) {
        event.kind = CardEvent::Kind::Received;
        event.reason = rest;
        return event;
    }
    if (kind == "result") {
        // Splits at the first tab, so a later one would stay in the reason. Without a tab, all of
        // `rest` is the key and the reason is empty.
        const std::size_t tab = rest.find('\t');
        const auto result = ResultFromKey(rest.substr(0, tab));
        if (!result) return std::nullopt;
        event.kind = CardEvent::Kind::Result;
        event.result = *result;
        event.reason = tab == std::string::npos ? "" : rest.substr(tab + 1);
        return event;
    }
    return std::nullopt;
}
