// What a card process is told on its command line, read back by korvex-write-card: the
// arguments that CardArguments makes, in the one order the writer gives them and nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cards/CardSerial.h"
#include "image/ImageTail.h"
#include "transfer/NextCard.h"

struct CardCommand {
    std::string port, sha256, image;
    ImageTail tail = ImageTail::Ramp;
    int waitSeconds = 0;
    long share = -1;  // the image share's handle; -1: none, the file is read
    bool quiet = false;
    bool nextCard = false;
    NextCardWait how;  // what the wait for the next card knows of the slot
    CardStamp stamp;   // the card's own number; no bytes: none
};

// The card's command from `arguments` (without the program's name); nullopt, with what is wrong
// in `error`, for anything the writer does not give.
std::optional<CardCommand> ParseCardCommand(const std::vector<std::string>& arguments,
                                            std::string* error);
