// One card as the writer follows it: its port, what it is doing, how it ended; and the texts that
// say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cards/CardSerial.h"
#include "cards/ProgressLines.h"
#include "ports/SerialPorts.h"
#include "transfer/RunOutcome.h"

using SteadyTime = std::chrono::steady_clock::time_point;

struct CardStatus {
    std::string port;       // as given
    std::string label;      // --label: the slot's name ("" for none)
    std::string device;     // the device it stands for
    SerialPortEntry facts;  // what the system knows of the port
    StableNames stable;     // its names that survive re-plugging
    CardPhase phase = CardPhase::Greeting;
    std::int64_t position = 0;      // in the current phase, 0 to ImageSize
    std::int64_t bytesWritten = 0;  // image bytes the card acknowledged in write frames
    // Where the write phase has nothing more to send: the end of the card, or with an erased
    // tail the end of the file (its 0xFF chunks pass at once).
    std::int64_t writeEnd = 0;
    SteadyTime started{}, phaseStarted{}, ended{};
    std::chrono::seconds wait{0};  // --wait: how long after its start the card is waited for
    bool awaited = false;  // its device was not there at the check: looked up again at its end
    bool finished = false;
    std::optional<RunResult> result;  // set once the card has ended
    std::string reason;
    LineFigures line;     // resends, damaged replies and stray bytes of its run
    std::string trouble;  // PortTrouble: why the port cannot greet
    // Between cards: the card written before answered the hello after its run (it is in place
    // while the phase says to take it out).
    bool answeredAfterRun = false;
    // Between cards: why the card in place failed, in one line ("" when it was written).
    std::string lastFailure;
    std::optional<CardSerial> serial;  // its own number (--serial), once given
    std::string receivedSha256;        // the image as it was given, its number in place
    // --repeat: the port's cards so far (written, failed), shown beside what it is doing.
    struct Counts {
        long written = 0, failed = 0;
    };
    std::optional<Counts> station;

    double Seconds() const { return std::chrono::duration<double>(ended - started).count(); }
    // How far the current phase has come, 0 to 1.
    double Fraction() const;
};

// Finds the device that the card's PORT leads to now and, with `details`, what the system knows
// of it (facts, stable names): a port re-plugged between cards may bring another adapter, or
// come back as another device. Only a --log record shows the details, and listing the machine's
// ports walks sysfs for every tty: without a log they are left empty.
void LookUpPort(CardStatus& card, bool details);

// The slot's name in the lines that the operator reads: "LABEL (PORT)", or the port alone.
std::string SlotName(const CardStatus& card);
// The phase's word, with its reason for port trouble: "port trouble: WHY".
std::string PhaseText(const CardStatus& card);

// "3 written, 1 failed": a station port's counts.
std::string CountsText(const CardStatus::Counts& counts);
// "RESULT[ REASON]": how an ended card ended.
std::string OutcomeText(const CardStatus& card);
// "SLOT: RESULT[ REASON] (SECONDS s, BYTES bytes written)", SLOT as SlotName says
std::string ResultText(const CardStatus& card);
