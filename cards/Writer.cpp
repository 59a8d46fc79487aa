#include "cards/Writer.h"

#include <algorithm>
#include <map>
#include <memory>

#include "cards/CardTimeouts.h"
#include "cards/Interrupts.h"
#include "image/ImageFile.h"
#include "image/Sha256.h"
#include "link/Frames.h"
#include "link/Port.h"
#include "ports/PortDevice.h"

namespace {

const char* const NotStartedReason = "stopped before the card was started";

// The port as the operator gave it, with the device that a COMn name stands for.
std::string portName(const std::string& port) {
    const std::string device = PortDevicePath(port);
    return device == port ? port : port + " (" + device + ")";
}

// Whether `card` can be started: an error for the operator when it cannot, a note when it can
// only with --wait.
void checkDevice(const CardJob& job, CardStatus& card, WriteOutcome& outcome) {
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
            if (job.waitSeconds > 0) {
                card.awaited = true;
                outcome.notes.push_back(
                    portName(port) + " is not there yet: its card waits up to " +
                    std::to_string(job.waitSeconds) + " s for it to appear (--wait).");
                return;
            }
            outcome.error = portName(port) +
                            ": no such device. Is its adapter plugged in? (--list-ports shows "
                            "the serial ports; --wait SECONDS waits for one that appears later)";
            break;
    }
    outcome.status = ExitUsage;
}

}  // namespace

WriteOutcome CheckJob(const CardJob& job) {
    WriteOutcome outcome;
    std::map<std::string, std::string> seen;  // device -> the port that named it
    for (const std::string& port : job.ports) {
        CardStatus card;
        card.port = port;
        LookUpPort(card, job.portDetails);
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
        checkDevice(job, card, outcome);
        if (outcome.status != ExitSuccess) {
            outcome.cards.clear();
            return outcome;
        }
    }

    // The whole file is read once here, so that a file that cannot be read to its end is
    // refused before any card is touched. Each card's process reads it again and writes it only
    // when it still has this digest: a file replaced in between cannot give cards different
    // contents.
    // Read, not mapped: a file cut short meanwhile ends a read with why, where a mapping would
    // fault past its new end and end the writer (SIGBUS). Memory past the file is never touched.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ImageSize);
    const ImageFileResult file = ReadImageFile(job.image, buffer.get());
    if (file.status != ImageFileStatus::Read) {
        outcome.status = ExitImageRefused;
        outcome.error = job.image + ": " + file.reason;
        outcome.cards.clear();  // none was started
        return outcome;
    }
    outcome.imageBytes = file.size;
    const std::span<const std::uint8_t> bytes(buffer.get(), static_cast<std::size_t>(file.size));
    outcome.imageSha256 = Sha256Hex(bytes.data(), bytes.size());
    // --image-sha256: only the approved image, whatever file sits at the path.
    if (!job.approvedSha256.empty() && outcome.imageSha256 != job.approvedSha256) {
        outcome.status = ExitImageRefused;
        outcome.error = job.image + ": not the approved image: its SHA-256 is " +
                        outcome.imageSha256 + ", the approved one (--image-sha256) " +
                        job.approvedSha256 + "; no card is written";
        outcome.cards.clear();
        return outcome;
    }
    // The chunk of a card's own number is sent whatever the image holds there.
    FlashImage flash{bytes, job.tail == ImageTail::Ramp};
    const std::vector<std::uint8_t> stamp(static_cast<std::size_t>(job.serialSize), 0);
    if (job.serialSize > 0 && job.serialAt + job.serialSize <= ImageSize) {
        flash.stamp = stamp;
        flash.stampAt = static_cast<std::int32_t>(job.serialAt);
    }
    outcome.estimate = EstimateLineTime(flash);
    // Much shorter: the ramp past the file is at least half the card.
    if (job.tail == ImageTail::Ramp && !job.tailGiven && file.size <= ImageSize / 2) {
        outcome.erasedTail = EstimateLineTime(FlashImage{bytes});
    }
    return outcome;
}

void ReadyCard(const CardJob& job, const WriteOutcome& outcome, CardStatus& card) {
    card.started = card.phaseStarted = std::chrono::steady_clock::now();
    card.wait = std::chrono::seconds(job.waitSeconds);
    card.writeEnd = ImageEnd(job.tail, *outcome.imageBytes);
}

void RunJob(const CardJob& job, WriteOutcome& outcome, ProgressView& view, const CardEnded& ended) {
    Supervisor supervisor(job, outcome.imageSha256, view);
    for (CardStatus& card : outcome.cards) {
        ReadyCard(job, outcome, card);
        const std::size_t place = supervisor.Add(card);
        if (InterruptRequested()) {
            supervisor.FinishUnstarted(place, RunResult::Interrupted, NotStartedReason);
        } else {
            supervisor.Start(place);
        }
        if (supervisor.Card(place).finished && ended) ended(supervisor.Card(place));
    }
    view.Started(supervisor.Cards());

    SteadyTime nextTick = std::chrono::steady_clock::now() + view.TickEvery();
    while (supervisor.AnyRunning()) {
        const auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(
            nextTick - std::chrono::steady_clock::now());
        const Supervisor::Round round = supervisor.Follow(
            std::clamp(untilTick, std::chrono::milliseconds(1), WriterLongestWaitMs));
        if (ended) {
            for (const std::size_t place : round.ended) ended(supervisor.Card(place));
        }
        if (round.now >= nextTick) {
            view.Tick(supervisor.Cards(), round.now);
            nextTick = round.now + view.TickEvery();
        }
    }
    outcome.cards = supervisor.Cards();
    view.Stopped(outcome.cards);

    std::vector<ExitStatus> statuses;
    for (const CardStatus& card : outcome.cards) statuses.push_back(ResultExitStatus(*card.result));
    outcome.status = CombinedStatus(statuses);
}
