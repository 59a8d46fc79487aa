// What the login form leaves behind, kept small: the sessions it opened, each for a bounded time
// and bounded in number, and the failed logins of each client address, which make that address
// wait before its next try is even looked at, so that guessing the token costs time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

using LoginClock = std::chrono::steady_clock;

// Equal without telling, by its time, how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b);

class Sessions {
public:
    Sessions(std::size_t most, LoginClock::duration lifetime);
    // Opens the session `id` (a random secret the caller made); past `most` the oldest ends.
    void Open(std::string id, LoginClock::time_point now);
    // Whether `id` is an open session (ended ones are forgotten as they are met).
    bool Valid(const std::string& id, LoginClock::time_point now);
    LoginClock::duration Lifetime() const { return lifetime_; }

private:
    const std::size_t most_;
    const LoginClock::duration lifetime_;
    std::deque<std::pair<std::string, LoginClock::time_point>> open_;  // oldest first
};

class FailedLogins {
public:
    // After a failed login an address waits `pause` before its next is looked at; at most
    // `addresses` are remembered (past that the one whose pause ends first is forgotten).
    FailedLogins(LoginClock::duration pause, std::size_t addresses);
    // How long `address` must still wait; zero when it may try now.
    LoginClock::duration Wait(const std::string& address, LoginClock::time_point now);
    void Failed(const std::string& address, LoginClock::time_point now);
    LoginClock::duration Pause() const { return pause_; }

private:
    const LoginClock::duration pause_;
    const std::size_t addresses_;
    std::map<std::string, LoginClock::time_point> until_;
};
