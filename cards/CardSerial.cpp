/*
 * Packs a card's number and its address into one command-line argument, and parses such an
 * argument back.
 */
#include "cards/CardSerial.h"

#include <cstdlib>

#include "serial/SerialNumber.h"

std::string StampArgument(const CardStamp& stamp) {
    return std::to_string(stamp.address) + ":" + HexOfBytes(stamp.bytes);
}

std::optional<CardStamp> StampOfArgument(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    char* end = nullptr;
    const long long address = std::strtoll(text.c_str(), &end, 10);
    // strtoll must stop exactly at the colon, so "12x:AB" is refused; an overflowing address
    // saturates beyond the range and fails too.
    if (end != text.c_str() + colon || address < 0 || address > INT32_MAX) return std::nullopt;
    auto bytes = BytesOfHex(text.substr(colon + 1));
    if (!bytes || bytes->empty()) return std::nullopt;
    return CardStamp{static_cast<std::int32_t>(address), std::move(*bytes)};
}
