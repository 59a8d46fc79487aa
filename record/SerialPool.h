// The numbers a writer gives its cards (--serial): a range of this writer's, or a list used in
// its order; and the SQL that both stores ask them with. The pool's name is what writers that
// share numbers share: the layout (ADDR:SIZE:FORM), so that one number goes to one card among
// every writer of the store that lays numbers alike, whichever range or list each was given.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial/SerialNumber.h"

struct SerialPool {
    SerialLayout layout;
    std::int64_t first = 1, last = 0;  // the range form: from first to last
    std::vector<std::string> list;     // the list form: each value's bytes in hex, in order

    bool IsList() const { return layout.form == SerialForm::List; }
    std::string Name() const { return SerialLayoutName(layout); }
    // How many numbers the range or the list has.
    std::int64_t Count() const;
    // The number `index` (the range's value, or the list's 1-based place) as text and as bytes.
    std::string TextOf(std::int64_t index) const;
    std::vector<std::uint8_t> BytesOf(std::int64_t index) const;
    // "1000 to 1999" or "the list's 40 values", for messages.
    std::string RangeText() const;
    // The list form: the first value that `taken` (every number the pool's cards have) lacks.
    std::optional<std::int64_t> FirstFreeOfList(const std::set<std::string>& taken) const;
};

// The store's questions about a pool, from the column names alone; `placeholder(n)` gives the
// n-th (from 1).
//   LowestFree: (pool, first, last) -> the lowest number from first to last that no card has,
//               NULL when none is left (the range form).
//   Taken:      (pool) -> every number the pool's cards have, one row each (the list form).
//   TakenCount: (pool, first, last) -> how many numbers from first to last cards have.
std::string LowestFreeStatement(std::string (*placeholder)(int));
std::string TakenStatement(std::string (*placeholder)(int));
std::string TakenCountStatement(std::string (*placeholder)(int));

// "no serial number is left: every one of 1000 to 1999 (0x1000:4:be) is given".
std::string UsedUpText(const SerialPool& pool);
