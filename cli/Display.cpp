#include "cli/Display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "cards/CardRecord.h"
#include "cli/CliTimeouts.h"
#include "link/Frames.h"
#include "text/Printable.h"
#include "transfer/Progress.h"
#include "transfer/RunStatus.h"

namespace {

double secondsBetween(SteadyTime from, SteadyTime to) {
    return std::chrono::duration<double>(to - from).count();
}

int percentOf(const CardStatus& card) {
    return PercentDone(card.Fraction());
}

// Marks a port's name that lost its start: two columns, ASCII for every console.
const std::string CutMark = "..";

// The end of `text` in at most `width` bytes, CutMark in front when it had to be cut; never cut
// inside a UTF-8 sequence, nor kept from a "/" (which after ".." would read as a path).
std::string keepEnd(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    const std::string& mark = CutMark;
    if (width <= mark.size()) return mark.substr(0, width);
    std::size_t from = text.size() - (width - mark.size());
    while (from < text.size() &&
           ((static_cast<unsigned char>(text[from]) & 0xC0) == 0x80 || text[from] == '/')) {
        ++from;
    }
    return mark + text.substr(from);
}

// The start of `line` in at most `width` bytes, never cut inside a UTF-8 sequence.
std::string keepStart(std::string line, std::size_t width) {
    if (line.size() <= width) return line;
    while (width > 0 && (static_cast<unsigned char>(line[width]) & 0xC0) == 0x80) --width;
    line.resize(width);
    return line;
}

// The port's name keeps at least this much before the rate goes from the line.
constexpr std::size_t PortKeptWithRate = 16;
// Below this the port's name is not cut further; the line is cut at its end instead.
constexpr std::size_t PortKeptAtLeast = 8;

// The fewest bytes at the end of the ports' names that tell each from the others (by-path names
// differ only in the USB socket, a dozen bytes from their end).
std::size_t distinctEnd(const std::vector<CardStatus>& cards) {
    std::size_t need = 0;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        for (std::size_t j = i + 1; j < cards.size(); ++j) {
            const std::string &a = cards[i].port, &b = cards[j].port;
            std::size_t same = 0;
            while (same < a.size() && same < b.size() &&
                   a[a.size() - 1 - same] == b[b.size() - 1 - same]) {
                ++same;
            }
            need = std::max(need, same + 1);
        }
    }
    return need;
}

// What a slot's line says of its state: the phase's word, and for a failed card still in place
// "failed: take the card out (WHY)".
std::string stateText(const CardStatus& card) {
    if (card.phase == CardPhase::TakeOut && !card.lastFailure.empty()) {
        return "failed: take the card out (" + Printable(card.lastFailure) + ")";
    }
    return PhaseText(card);
}

// The slot's name in at most `width` bytes: "LABEL (PORT)" with the port's end kept, or the port's
// end alone.
std::string fitName(const CardStatus& card, std::size_t width) {
    const std::string port = Printable(card.port);
    if (card.label.empty()) return keepEnd(port, width);
    const std::string label = Printable(card.label) + " (";
    return label + keepEnd(port, width > label.size() + 1 ? width - label.size() - 1 : 0) + ")";
}

// The least width of a labelled slot's name: the label whole, and the port's last few bytes.
std::size_t leastName(const CardStatus& card) {
    return card.label.empty() ? 0 : Printable(card.label).size() + 3 + CutMark.size() + 4;
}

// " (3 written, 1 failed)" for a station's port; nothing for a card of a single run.
std::string countsText(const CardStatus& card) {
    return card.station ? " (" + CountsText(*card.station) + ")" : "";
}

class LiveView : public ProgressView {
public:
    LiveView(std::FILE* out, std::function<int()> columns)
        : out_(out), columns_(std::move(columns)) {}
    void Started(const std::vector<CardStatus>& cards) override {
        Draw(cards, std::chrono::steady_clock::now());
    }
    void Changed(const CardStatus& card) override {
        for (CardStatus& drawn : last_) {
            if (drawn.port == card.port) drawn = card;
        }
    }
    void Tick(const std::vector<CardStatus>& cards, SteadyTime now) override { Draw(cards, now); }
    // The line goes where the live lines are, which are drawn again below it.
    bool Say(const std::string& line) override {
        std::string text;
        if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "A";
        text += "\r\x1b[J" + line + "\n";
        std::fputs(text.c_str(), out_);
        drawn_ = 0;
        if (!last_.empty()) Draw(last_, std::chrono::steady_clock::now());
        std::fflush(out_);
        return true;
    }
    void Stopped(const std::vector<CardStatus>& cards) override {
        Draw(cards, std::chrono::steady_clock::now());
    }
    std::chrono::milliseconds TickEvery() const override { return LiveRedrawEveryMs; }

private:
    // Each line fits the terminal (a character less, so that it never wraps): when the port's
    // name does not leave room, it keeps its end (where /dev/serial/by-path/... names differ)
    // and then the rate goes, so that the phase, the percent and the time left stay in sight.
    void Draw(const std::vector<CardStatus>& cards, SteadyTime now) {
        if (fullWidth_ == 0 && !cards.empty()) Seed(cards.front(), now);
        const int columns = columns_();
        const std::size_t budget =
            columns > 1 ? static_cast<std::size_t>(columns) - 1 : std::string::npos;
        std::size_t portWidth = 0;
        std::vector<std::string> full, brief;
        last_ = cards;
        for (const CardStatus& c : cards) {
            portWidth = std::max(portWidth, SlotName(c).size());
            full.push_back((c.finished ? OutcomeText(c) : ProgressText(c, now)) + countsText(c));
            brief.push_back(c.finished ? full.back() : ProgressText(c, now, true) + countsText(c));
            if (c.finished) continue;
            // The widest text so far, so that the port column does not move with each figure.
            fullWidth_ = std::max(fullWidth_, full.back().size());
            briefWidth_ = std::max(briefWidth_, brief.back().size());
        }
        const auto room = [&](std::size_t text) {
            return budget > text + 2 ? budget - text - 2 : 0;
        };
        const bool useBrief = room(fullWidth_) < std::min(portWidth, PortKeptWithRate);
        std::size_t least = std::max(PortKeptAtLeast, distinctEnd(cards) + CutMark.size());
        for (const CardStatus& c : cards) least = std::max(least, leastName(c));
        const std::size_t width =
            std::max(std::min(portWidth, room(useBrief ? briefWidth_ : fullWidth_)),
                     std::min(portWidth, least));

        std::string text;
        if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "A";  // back to the first
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const std::string port = fitName(cards[i], width);
            const std::string line =
                port + std::string((width > port.size() ? width - port.size() : 0) + 2, ' ') +
                (useBrief ? brief : full)[i];
            text += "\r\x1b[K" + keepStart(line, budget) + "\n";
        }
        drawn_ = cards.size();
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
    }

    // The port column is laid out for the widest texts that the run will show, so that it does
    // not move when the write phase brings its figures: a card writing at 99.9 kB/s with 59:59
    // left, and one waiting for as long as --wait says.
    void Seed(const CardStatus& card, SteadyTime now) {
        CardStatus writing = card;
        writing.phase = CardPhase::Writing;
        writing.writeEnd = ImageSize;
        writing.position = ImageSize / 2;
        writing.phaseStarted = now - std::chrono::seconds(3599);
        writing.bytesWritten = 99'900 * 3599;
        CardStatus waiting = card;
        waiting.phase = CardPhase::Waiting;
        waiting.started = now;
        for (const CardStatus* sample : {&writing, &waiting}) {
            if (sample == &waiting && card.wait.count() == 0) continue;
            fullWidth_ = std::max(fullWidth_, ProgressText(*sample, now).size());
            briefWidth_ = std::max(briefWidth_, ProgressText(*sample, now, true).size());
        }
    }

    std::FILE* out_;
    std::function<int()> columns_;
    std::vector<CardStatus> last_;  // as drawn last, kept up to date for a redraw after Say
    std::size_t drawn_ = 0;
    std::size_t fullWidth_ = 0, briefWidth_ = 0;
};

class LogView : public ProgressView {
public:
    explicit LogView(std::FILE* out) : out_(out) {}
    void Changed(const CardStatus& card) override {
        Seen& seen = seen_[card.port];
        if (card.finished || card.result) return;  // the results follow at the end
        const int tenth = card.phase == CardPhase::Done ? 10 : percentOf(card) / 10;
        if (!seen.any || card.phase != seen.phase || card.trouble != seen.trouble) {
            seen = {true, card.phase, 0, card.trouble};
            std::fprintf(out_, "%s: %s\n", SlotName(card).c_str(), stateText(card).c_str());
        } else if (tenth > seen.tenth && tenth < 10) {
            seen.tenth = tenth;
            std::fprintf(out_, "%s: %s\n", SlotName(card).c_str(),
                         ProgressText(card, std::chrono::steady_clock::now()).c_str());
        }
        std::fflush(out_);
    }

private:
    struct Seen {
        bool any = false;
        CardPhase phase = CardPhase::Greeting;
        int tenth = 0;
        std::string trouble;
    };
    std::FILE* out_;
    std::map<std::string, Seen> seen_;
};

}  // namespace

std::unique_ptr<ProgressView> MakeLiveView(std::FILE* out, std::function<int()> columns) {
    return std::make_unique<LiveView>(out, std::move(columns));
}

std::unique_ptr<ProgressView> MakeLogView(std::FILE* out) {
    return std::make_unique<LogView>(out);
}

std::unique_ptr<ProgressView> MakeQuietView() {
    // The base class itself is the quiet view, so ProgressView must stay constructible: a pure
    // virtual method there would break this line.
    return std::make_unique<ProgressView>();
}

std::string ProgressText(const CardStatus& card, SteadyTime now, bool brief) {
    std::string text = stateText(card);
    if (card.phase == CardPhase::Greeting || BetweenCards(card.phase)) return text;
    if (card.phase == CardPhase::Waiting) {
        // The wait runs from the card's start, whatever it was waited for meanwhile.
        const double waited = std::floor(secondsBetween(card.started, now));  // whole seconds
        const double left = std::max(0.0, static_cast<double>(card.wait.count()) - waited);
        if (brief) return "waiting " + ClockText(waited) + ", " + ClockText(left) + " left";
        return text + ", " + ClockText(waited) + " waited, " + ClockText(left) + " left";
    }
    char figures[96];
    std::snprintf(figures, sizeof figures, " %3d%%", percentOf(card));
    text += figures;
    const double seconds = secondsBetween(card.phaseStarted, now);
    if (card.phase == CardPhase::Writing && HasPace(seconds)) {
        std::snprintf(figures, sizeof figures, ", %.1f kB/s",
                      static_cast<double>(card.bytesWritten) / seconds / 1000);
        if (!brief) text += figures;
        if (const auto left = SecondsLeft(card, now)) text += ", " + ClockText(*left) + " left";
    }
    return text;
}

std::optional<double> SecondsLeft(const CardStatus& card, SteadyTime now) {
    if (card.finished || card.phase != CardPhase::Writing) return std::nullopt;
    // The rest at the pace so far. With an erased tail the phase ends with the file; chunks of
    // nothing but 0xFF within it pass at once, so this is an upper bound.
    return SecondsLeftAtPace(card.Fraction(), secondsBetween(card.phaseStarted, now));
}

namespace {

// "2096 frames (1580 write frames), expected line time per card 24.7 s (0:25)"
std::string estimateFigures(const LineEstimate& e) {
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "%lld frames (%lld write frames), expected line time per card %.1f s (%s)",
                  static_cast<long long>(e.frames), static_cast<long long>(e.writeFrames),
                  e.seconds, ClockText(e.seconds).c_str());
    return figures;
}

}  // namespace

std::string EstimateText(const Options& options, const WriteOutcome& outcome) {
    std::string text = ImageText(options, outcome) + ", tail " + TailName(options.tail) + ": " +
                       estimateFigures(outcome.estimate);
    if (outcome.erasedTail) {
        text +=
            "\nkorvex-write: the file is much shorter than the card, and the ramp tail sends "
            "the rest as well; with --tail erased a card gets only the file's chunks: " +
            estimateFigures(*outcome.erasedTail) +
            ". Give --tail ramp to keep the ramp without this note.";
    }
    return text;
}

std::string SerialsText(const SerialPool& pool, std::optional<std::int64_t> left,
                        const std::string& why) {
    const std::string numbers =
        "the serial numbers, " + pool.RangeText() + " (" + pool.Name() + "): ";
    if (!left) return numbers + "how many are left cannot be told: " + why;
    if (*left == 0) return numbers + "none is left; no card starts";
    return numbers + std::to_string(*left) + " left";
}

std::string ImageText(const Options& options, const WriteOutcome& outcome) {
    return Printable(options.image) + ": " + std::to_string(outcome.imageBytes.value()) +
           " bytes, SHA-256 " + outcome.imageSha256;
}

void PrintResults(std::FILE* out, const Options& options, const WriteOutcome& outcome) {
    std::fprintf(out, "%s\n", ImageText(options, outcome).c_str());
    for (const CardStatus& card : outcome.cards) {
        std::fprintf(out, "%s\n", ResultText(card).c_str());
    }
}

std::string ResultsJson(const Options& options, const WriteOutcome& outcome) {
    nlohmann::ordered_json document;
    document["image"] = options.image;
    document["image_bytes"] = nullptr;  // the image was refused
    if (outcome.imageBytes) document["image_bytes"] = *outcome.imageBytes;
    if (!outcome.imageSha256.empty()) document["image_sha256"] = outcome.imageSha256;
    document["tail"] = TailName(options.tail);
    if (!outcome.imageSha256.empty()) {
        document["expected_seconds"] = RecordedSeconds(outcome.estimate.seconds);
    }
    document["exit_status"] = static_cast<int>(outcome.status);
    if (!outcome.error.empty()) document["error"] = outcome.error;
    document["cards"] = nlohmann::ordered_json::array();
    for (const CardStatus& card : outcome.cards) {
        nlohmann::ordered_json item = {{"port", card.port}, {"device", card.device}};
        PutResult(item, CardResultFacts(card));
        if (card.serial) {
            item["serial"] = card.serial->text;
            item["serial_state"] = SerialStateOf(*card.serial);
            item["received_sha256"] = card.receivedSha256;
        }
        document["cards"].push_back(std::move(item));
    }
    // Not every file name is valid UTF-8: replace what is not rather than fail.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
