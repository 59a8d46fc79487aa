#include "cards/Writer.h"

#include <algorithm>
#include <map>
#include <memory>

#include "cards/Children.h"
#include "cli/Console.h"
#include "link/Frames.h"
#include "image/ImageFile.h"
#include "link/SerialLink.h"
#include "image/Sha256.h"
#include "cli/System.h"
#include "link/Timeouts.h"

namespace {

const char* const NotStartedReason = "stopped before the card was started";

void apply(CardStatus& card, const CardEvent& event, SteadyTime now) {
    switch (event.kind) {
        case CardEvent::Kind::Phase:
            if (event.phase == card.phase) return;
            card.phase = event.phase;
            card.phaseStarted = now;
            if (event.phase != CardPhase::Done) card.position = 0;
            break;
        case CardEvent::Kind::Progress:
            card.position = event.position;
            card.bytesWritten = event.bytesWritten;
            break;
        case CardEvent::Kind::Line:
            card.line = event.line;
            break;
        case CardEvent::Kind::Result:
            card.result = event.result;
            card.reason = event.reason;
            card.ended = now;
            break;
    }
}

// The port as the operator gave it, with the device that a COMn name stands for.
std::string portName(const std::string& port) {
    const std::string device = PortDevicePath(port);
    return device == port ? port : port + " (" + device + ")";
}

// Whether `card` can be started: an error for the operator when it cannot, a note when it can
// only with --wait.
void checkDevice(const Options& options, CardStatus& card, WriteOutcome& outcome) {
    const std::string& port = card.port;
    const PortDeviceCheck check = CheckPortDevice(PortDevicePath(port));
    switch (check.kind) {
        case PortDeviceCheck::Kind::Serial:
        case PortDeviceCheck::Kind::Unknown:  // the card's open will say
            return;
        case PortDeviceCheck::Kind::Other:
            outcome.error = portName(port) + " is not a serial port: it is " + check.what + ".";
            break;
        case PortDeviceCheck::Kind::Missing:
            if (options.waitSeconds > 0) {
                card.awaited = true;
                outcome.notes.push_back(
                    portName(port) + " is not there yet: its card waits up to " +
                    std::to_string(options.waitSeconds) + " s for it to appear (--wait).");
                return;
            }
            outcome.error = portName(port) +
                            ": no such device. Is its adapter plugged in? (--list-ports shows "
                            "the serial ports; --wait SECONDS waits for one that appears later)";
            break;
    }
    outcome.status = ExitUsage;
}

void finishUnstarted(CardStatus& card, CardResult result, const std::string& reason) {
    card.result = result;
    card.reason = reason;
    card.ended = card.started;
    card.finished = true;
}

}  // namespace

bool CardRun::Start(const Options& options, CardStatus& card, const std::string& sha256,
                    bool nextCard) {
    std::string error;
    child_ = StartChild(CardArguments(options, card.port, sha256, nextCard), &error);
    pending_.clear();
    if (!child_) finishUnstarted(card, CardResult::ProcessFailed, error);
    return child_ != nullptr;
}

bool CardRun::Follow(CardStatus& card, SteadyTime now, ProgressView& view) {
    pending_ += child_->TakeOutput();
    ForEachLine(pending_, [&](const std::string& line) {
        if (const auto event = ParseCardLine(line)) {
            // The card that a port waited for has answered: its run, and its time, start now.
            if (event->kind == CardEvent::Kind::Phase && BetweenCards(card.phase) &&
                !BetweenCards(event->phase)) {
                card.started = now;
            }
            apply(card, *event, now);
            view.Changed(card);
        }
    });
    if (!child_->Ended()) return false;
    card.finished = true;
    // The device it came as, if it came; looked up once, so its details too.
    if (card.awaited) LookUpPort(card, true);
    if (!card.result) {
        // It ended without a word: killed, crashed, or stopped before it could report.
        card.ended = now;
        if (InterruptRequested()) {
            card.result = CardResult::Interrupted;
            card.reason = "its process was ended (" + child_->End().Describe() + ")";
        } else {
            card.result = CardResult::ProcessFailed;
            card.reason = "its process ended with " + child_->End().Describe();
        }
    }
    view.Changed(card);
    return true;
}

double CardStatus::Fraction() const {
    const std::int64_t end = phase == CardPhase::Writing ? writeEnd : ImageSize;
    if (phase == CardPhase::Done || end <= 0) return 1;
    return static_cast<double>(std::min(position, end)) / static_cast<double>(end);
}

void LookUpPort(CardStatus& card, bool details) {
    card.device = ResolveDevice(PortDevicePath(card.port));
    card.facts = {};
    card.stable = {};
    if (details && !card.device.empty()) {
        card.facts = DescribePort(card.device);
        card.stable = StableNamesOf(card.device);
    }
}

WriteOutcome CheckJob(const Options& options) {
    WriteOutcome outcome;
    std::map<std::string, std::string> seen;  // device -> the port that named it
    for (const std::string& port : options.ports) {
        CardStatus card;
        card.port = port;
        LookUpPort(card, !options.log.empty());
        if (card.device.empty()) {
            outcome.status = ExitUsage;
            outcome.error = "PORT must be COMn (n from 1) or a device path, not \"" + port + "\"";
            return outcome;
        }
        // Two names of one device (COM1 and /dev/ttyS0, or a link to it) resolve alike.
        const auto [at, isNew] = seen.emplace(card.device, port);
        if (!isNew) {
            outcome.status = ExitUsage;
            outcome.error = at->second == port
                                ? "port " + port + " is given twice"
                                : "ports " + at->second + " and " + port + " are the same device";
            return outcome;
        }
        outcome.cards.push_back(std::move(card));
    }
    // Then what each one is: the command line's own mistakes are said first.
    for (CardStatus& card : outcome.cards) {
        checkDevice(options, card, outcome);
        if (outcome.status != ExitSuccess) {
            outcome.cards.clear();
            return outcome;
        }
    }

    // The whole file is read once here, so that a file that cannot be read to its end is
    // refused before any card is touched. Each card's process reads it again and writes it only
    // when it still has this digest: a file replaced in between cannot give cards different
    // contents.
    const ImageMemory buffer = AllocateImageMemory(ImageSize);
    const ImageFileResult file = ReadImageFile(options.image, buffer.get());
    if (file.status != ImageFileStatus::Read) {
        outcome.status = ExitImageRefused;
        outcome.error = options.image + ": " + file.reason;
        outcome.cards.clear();  // none was started
        return outcome;
    }
    outcome.imageBytes = file.size;
    outcome.imageSha256 = Sha256Hex(buffer.get(), static_cast<std::size_t>(file.size));
    outcome.estimate =
        EstimateLineTime(buffer.get(), LayTail(options.tail, buffer.get(), file.size));
    // Much shorter: the ramp past the file is at least half the card.
    if (options.tail == ImageTail::Ramp && !options.tailGiven && file.size <= ImageSize / 2) {
        outcome.erasedTail = EstimateLineTime(buffer.get(), static_cast<std::int32_t>(file.size));
    }
    return outcome;
}

void RunJob(const Options& options, WriteOutcome& outcome, ProgressView& view,
            const CardEnded& ended) {
    std::vector<CardStatus>& cards = outcome.cards;
    std::vector<CardRun> running(cards.size());
    SteadyTime now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        CardStatus& card = cards[i];
        card.started = card.phaseStarted = now;
        card.wait = std::chrono::seconds(options.waitSeconds);
        card.writeEnd = ImageEnd(options.tail, *outcome.imageBytes);
        if (InterruptRequested()) {
            finishUnstarted(card, CardResult::Interrupted, NotStartedReason);
        } else {
            running[i].Start(options, card, outcome.imageSha256);
        }
        if (card.finished && ended) ended(card);
    }
    view.Started(cards);

    bool stopping = false;
    SteadyTime stopAt{};
    SteadyTime nextTick = now + view.TickEvery();
    const auto unfinished = [&] {
        return std::any_of(cards.begin(), cards.end(), [](const auto& c) { return !c.finished; });
    };
    while (unfinished()) {
        std::vector<ChildProcess*> children;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (!cards[i].finished) children.push_back(running[i].Child());
        }
        const auto untilTick =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
        WaitForChildren(children,
                        std::clamp(untilTick, std::chrono::milliseconds(1), WriterLongestWaitMs));
        now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (!cards[i].finished && running[i].Follow(cards[i], now, view) && ended)
                ended(cards[i]);
        }
        if (InterruptRequested() && !stopping) {
            stopping = true;
            stopAt = now;
            for (std::size_t i = 0; i < cards.size(); ++i) {
                if (!cards[i].finished) running[i].Child()->CloseInput();
            }
        }
        if (stopping && now - stopAt > CardStopGraceSeconds) {
            for (std::size_t i = 0; i < cards.size(); ++i) {
                if (!cards[i].finished) running[i].Child()->Kill();
            }
        }
        if (now >= nextTick) {
            view.Tick(cards, now);
            nextTick = now + view.TickEvery();
        }
    }
    view.Stopped(cards);

    std::vector<ExitStatus> statuses;
    for (const CardStatus& card : cards) statuses.push_back(StatusOf(*card.result));
    outcome.status = CombinedStatus(statuses);
}
