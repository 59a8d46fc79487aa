// The Windows tests' side of card_host: a simulated card behind COM1, started and reported on by
// the Linux side over a local TCP connection (KCW_CARD_HOST=127.0.0.1:PORT).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What cardsim reports at the end, by key ("frames", "violations", "flash_matches", ...).
struct CardReport {
    std::map<std::string, long> values;
    std::string text;  // the whole report, for failure messages
    long operator[](const std::string& key) const {
        const auto found = values.find(key);
        return found == values.end() ? -1 : found->second;
    }
};

class CardHost {
public:
    CardHost();
    ~CardHost();
    CardHost(const CardHost&) = delete;
    CardHost& operator=(const CardHost&) = delete;

    // Starts a card with cardsim's command-line options and points COM1 at it. Empty on success,
    // else what went wrong.
    std::string Start(const std::string& options = {});
    // Lets the card end by itself within `quietMs`, stops it, and returns its report.
    CardReport Finish(int quietMs = 300);
    // Points COM1 at a line whose other end takes nothing (as when flow control holds it up),
    // instead of a card. Empty on success, else what went wrong.
    std::string Stall();
    // Makes COM1 lead nowhere until the next Start.
    bool Unlink();
    // Takes the card out (it answers nothing), or puts a new, unerased one in.
    bool Power(bool on);
    // Asks 127.0.0.1:`port` for `path` from Linux (GET, or POST as the page would); the status
    // line and the body, or "error ...".
    struct HttpAnswer {
        std::string status, body;
    };
    HttpAnswer Http(const std::string& method, int port, const std::string& path);

private:
    std::string Ask(const std::string& command);  // for a "ready" answer
    bool Command(const std::string& command);     // for an "ok" answer
    bool Send(const std::string& line);
    bool ReadLine(std::string* line);
    std::uintptr_t socket_;
    std::string pending_;
};

// Writes `image` to a file that cardsim can read too; returns its Linux path (for --image).
std::string SharedImageFile(const std::string& name, const std::vector<std::uint8_t>& image);
