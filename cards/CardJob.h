// What the writer is asked to do, as its card processes need it: the image and how its tail is
// laid, the ports, how long a card is waited for, whether progress is wanted.
#pragma once

#include <string>
#include <vector>

#include "cards/CardSerial.h"
#include "image/ImageTail.h"
#include "transfer/NextCard.h"

struct CardJob {
    std::string image;               // the image file
    std::vector<std::string> ports;  // as given: COMn or a device path
    ImageTail tail = ImageTail::Ramp;
    bool tailGiven = false;      // the tail was chosen, not left as default
    int waitSeconds = 0;         // how long a silent card, or a port not there yet, is awaited
    bool quiet = false;          // no progress is shown: the cards send none but at a phase's end
    bool portDetails = false;    // the records show what the system knows of each port
    std::string approvedSha256;  // --image-sha256: the only image the cards may be given
    // --serial: where each card's own number lies, and its size (0: none); its chunk is sent.
    std::int64_t serialAt = 0;
    std::int32_t serialSize = 0;
};

// The arguments that make a copy of this program write `port` as one card of `job`, with the
// image that has the SHA-256 `sha256` (hex). `nextCard`: the port's card has just been written;
// the process first waits for it to be taken out and for the next one to answer. The command
// line reads them back (--card-process). `shareHandle`, when not -1: the image's share, as the
// process inherits it. `how`: what the wait for the next card knows of the slot (--card-empty,
// --card-answers). `stamp`: this card's own number, laid over the image.
std::vector<std::string> CardArguments(const CardJob& job, const std::string& port,
                                       const std::string& sha256, bool nextCard = false,
                                       long shareHandle = -1, NextCardWait how = {},
                                       const CardStamp& stamp = {});
