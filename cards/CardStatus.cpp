/*
 * Computes a card's progress and builds the texts that describe it from the fields of CardStatus.
 * ResultText joins the slot's name, the outcome, the figures and the serial number into one line.
 * Ports, labels, reasons and serial numbers go through Printable first.
 */
#include "cards/CardStatus.h"

#include <algorithm>
#include <cstdio>

#include "link/Frames.h"
#include "link/Port.h"
#include "text/Printable.h"

double CardStatus::Fraction() const {
    const std::int64_t end = phase == CardPhase::Writing ? writeEnd : ImageSize;
    // An end of 0, writeEnd's initial value, counts as complete, which also avoids dividing by
    // zero.
    if (phase == CardPhase::Done || end <= 0) return 1;
    return static_cast<double>(std::min(position, end)) / static_cast<double>(end);
}

void LookUpPort(CardStatus& card, bool details) {
    card.device = ResolveDevice(PortDevicePath(card.port));
    // Cleared first, so a port that now leads nowhere keeps no details of an earlier adapter.
    card.facts = {};
    card.stable = {};
    if (details && !card.device.empty()) {
        card.facts = DescribePort(card.device);
        card.stable = StableNamesOf(card.device);
    }
}

std::string SlotName(const CardStatus& card) {
    const std::string port = Printable(card.port);
    return card.label.empty() ? port : Printable(card.label) + " (" + port + ")";
}

std::string PhaseText(const CardStatus& card) {
    std::string text = PhaseName(card.phase);
    if (card.phase == CardPhase::PortTrouble) text += ": " + Printable(card.trouble);
    return text;
}

std::string CountsText(const CardStatus::Counts& counts) {
    return std::to_string(counts.written) + " written, " + std::to_string(counts.failed) +
           " failed";
}

std::string OutcomeText(const CardStatus& card) {
    // The card must have ended, since result is read unchecked; this ResultText is the overload
    // for a RunResult.
    return ResultText(*card.result) + (card.reason.empty() ? "" : " " + Printable(card.reason));
}

std::string ResultText(const CardStatus& card) {
    char figures[96];
    // The parenthesis stays open here; the return closes it after the optional serial.
    std::snprintf(figures, sizeof figures, " (%.1f s, %lld bytes written", card.Seconds(),
                  static_cast<long long>(card.bytesWritten));
    // Its own number, and, when it did not end written, what became of the number.
    std::string serial;
    if (card.serial) {
        serial = ", serial " + Printable(card.serial->text);
        if (card.result != RunResult::Success) {
            serial += card.serial->held   ? ": the card holds it"
                      : card.serial->sent ? ": the card may hold it, never given again"
                                          : ": given back";
        }
    }
    return SlotName(card) + ": " + OutcomeText(card) + figures + serial + ")";
}
