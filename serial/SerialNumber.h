// A number of a card's own, laid into the image at a fixed address: "ADDR:SIZE:FORM" on the
// command line. The forms: big-endian (be) or little-endian (le) binary, decimal ASCII (dec) and
// lower- or upper-case hex ASCII (hex, HEX), the ASCII forms zero-padded to SIZE; or a list of
// values, each SIZE bytes given in hex (list).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class SerialForm { BigEndian, LittleEndian, Decimal, HexLower, HexUpper, List };

struct SerialLayout {
    std::int64_t address = 0;
    std::int32_t size = 0;
    SerialForm form = SerialForm::BigEndian;
};

// The largest SIZE of each form: binary up to 8 bytes, decimal 19 digits, hex 16 digits (a
// number is at most 2^63 - 1), a list's values up to 64 bytes.
std::int32_t MostSerialSize(SerialForm form);

// "ADDR:SIZE:FORM" (ADDR decimal or 0x hex; FORM be, le, dec, hex, HEX, or list with
// --serial-list). Nothing, with why, for any other text.
std::optional<SerialLayout> ParseSerialLayout(const std::string& text, std::string* error);
// The layout as written again, ADDR in hex: what writers that share numbers share
// ("0x1000:4:be").
std::string SerialLayoutName(const SerialLayout& layout);

// The largest number the layout holds (binary: 2^(8*SIZE) - 1, ASCII: SIZE digits), at most
// 2^63 - 1. Not for a list.
std::int64_t LargestSerial(const SerialLayout& layout);
// The number's SIZE bytes as the card is to hold them; `value` must be from 0 to
// LargestSerial(layout).
std::vector<std::uint8_t> SerialBytes(const SerialLayout& layout, std::int64_t value);
// The number as people read it: decimal for the binary forms, the ASCII itself for the others.
std::string SerialText(const SerialLayout& layout, std::int64_t value);

// Bytes as lower-case hex ("00a1ff"), and back (either case; nothing for any other text).
std::string HexOfBytes(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> BytesOfHex(const std::string& text);

// A --serial-list file's text: one value a line, SIZE bytes in hex (blank lines and lines that
// begin with # are left out; a value is used once, so one given twice is refused too). Each
// value as lower-case hex, in order; nothing, with the line and why, for any other line.
std::optional<std::vector<std::string>> ParseSerialList(const std::string& text, std::int32_t size,
                                                        std::string* error);
