/*
 * Keeps a sliding window of record texts and cuts JSON pages and stream starts from it. Add puts a
 * record at the back and drops the front one once the window is full, so the deque stays in rising
 * sequence order as long as callers add rising numbers. After turns a reader's last seen number
 * into a position by binary search, and both Page and Newest start from there. A reader walks the
 * window by asking again with the number of the last record it got. Nothing here locks, and Newest
 * hands out pointers into the deque.
 */
#include "station/server/RecordPages.h"

#include <algorithm>

// At least one record is kept even when `kept` is 0. Otherwise Add would drop each record as soon
// as it came, and Page would report `last` as 0 for good.
RecordPages::RecordPages(std::size_t kept, std::size_t pageBytes)
    : kept_(std::max<std::size_t>(kept, 1)), pageBytes_(pageBytes) {}

// The text goes into a page unparsed, so it must already be valid JSON. Nothing checks that
// `sequence` is above the one before it, yet After's search depends on it.
void RecordPages::Add(long sequence, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    records_.emplace_back(sequence, std::move(text));
    // One record came in, so dropping one is enough to hold the size at `kept_`.
    if (records_.size() > kept_) records_.pop_front();
}

// The first record numbered above `since`, or the end when there is none. A `since` older than the
// window gives the oldest record kept, so records already forgotten are passed over without a
// sign.
std::deque<std::pair<long, std::string>>::const_iterator RecordPages::After(long since) const {
    return std::upper_bound(records_.begin(), records_.end(), since,
                            [](long n, const auto& record) { return n < record.first; });
}

std::string RecordPages::Page(long since) const {
    std::string page = "{\"records\":[";
    auto it = After(since);
    std::size_t bytes = 0;
    for (bool first = true; it != records_.end(); ++it, first = false) {
        // The first record goes in whatever its size, or a reader would get empty pages with
        // `more` true and never move on. With pageBytes_ 100 and texts of 60, 30 and 20 bytes, the
        // count goes 61, then 92, and the third (92 + 20 = 112) waits for the next page.
        if (!first && bytes + it->second.size() > pageBytes_) break;
        if (!first) page += ',';
        page += it->second;
        // The one extra byte is for a comma. The braces and the closing fields are not counted, so
        // a page may run a little over pageBytes_.
        bytes += it->second.size() + 1;
    }
    // This is the newest record kept, not the last one on this page. To go on, a reader must take
    // the number of the page's own last record, or it would skip what `more` announces.
    const long last = records_.empty() ? 0 : records_.back().first;
    return page + "],\"last\":" + std::to_string(last) +
           ",\"more\":" + (it != records_.end() ? "true" : "false") + "}";
}

// The pointers lead to the texts inside `records_`. Adding at the back of a deque leaves them
// good, but one dies when Add drops its record, so they must be used before that can happen.
std::vector<std::pair<long, const std::string*>> RecordPages::Newest(long since,
                                                                     std::size_t most) const {
    auto from = After(since);
    // Skips the older part when too many are left. With records 1 to 50, `since` 10 and `most` 20,
    // 40 lie above, so the start moves to record 31. The test also keeps `end() - most` from
    // reaching before the first record.
    if (static_cast<std::size_t>(records_.end() - from) > most) from = records_.end() - most;
    std::vector<std::pair<long, const std::string*>> newest;
    for (; from != records_.end(); ++from) newest.emplace_back(from->first, &from->second);
    return newest;
}
