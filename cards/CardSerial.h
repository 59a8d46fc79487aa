// A card's own number as its process is told it (--card-serial ADDR:HEX: where, and the bytes)
// and as the writer follows it: the frame that carries it sent, then acknowledged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CardStamp {
    std::int32_t address = 0;
    std::vector<std::uint8_t> bytes;  // empty: no number
};

// "ADDR:HEX", ADDR in decimal; and back (nothing for any other text).
std::string StampArgument(const CardStamp& stamp);
std::optional<CardStamp> StampOfArgument(const std::string& text);

struct CardSerial {
    std::string text;  // the number as people read it
    CardStamp stamp;
    // What the card's process said: a frame that carries some of the bytes went out; one was
    // acknowledged (the card holds the number).
    bool sent = false;
    bool held = false;
};
