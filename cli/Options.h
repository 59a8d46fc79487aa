// The command line of korvex-write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cards/CardJob.h"
#include "image/ImageTail.h"
#include "record/SerialPool.h"

struct Options {
    enum class Mode { Write, ListPorts, Card, Exit } mode = Mode::Write;
    int exitStatus = 0;  // with Mode::Exit: help or version shown (0), or a usage error (64)
    std::string image;
    std::vector<std::string> ports;
    // --label NAME=PORT: each port's slot name, in the order of `ports` ("" for none).
    std::vector<std::string> labels;
    ImageTail tail = ImageTail::Ramp;
    bool tailGiven = false;  // --tail was on the command line, not left as default
    bool quiet = false;
    bool json = false;
    std::string log;        // --log FILE: a JSON line per card, appended
    std::string records;    // --records FILE|postgresql://...: a row per card, from its start
    int waitSeconds = 0;    // --wait: how long a silent card, or a port not there yet, is awaited
    bool repeat = false;    // --repeat: a station, card after card on each port
    std::string serve;      // --serve [ADDR:]PORT: the station's page and API
    std::string tokenFile;  // --token-file FILE: the token that --serve asks for
    std::string publicOrigin;  // --public-origin ORIGIN: a reverse proxy's, in front of --serve
    std::string serial;        // --serial ADDR:SIZE:FORM: each card its own number there
    std::optional<std::int64_t> serialFirst, serialLast;  // --serial-first, --serial-last
    std::string serialList;   // --serial-list FILE: the numbers, one a line
    std::string imageSha256;  // --image-sha256 HEX: the approved image's digest
    std::string cardSerial;   // Mode::Card: ADDR:HEX, the card's own number
    std::string cardPort;     // Mode::Card: the one port that this process writes
    std::string cardSha256;   // Mode::Card: the image's digest as the writer read it
    bool cardNext = false;    // Mode::Card: the card in place was written; wait for the next one
    long cardImage = -1;      // Mode::Card: the inherited handle of the image's share, or -1
    // Mode::Card: what the wait for the next card knows of the slot.
    NextCardWait cardHow;
};

// Parses the command line. Help, the version and usage errors are printed here and give
// Mode::Exit with the exit status to end with.
Options ParseOptions(int argc, char** argv);

// What the cards of a write are given (the card processes' command line is CardArguments).
CardJob CardJobOf(const Options& options);

// The numbers of --serial (nothing without it), checked against the image of `imageBytes`
// bytes and the card (ADDR and SIZE must lie within both), with --serial-list read and each of
// its lines checked. Nothing, with why, when they do not fit.
std::optional<SerialPool> SerialPoolOf(const Options& options, std::int64_t imageBytes,
                                       std::string* error);
