#include "record/SerialPool.h"

#include <algorithm>

#include "record/CardColumns.h"

std::int64_t SerialPool::Count() const {
    return IsList() ? static_cast<std::int64_t>(list.size()) : last - first + 1;
}

std::string SerialPool::TextOf(std::int64_t index) const {
    return IsList() ? list[static_cast<std::size_t>(index - 1)] : SerialText(layout, index);
}

std::vector<std::uint8_t> SerialPool::BytesOf(std::int64_t index) const {
    return IsList() ? *BytesOfHex(TextOf(index)) : SerialBytes(layout, index);
}

std::string SerialPool::RangeText() const {
    return IsList() ? "the list's " + std::to_string(list.size()) + " values"
                    : TextOf(first) + " to " + TextOf(last);
}

std::optional<std::int64_t> SerialPool::FirstFreeOfList(const std::set<std::string>& taken) const {
    const auto free = std::find_if(list.begin(), list.end(),
                                   [&](const std::string& value) { return !taken.count(value); });
    if (free == list.end()) return std::nullopt;
    return static_cast<std::int64_t>(free - list.begin()) + 1;
}

namespace {

// The rows whose number is a card's: every state but returned.
std::string Kept(const std::string& table, std::string (*placeholder)(int)) {
    return table + ".serial_pool = " + placeholder(1) + " AND " + table + ".serial_state <> '" +
           kSerialReturned + "'";
}

}  // namespace

std::string LowestFreeStatement(std::string (*p)(int)) {
    // The first when it is free, else one past the lowest taken number whose next is free.
    return "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM cards c WHERE " + Kept("c", p) +
           " AND c.serial_index = " + p(2) + ") THEN " + p(2) +
           " ELSE (SELECT min(a.serial_index) + 1 FROM cards a WHERE " + Kept("a", p) +
           " AND a.serial_index >= " + p(2) + " AND a.serial_index < " + p(3) +
           " AND NOT EXISTS (SELECT 1 FROM cards b WHERE " + Kept("b", p) +
           " AND b.serial_index = a.serial_index + 1)) END";
}

std::string TakenStatement(std::string (*p)(int)) {
    return "SELECT c.serial FROM cards c WHERE " + Kept("c", p);
}

std::string TakenCountStatement(std::string (*p)(int)) {
    return "SELECT count(*) FROM cards c WHERE " + Kept("c", p) + " AND c.serial_index >= " + p(2) +
           " AND c.serial_index <= " + p(3);
}

std::string UsedUpText(const SerialPool& pool) {
    return "no serial number is left: every one of " + pool.RangeText() + " (" + pool.Name() +
           ") is given";
}
