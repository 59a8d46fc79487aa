#include "serial/SerialNumber.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <sstream>

namespace {

struct FormWord {
    SerialForm form;
    const char* word;
};
constexpr FormWord FormWords[] = {
    {SerialForm::BigEndian, "be"}, {SerialForm::LittleEndian, "le"}, {SerialForm::Decimal, "dec"},
    {SerialForm::HexLower, "hex"}, {SerialForm::HexUpper, "HEX"},    {SerialForm::List, "list"},
};

constexpr std::int64_t Most = std::numeric_limits<std::int64_t>::max();

// A whole number in decimal, or in hex after 0x: nothing past `most`.
std::optional<std::int64_t> wholeNumber(const std::string& text, std::int64_t most) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const int base = hex ? 16 : 10;
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : hex && std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : -1;
        if (digit < 0 || digit > most || value > (most - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::int32_t MostSerialSize(SerialForm form) {
    switch (form) {
        case SerialForm::BigEndian:
        case SerialForm::LittleEndian:
            return 8;
        case SerialForm::Decimal:
            return 19;
        case SerialForm::HexLower:
        case SerialForm::HexUpper:
            return 16;
        case SerialForm::List:
            break;
    }
    return 64;
}

std::optional<SerialLayout> ParseSerialLayout(const std::string& text, std::string* error) {
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        *error = "\"" + text + "\" is not ADDR:SIZE:FORM (FORM one of be, le, dec, hex, HEX, list)";
        return std::nullopt;
    }
    SerialLayout layout;
    const std::string form = text.substr(second + 1);
    const auto* word = std::find_if(std::begin(FormWords), std::end(FormWords),
                                    [&](const FormWord& w) { return form == w.word; });
    if (word == std::end(FormWords)) {
        *error = "\"" + form + "\" is not one of be, le, dec, hex, HEX, list";
        return std::nullopt;
    }
    layout.form = word->form;
    const auto address = wholeNumber(text.substr(0, first), Most);
    if (!address) {
        *error = "ADDR \"" + text.substr(0, first) +
                 "\" is not a whole number (decimal, or hex "
                 "after 0x)";
        return std::nullopt;
    }
    layout.address = *address;
    const std::int32_t most = MostSerialSize(layout.form);
    const auto size = wholeNumber(text.substr(first + 1, second - first - 1), most);
    if (!size || *size < 1) {
        *error = "SIZE \"" + text.substr(first + 1, second - first - 1) + "\" is not from 1 to " +
                 std::to_string(most) + " (the most that " + form + " holds)";
        return std::nullopt;
    }
    layout.size = static_cast<std::int32_t>(*size);
    return layout;
}

std::string SerialLayoutName(const SerialLayout& layout) {
    std::ostringstream name;
    name << "0x" << std::hex << layout.address << std::dec << ":" << layout.size << ":";
    for (const FormWord& w : FormWords) {
        if (w.form == layout.form) name << w.word;
    }
    return name.str();
}

std::int64_t LargestSerial(const SerialLayout& layout) {
    // The digits or bytes that SIZE holds, as long as they stay below 2^63.
    const int base = layout.form == SerialForm::Decimal ? 10
                     : layout.form == SerialForm::HexLower || layout.form == SerialForm::HexUpper
                         ? 16
                         : 256;
    std::int64_t largest = 0;
    for (std::int32_t i = 0; i < layout.size; ++i) {
        if (largest > (Most - (base - 1)) / base) return Most;
        largest = largest * base + (base - 1);
    }
    return largest;
}

std::vector<std::uint8_t> SerialBytes(const SerialLayout& layout, std::int64_t value) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout.size));
    auto v = static_cast<std::uint64_t>(value);
    switch (layout.form) {
        case SerialForm::BigEndian:
            for (auto at = bytes.rbegin(); at != bytes.rend(); ++at, v >>= 8) *at = v & 0xFF;
            break;
        case SerialForm::LittleEndian:
            for (auto at = bytes.begin(); at != bytes.end(); ++at, v >>= 8) *at = v & 0xFF;
            break;
        case SerialForm::Decimal:
        case SerialForm::HexLower:
        case SerialForm::HexUpper: {
            const std::string text = SerialText(layout, value);
            std::copy(text.begin(), text.end(), bytes.begin());
            break;
        }
        case SerialForm::List:
            break;
    }
    return bytes;
}

std::string SerialText(const SerialLayout& layout, std::int64_t value) {
    if (layout.form == SerialForm::BigEndian || layout.form == SerialForm::LittleEndian) {
        return std::to_string(value);
    }
    std::ostringstream text;
    text.fill('0');
    text.width(layout.size);
    if (layout.form == SerialForm::Decimal) {
        text << value;
    } else {
        if (layout.form == SerialForm::HexUpper) text << std::uppercase;
        text << std::hex << value;
    }
    return text.str();
}

std::string HexOfBytes(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> BytesOfHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto value = wholeNumber("0x" + text.substr(i, 2), 255);
        if (!value) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*value));
    }
    return bytes;
}

std::optional<std::vector<std::string>> ParseSerialList(const std::string& text, std::int32_t size,
                                                        std::string* error) {
    std::vector<std::string> values;
    std::set<std::string> seen;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string value = trimmed(line);
        if (value.empty() || value[0] == '#') continue;
        const auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": \"" + value + "\" " + why;
            return std::nullopt;
        };
        const auto bytes = BytesOfHex(value);
        if (!bytes) return fail("is not bytes in hex (two digits a byte)");
        if (bytes->size() != static_cast<std::size_t>(size)) {
            return fail("is " + std::to_string(bytes->size()) + " bytes, not " +
                        std::to_string(size));
        }
        const std::string hex = HexOfBytes(*bytes);
        if (!seen.insert(hex).second) return fail("is given twice; each value is used once");
        values.push_back(hex);
    }
    if (values.empty()) {
        *error = "it holds no value";
        return std::nullopt;
    }
    return values;
}
