#include "station/server/ClientBounds.h"

#include <algorithm>

ClientBounds::ClientBounds(std::size_t perAddress, std::size_t total)
    : perAddress_(std::max<std::size_t>(perAddress, 1)), total_(std::max<std::size_t>(total, 1)) {}

std::vector<std::uint64_t> ClientBounds::Admit(const std::string& address, std::uint64_t id) {
    std::vector<std::uint64_t> evicted;
    if (CountFrom(address) >= perAddress_) evicted.push_back(EvictOldestOf(address));
    if (Count() >= total_) {
        // The address that holds the most; of equals, the one whose oldest is oldest.
        auto fullest = byAddress_.begin();
        for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
            if (it->second.size() > fullest->second.size() ||
                (it->second.size() == fullest->second.size() &&
                 it->second.front() < fullest->second.front())) {
                fullest = it;
            }
        }
        evicted.push_back(EvictOldestOf(std::string(fullest->first)));
    }
    byAddress_[address].push_back(id);
    addressOf_[id] = address;
    return evicted;
}

std::uint64_t ClientBounds::EvictOldestOf(const std::string& address) {
    std::deque<std::uint64_t>& ids = byAddress_.at(address);
    const std::uint64_t oldest = ids.front();
    Remove(oldest);
    return oldest;
}

void ClientBounds::Remove(std::uint64_t id) {
    const auto found = addressOf_.find(id);
    if (found == addressOf_.end()) return;
    const auto list = byAddress_.find(found->second);
    std::deque<std::uint64_t>& ids = list->second;
    ids.erase(std::find(ids.begin(), ids.end(), id));
    if (ids.empty()) byAddress_.erase(list);
    addressOf_.erase(found);
}

std::size_t ClientBounds::CountFrom(const std::string& address) const {
    const auto found = byAddress_.find(address);
    return found == byAddress_.end() ? 0 : found->second.size();
}
