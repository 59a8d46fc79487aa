/*
 * Builds outgoing frames in the shared TxBuffer. LoadCommand lays down a command's template and
 * sets both lengths, then the caller fills in variable fields such as the write address. The
 * checksum comes last, since it covers all of them. The buffers start out null and must be
 * allocated before any of this.
 */
#include "Frames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The empty row 0 lets a command number serve directly as the index.
const CommandTemplate CommandTable[CommandCount + 1] = {
    {0, 0, {}},
    {3, 3, {0xEF, 0x56, 0x80}},
    {3, 3, {0x8B, 0x56, 0x00}},
    {5, 3, {0x8C, 0x58, 0x01, 0xC2, 0x00}},
    {7, 168, {0x81, 0x5A, 0x00, 0x00, 0x00, 0x00, 0xA6}},
    {172, 3, {0x84, 0x7F, 0x00, 0x00, 0x00, 0x00}},
    {3, 3, {0x88, 0x56, 0x00}},
    {5, 3, {0x87, 0x58, 0x00, 0x00, 0x00}},
    {7, 10, {0x81, 0x5A, 0x08, 0x2E, 0x10, 0x70, 0x08}},
    {7, 19, {0x81, 0x5A, 0x08, 0x2E, 0x00, 0x23, 0x11}},
    {9, 4, {0x89, 0x5C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

std::uint8_t* TxBuffer = nullptr;
std::uint8_t* RxBuffer = nullptr;
std::int32_t TxLength = 0;
std::int32_t ReplyLength = 0;

void LoadCommand(int index) {
    if (index < 1 || index > CommandCount) {
        std::fprintf(stderr, "LoadCommand: no command %d\n", index);
        std::abort();
    }
    const CommandTemplate& row = CommandTable[index];
    // Row 5 is 172 bytes long, 6 of header and 166 of data, but stores only the header. Copying
    // its full length would read past the 9-byte array, so the caller adds the data.
    const int stored = row.txLength <= sizeof row.bytes ? row.txLength : WriteHeaderLength;
    std::memcpy(TxBuffer, row.bytes, static_cast<std::size_t>(stored));
    TxLength = row.txLength;
    ReplyLength = row.replyLength;
}

// For EF 56 80 the sum is 0x1C5, so the result is 0x3B, and all four bytes then add up to 0 modulo
// 256.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::int32_t count) {
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum - bytes[i]);
    return sum;
}

// Address 0x1234567 becomes 12 23 45 67.
void PutWriteAddress(std::int32_t address, std::int32_t offset) {
    std::uint8_t* field = TxBuffer + offset;
    field[0] = static_cast<std::uint8_t>(address >> 20);
    field[1] = static_cast<std::uint8_t>(0x20 | ((address >> 16) & 0x0F));
    field[2] = static_cast<std::uint8_t>(address >> 8);
    field[3] = static_cast<std::uint8_t>(address);
}
