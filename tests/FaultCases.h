// How a run ends against a card with one fault, on every system: the Linux suite and the Windows
// suite (under Wine) run this one table, so that the two cannot drift apart.
#pragma once

#include <string>
#include <vector>

#include "transfer/FlashTransfer.h"
#include "link/Frames.h"
#include "windows/WindowRequests.h"

struct FaultCase {
    const char* name;
    const char* card;  // the simulated card's switches
    std::string box;
    long resends;                   // -1: not checked
    long distinct;                  // frames but for resends; -1: not checked
    std::string caption, position;  // where the run left the window ("": not checked)
};

// Four write frames: the image is erased but for one byte at each of these addresses.
inline const std::vector<std::int32_t> FaultImageMarks = {0x10, 0x500000, 0x500100, 0x1234567};

inline std::vector<FaultCase> FaultCases() {
    const std::string ok = "Successfully.", lost = "No communication.";
    const std::string erasing = std::string(AppTitle) + ErasingSuffix;
    const std::string writing = std::string(AppTitle) + WritingSuffix;
    // A run that ends well sends 520 distinct frames (3 to greet, 512 to erase, 4 writes, the end).
    return {
        {"lost greeting", "--drop 1", ok, 1, 520, AppTitle, ""},
        {"lost erase reply", "--drop 4", ok, 1, 520, AppTitle, ""},
        {"damaged status reply", "--bad 5", ok, 1, 520, AppTitle, ""},
        {"lost and damaged write replies", "--drop 517 --bad 518,519", ok, 3, 520, AppTitle, ""},
        {"busy block", "--busy 2 --busy-block 5", ok, 0, 522, AppTitle, ""},
        {"stray byte after a status reply", "--surplus-after 5", ok, 1, 520, AppTitle, ""},
        {"late write reply, then a lost frame", "--pace --delay 517:250 --lose 519,520", ok, -1,
         520, AppTitle, ""},
        {"silent in the erase phase", "--silent-after 10", lost, -1, -1, erasing,
         std::to_string(4 * EraseBlockSize)},
        {"silent in the write phase", "--silent-after 516", lost, -1, -1, writing, "166"},
        {"cable pulled", "--pull-after 40", lost, -1, -1, erasing,
         std::to_string(19 * EraseBlockSize)},
        {"block busy for a minute", "--busy-forever --busy-block 3", lost, 0, -1, erasing,
         std::to_string(4 * EraseBlockSize)},
    };
}
