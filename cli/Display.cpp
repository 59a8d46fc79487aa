#include "Display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "Frames.h"

namespace {

double secondsBetween(SteadyTime from, SteadyTime to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string clockText(double seconds) {
    const auto total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

int percentOf(const CardStatus& card) {
    return static_cast<int>(card.Fraction() * 100);
}

class LiveView : public ProgressView {
public:
    LiveView(std::FILE* out, int columns) : out_(out), columns_(columns) {}
    void Started(const std::vector<CardStatus>& cards) override {
        Draw(cards, std::chrono::steady_clock::now());
    }
    void Tick(const std::vector<CardStatus>& cards, SteadyTime now) override { Draw(cards, now); }
    void Stopped(const std::vector<CardStatus>& cards) override {
        Draw(cards, std::chrono::steady_clock::now());
    }
    std::chrono::milliseconds TickEvery() const override { return std::chrono::milliseconds(200); }

private:
    void Draw(const std::vector<CardStatus>& cards, SteadyTime now) {
        std::size_t width = 0;
        for (const CardStatus& c : cards) width = std::max(width, c.port.size());
        std::string text;
        if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "A";  // back to the first
        for (const CardStatus& c : cards) {
            std::string line = c.port + std::string(width - c.port.size() + 2, ' ');
            line += c.finished
                        ? CardResultText(*c.result) + (c.reason.empty() ? "" : " " + c.reason)
                        : ProgressText(c, now);
            if (columns_ > 1 && line.size() >= static_cast<std::size_t>(columns_)) {
                line.resize(static_cast<std::size_t>(columns_) - 1);
            }
            text += "\r\x1b[K" + line + "\n";
        }
        drawn_ = cards.size();
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
    }

    std::FILE* out_;
    int columns_;
    std::size_t drawn_ = 0;
};

class LogView : public ProgressView {
public:
    explicit LogView(std::FILE* out) : out_(out) {}
    void Changed(const CardStatus& card) override {
        Seen& seen = seen_[card.port];
        if (card.finished || card.result) return;  // the results follow at the end
        const int tenth = card.phase == CardPhase::Done ? 10 : percentOf(card) / 10;
        if (!seen.any || card.phase != seen.phase) {
            seen = {true, card.phase, 0};
            std::fprintf(out_, "%s: %s\n", card.port.c_str(), PhaseName(card.phase));
        } else if (tenth > seen.tenth && tenth < 10) {
            seen.tenth = tenth;
            std::fprintf(out_, "%s: %s\n", card.port.c_str(),
                         ProgressText(card, std::chrono::steady_clock::now()).c_str());
        }
        std::fflush(out_);
    }

private:
    struct Seen {
        bool any = false;
        CardPhase phase = CardPhase::Greeting;
        int tenth = 0;
    };
    std::FILE* out_;
    std::map<std::string, Seen> seen_;
};

}  // namespace

std::unique_ptr<ProgressView> MakeLiveView(std::FILE* out, int columns) {
    return std::make_unique<LiveView>(out, columns);
}

std::unique_ptr<ProgressView> MakeLogView(std::FILE* out) {
    return std::make_unique<LogView>(out);
}

std::unique_ptr<ProgressView> MakeQuietView() {
    return std::make_unique<ProgressView>();
}

std::string ProgressText(const CardStatus& card, SteadyTime now) {
    std::string text = PhaseName(card.phase);
    if (card.phase == CardPhase::Greeting) return text;
    if (card.phase == CardPhase::Waiting) {
        // The wait runs from the card's start, whatever it was waited for meanwhile.
        const double waited = std::floor(secondsBetween(card.started, now));  // whole seconds
        const double wait = static_cast<double>(card.wait.count());
        return text + ", " + clockText(waited) + " waited, " +
               clockText(std::max(0.0, wait - waited)) + " left";
    }
    char figures[96];
    std::snprintf(figures, sizeof figures, " %3d%%", percentOf(card));
    text += figures;
    const double seconds = secondsBetween(card.phaseStarted, now);
    if (card.phase == CardPhase::Writing && seconds > 0.5) {
        std::snprintf(figures, sizeof figures, ", %.1f kB/s",
                      static_cast<double>(card.bytesWritten) / seconds / 1000);
        text += figures;
        const double done = card.Fraction();
        if (done > 0) {
            // The rest at the pace so far. With an erased tail the phase ends with the file;
            // chunks of nothing but 0xFF within it pass at once, so this is an upper bound.
            text += ", " + clockText(seconds * (1 - done) / done) + " left";
        }
    }
    return text;
}

std::string EstimateText(const Options& options, const WriteOutcome& outcome) {
    const LineEstimate& e = outcome.estimate;
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  ", tail %s: %lld frames (%lld write frames), expected line time per card "
                  "%.1f s (%s)",
                  TailName(options.tail), static_cast<long long>(e.frames),
                  static_cast<long long>(e.writeFrames), e.seconds, clockText(e.seconds).c_str());
    return ImageText(options, outcome) + figures;
}

std::string ImageText(const Options& options, const WriteOutcome& outcome) {
    return options.image + ": " + std::to_string(outcome.imageBytes.value()) + " bytes, SHA-256 " +
           outcome.imageSha256;
}

std::string ResultText(const CardStatus& card) {
    char figures[96];
    std::snprintf(figures, sizeof figures, " (%.1f s, %lld bytes written)", card.Seconds(),
                  static_cast<long long>(card.bytesWritten));
    return card.port + ": " + CardResultText(*card.result) +
           (card.reason.empty() ? "" : " " + card.reason) + figures;
}

std::string ResultsJson(const Options& options, const WriteOutcome& outcome, int round) {
    nlohmann::ordered_json document;
    if (round > 0) document["round"] = round;
    document["image"] = options.image;
    document["image_bytes"] = nullptr;  // the image was refused
    if (outcome.imageBytes) document["image_bytes"] = *outcome.imageBytes;
    if (!outcome.imageSha256.empty()) document["image_sha256"] = outcome.imageSha256;
    document["tail"] = TailName(options.tail);
    if (!outcome.imageSha256.empty()) {
        document["expected_seconds"] = std::round(outcome.estimate.seconds * 1000) / 1000;
    }
    document["exit_status"] = static_cast<int>(outcome.status);
    if (!outcome.error.empty()) document["error"] = outcome.error;
    document["cards"] = nlohmann::ordered_json::array();
    for (const CardStatus& card : outcome.cards) {
        document["cards"].push_back({{"port", card.port},
                                     {"device", card.device},
                                     {"status", CardResultKey(*card.result)},
                                     {"result", CardResultText(*card.result)},
                                     {"reason", card.reason},
                                     {"seconds", std::round(card.Seconds() * 1000) / 1000},
                                     {"bytes_written", card.bytesWritten},
                                     {"resends", card.line.resends},
                                     {"stray_bytes", card.line.strayBytes}});
    }
    // Not every file name is valid UTF-8: replace what is not rather than fail.
    return document.dump(round > 0 ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}
