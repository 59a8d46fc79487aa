// The process that writes one card: runs the engine for its port and reports to the writer
// through progress lines on its standard output. It stops (closing its port between frames) at
// the end of its standard input, at Ctrl-C or at a termination request.
#pragma once

#include <string>

#include "cards/CardSerial.h"
#include "image/ImageTail.h"
#include "transfer/NextCard.h"

// Writes `image` when its bytes still have the SHA-256 `sha256` (hex) that the writer read;
// otherwise the card ends with "Error reading file." and why. A card that does not answer is
// greeted again until `waitSeconds` have passed (0: the usual ten resends). `quiet`: the writer
// shows no progress, so none is sent as the card goes, only at the end of each phase (every line
// wakes the writer). `nextCard`: the card in place has just been written; the process first
// waits, greeting, for it to be taken out and for the next card to answer (AwaitNextCard), and
// then writes that one; `how` says what the slot knows (no card in place; its cards answer after
// their run). `share`: the handle of the image's share that the writer made
// (ImageShare), whose bytes are sent; -1: the file's own, mapped. Either way the file must still
// have the digest. `stamp`: the card's own number, whose bytes are sent over the image's at their
// address; the process says when the first frame that carries them goes out and when one is
// acknowledged, and the digest of the image with them in place. Returns the card's exit status
// (ResultExitStatus).
int RunCardProcess(const std::string& port, const std::string& image, const std::string& sha256,
                   ImageTail tail, int waitSeconds, bool quiet, bool nextCard, long share = -1,
                   NextCardWait how = {}, const CardStamp& stamp = {});
