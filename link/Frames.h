// Device frames: the command table, the checksum and the frame fields that the transfer fills in.
#pragma once

#include <cstdint>

inline constexpr std::int32_t ImageSize = 0x2000000;  // 32 MiB of flash
inline constexpr int FrameBufferSize = 256;           // TxBuffer and RxBuffer

struct CommandTemplate {
    std::uint8_t txLength;     // frame length without the checksum
    std::uint8_t replyLength;  // expected reply length without the checksum
    std::uint8_t bytes[9];     // the frame without its checksum (CmdWrite holds its 6 header bytes)
};

inline constexpr int CommandCount = 10;
// Row i of the table is CommandTable[i]; there is no row 0.
extern const CommandTemplate CommandTable[CommandCount + 1];

enum Command : int {
    CmdHello = 1,
    CmdEnd = 2,
    CmdSetSpeed = 3,
    CmdWrite = 5,
    CmdStatus = 6,
    CmdErase = 7,
};

// Frame buffers, allocated by the main window (tests allocate their own).
extern std::uint8_t* TxBuffer;
extern std::uint8_t* RxBuffer;
extern std::int32_t TxLength;     // frame in TxBuffer, without its checksum
extern std::int32_t ReplyLength;  // expected reply, without its checksum

// Copies row `index` (1 to 10) into TxBuffer and sets TxLength and ReplyLength. Any other index
// is a caller's fault: it is refused by an abort, never by writing out of bounds.
void LoadCommand(int index);

// 0 minus the sum of the first `count` bytes, modulo 256. Over a whole reply, checksum included,
// it is 0 exactly when the reply is intact.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::int32_t count);

// The 4-byte write address field at TxBuffer[offset]: bits 20-27, 0x20 | bits 16-19, bits 8-15,
// bits 0-7.
void PutWriteAddress(std::int32_t address, std::int32_t offset);

// Write frame layout, shared by the transfer and the simulated card.
inline constexpr int WriteHeaderLength = 6;
inline constexpr int MaxWriteData = 166;
inline constexpr std::uint8_t WriteLengthBase = 0x59;
