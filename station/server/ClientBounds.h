// Which of a server's connections make room when a new one comes: at most `perAddress` from one
// client address and `total` in all. Past either bound the oldest of that address (or of the
// address that holds the most) is ended, never the new one, so that a client that holds
// connections open cannot keep another out: a client that sends its request at once is answered
// long before it is the oldest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

class ClientBounds {
public:
    ClientBounds(std::size_t perAddress, std::size_t total);

    // Takes in connection `id` (ids grow with age: a newer one has a larger id) from `address`;
    // the ids of the connections to end to make room for it, each already let go.
    std::vector<std::uint64_t> Admit(const std::string& address, std::uint64_t id);
    // Lets go of a connection that ended (nothing when it was not held).
    void Remove(std::uint64_t id);

    std::size_t Count() const { return addressOf_.size(); }
    std::size_t CountFrom(const std::string& address) const;

private:
    std::uint64_t EvictOldestOf(const std::string& address);

    const std::size_t perAddress_, total_;
    std::map<std::string, std::deque<std::uint64_t>> byAddress_;  // oldest first
    std::map<std::uint64_t, std::string> addressOf_;
};
