// Why a run gave up, in words a person at the bench can act on: where it stopped, what the line
// showed and what to check. The result text itself stays "No communication.".
#pragma once

#include <cstdint>
#include <string>

enum class GiveUpCause {
    NoReply,   // the frame's tries all went unanswered
    Busy,      // one block answered "busy" for the whole bound
    PortGone,  // the port hung up: its device went away
};

struct GiveUpFacts {
    GiveUpCause cause = GiveUpCause::NoReply;
    std::int32_t state = 0;       // the transfer state when the run stopped (TransferStates)
    std::int32_t block = 0;       // the block being erased (erase and status states)
    std::int32_t address = 0;     // the first byte of the chunk being written (writing state)
    int tries = 0;                // transmissions of the last frame
    double seconds = 0;           // from its first transmission to the give-up
    bool answeredBefore = false;  // a good reply came earlier in the run
    long damagedReplies = 0;      // replies to this frame with a bad checksum or of another frame
    long strayBytes = 0;          // bytes read away while waiting for this frame's reply
};

// "Stopped while erasing block 148: no reply after 11 tries in 20.9 s. ... The card needs a new
// run."
std::string GiveUpReason(const GiveUpFacts& facts);

// Where a run stands, as GiveUpReason says it: "at the greeting", "while erasing block 148",
// "while writing at 0x139D8", "at the closing command".
std::string WhereText(const GiveUpFacts& facts);
