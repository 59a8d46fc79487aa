// The newest records of the station, as the text the station made of each, and the pages of
// /api/records made of them: a page joins the texts as they came, never parsing one again, and
// is bounded in bytes, so that no request costs more than one page however long the day.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

class RecordPages {
public:
    RecordPages(std::size_t kept, std::size_t pageBytes);

    // A record (one JSON object, its line end taken off) whose number is `sequence`; numbers
    // grow. Past `kept` the oldest is forgotten.
    void Add(long sequence, std::string text);

    // {"records":[...],"last":N,"more":B}: the records above `since`, oldest first, as many as
    // fit in the page's bytes (at least one); `last` the newest number kept, `more` whether
    // records above the page's own last one are left for the next page.
    std::string Page(long since) const;

    // The newest `most` records above `since`, oldest first: an event stream's start.
    std::vector<std::pair<long, const std::string*>> Newest(long since, std::size_t most) const;

private:
    std::deque<std::pair<long, std::string>>::const_iterator After(long since) const;

    const std::size_t kept_, pageBytes_;
    std::deque<std::pair<long, std::string>> records_;
};
