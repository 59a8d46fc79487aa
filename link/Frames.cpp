#include "link/Frames.h"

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

// For EF 56 80 the sum is 0x1C5, so the result is 0x3B, and all four bytes then add up to 0 modulo
// 256.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::int32_t count) {
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum - bytes[i]);
    return sum;
}

void PutWriteAddress(std::uint8_t* field, std::int32_t address) {
    field[0] = static_cast<std::uint8_t>(address >> 20);
    field[1] = static_cast<std::uint8_t>(0x20 | ((address >> 16) & 0x0F));
    field[2] = static_cast<std::uint8_t>(address >> 8);
    field[3] = static_cast<std::uint8_t>(address);
}

std::int32_t WriteAddressAt(const std::uint8_t* field) {
    return (field[0] << 20) | ((field[1] & 0x0F) << 16) | (field[2] << 8) | field[3];
}

Frame LoadCommand(int index) {
    if (index < 1 || index > CommandCount) {
        std::fprintf(stderr, "LoadCommand: no command %d\n", index);
        std::abort();
    }
    const CommandTemplate& row = CommandTable[index];
    Frame frame;
    const int stored = row.txLength <= sizeof row.bytes ? row.txLength : WriteHeaderLength;
    std::memcpy(frame.bytes.data(), row.bytes, static_cast<std::size_t>(stored));
    frame.length = row.txLength;
    frame.replyLength = row.replyLength;
    return frame.Seal();
}

Frame& Frame::Seal() {
    bytes[static_cast<std::size_t>(length)] = FrameChecksum(bytes.data(), length);
    return *this;
}

Frame Frame::Hello() {
    return LoadCommand(CmdHello);
}

Frame Frame::SetSpeed() {
    return LoadCommand(CmdSetSpeed);
}

Frame Frame::Erase(int block) {
    Frame frame = LoadCommand(CmdErase);
    frame.bytes[3] = static_cast<std::uint8_t>(block >> 3);
    frame.bytes[4] = static_cast<std::uint8_t>(block & 0x07);
    return frame.Seal();
}

Frame Frame::Status() {
    return LoadCommand(CmdStatus);
}

Frame Frame::Write(std::int32_t address, std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() > static_cast<std::size_t>(MaxWriteData)) {
        std::fprintf(stderr, "Frame::Write: %zu bytes\n", data.size());
        std::abort();
    }
    Frame frame = LoadCommand(CmdWrite);
    const auto n = static_cast<std::int32_t>(data.size());
    frame.bytes[1] = static_cast<std::uint8_t>(WriteLengthBase + n);
    PutWriteAddress(frame.bytes.data() + 2, address);
    std::memcpy(frame.bytes.data() + WriteHeaderLength, data.data(), data.size());
    frame.length = WriteHeaderLength + n;
    return frame.Seal();
}

Frame Frame::End() {
    return LoadCommand(CmdEnd);
}
