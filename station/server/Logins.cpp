#include "station/server/Logins.h"

#include <algorithm>

bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return differ == 0;
}

Sessions::Sessions(std::size_t most, LoginClock::duration lifetime)
    : most_(std::max<std::size_t>(most, 1)), lifetime_(lifetime) {}

void Sessions::Open(std::string id, LoginClock::time_point now) {
    while (open_.size() >= most_) open_.pop_front();
    open_.emplace_back(std::move(id), now + lifetime_);
}

bool Sessions::Valid(const std::string& id, LoginClock::time_point now) {
    while (!open_.empty() && open_.front().second <= now) open_.pop_front();
    bool found = false;
    for (const auto& [session, until] : open_) found |= SameSecret(id, session);
    return found;
}

FailedLogins::FailedLogins(LoginClock::duration pause, std::size_t addresses)
    : pause_(pause), addresses_(std::max<std::size_t>(addresses, 1)) {}

LoginClock::duration FailedLogins::Wait(const std::string& address, LoginClock::time_point now) {
    const auto found = until_.find(address);
    if (found == until_.end()) return LoginClock::duration::zero();
    if (found->second <= now) {
        until_.erase(found);
        return LoginClock::duration::zero();
    }
    return found->second - now;
}

void FailedLogins::Failed(const std::string& address, LoginClock::time_point now) {
    if (until_.size() >= addresses_ && !until_.contains(address)) {
        std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
        if (until_.size() >= addresses_) {
            until_.erase(
                std::min_element(until_.begin(), until_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    until_[address] = now + pause_;
}
