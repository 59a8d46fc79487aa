// Device frames: the command table, the checksum, and frames as values with a builder for each
// frame that the transfer sends (used alike by the transfer, the simulated card and the tests).
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr std::int32_t ImageSize = 0x2000000;  // 32 MiB of flash
inline constexpr int FrameBufferSize = 256;           // the longest frame or reply, and more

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

// Write frame layout.
inline constexpr int WriteHeaderLength = 6;
inline constexpr int MaxWriteData = 166;
inline constexpr std::uint8_t WriteLengthBase = 0x59;
inline constexpr int BlockCount = 256;  // erase blocks of the flash

// 0 minus the sum of the first `count` bytes, modulo 256. Over a whole reply, checksum included,
// it is 0 exactly when the reply is intact.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::int32_t count);

// The 4-byte write address field: bits 20-27, 0x20 | bits 16-19, bits 8-15, bits 0-7.
void PutWriteAddress(std::uint8_t* field, std::int32_t address);
std::int32_t WriteAddressAt(const std::uint8_t* field);

// One frame: its bytes, the checksum after them, and the length of its reply. Every builder
// returns it sealed, ready for the line.
struct Frame {
    std::array<std::uint8_t, FrameBufferSize> bytes{};
    std::int32_t length = 0;       // without the checksum
    std::int32_t replyLength = 0;  // the reply expected, without its checksum

    std::uint8_t Command() const { return bytes[0]; }
    // Puts the checksum after the bytes (again, after a change of them).
    Frame& Seal();
    // The bytes with their checksum, as they go on the line.
    std::span<const std::uint8_t> Sealed() const {
        return {bytes.data(), static_cast<std::size_t>(length) + 1};
    }

    static Frame Hello();
    static Frame SetSpeed();
    static Frame Erase(int block);  // block 0 to BlockCount - 1
    static Frame Status();
    // `data`: 1 to MaxWriteData bytes for the flash at `address`.
    static Frame Write(std::int32_t address, std::span<const std::uint8_t> data);
    static Frame End();
};

// Row `index` (1 to 10) of the table as a frame. Any other index is a caller's fault: it is
// refused by an abort, never by reading out of bounds.
Frame LoadCommand(int index);
