// Outside text (a port's name, a file's name, a card's reason) as a terminal may show it: each
// control character and each byte that is not UTF-8 written as \xHH, so that no name can move the
// cursor, recolour or retitle the operator's terminal. Everything else, UTF-8 letters of any
// script included, stays as it is.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    const auto escaped = [&](unsigned char byte) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        shown += hex;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {  // C0 (escape, line ends, tab) and DEL
            escaped(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            shown += text[i++];
            continue;
        }
        // A UTF-8 sequence: its length by its lead byte, each follower 10xxxxxx, no overlong
        // form, nothing past U+10FFFF, no surrogate, and not one of the C1 controls (U+0080 to
        // U+009F, which some terminals obey as they obey escape).
        const std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                                   : byte >= 0xE0 && byte <= 0xEF ? 3
                                   : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                  : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (valid) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            valid = !(byte == 0xC2 && second < 0xA0) && !(byte == 0xE0 && second < 0xA0) &&
                    !(byte == 0xED && second >= 0xA0) && !(byte == 0xF0 && second < 0x90) &&
                    !(byte == 0xF4 && second >= 0x90);
        }
        if (!valid) {
            escaped(byte);
            ++i;
            continue;
        }
        shown.append(text.substr(i, length));
        i += length;
    }
    return shown;
}
