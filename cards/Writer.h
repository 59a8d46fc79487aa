// The writer: checks the image and the ports, starts one card process per port, follows their
// progress, and stops them all on Ctrl-C or a termination request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cards/Children.h"
#include "transfer/Estimate.h"
#include "cli/Options.h"
#include "cards/ProgressLines.h"
#include "cards/Results.h"
#include "ports/SerialPorts.h"

using SteadyTime = std::chrono::steady_clock::time_point;

struct CardStatus {
    std::string port;       // as given
    std::string device;     // the device it stands for
    SerialPortEntry facts;  // what the system knows of the port
    StableNames stable;     // its names that survive re-plugging
    CardPhase phase = CardPhase::Greeting;
    std::int64_t position = 0;      // in the current phase, 0 to ImageSize
    std::int64_t bytesWritten = 0;  // image bytes the card acknowledged in write frames
    // Where the write phase has nothing more to send: the end of the card, or with an erased
    // tail the end of the file (its 0xFF chunks pass at once).
    std::int64_t writeEnd = 0;
    SteadyTime started{}, phaseStarted{}, ended{};
    std::chrono::seconds wait{0};  // --wait: how long after its start the card is waited for
    bool awaited = false;  // its device was not there at the check: looked up again at its end
    bool finished = false;
    std::optional<CardResult> result;  // set once the card has ended
    std::string reason;
    LineFigures line;  // resends, damaged replies and stray bytes of its run
    // --repeat: the port's cards so far (written, failed), shown beside what it is doing.
    struct Counts {
        long written = 0, failed = 0;
    };
    std::optional<Counts> station;

    double Seconds() const { return std::chrono::duration<double>(ended - started).count(); }
    // How far the current phase has come, 0 to 1.
    double Fraction() const;
};

// What a progress display is told while the cards run.
class ProgressView {
public:
    virtual ~ProgressView() = default;
    // A line that stays (a card's result, the totals), shown above what the view redraws; a
    // view that redraws nothing leaves it to the caller (false).
    virtual bool Say(const std::string&) { return false; }
    virtual void Started(const std::vector<CardStatus>&) {}
    virtual void Changed(const CardStatus&) {}  // a new phase, progress or the result
    virtual void Tick(const std::vector<CardStatus>&, SteadyTime) {}
    virtual void Stopped(const std::vector<CardStatus>&) {}
    // How often Tick is wanted; a view that does nothing on a tick is woken for none.
    virtual std::chrono::milliseconds TickEvery() const { return std::chrono::milliseconds(1000); }
};

struct WriteOutcome {
    ExitStatus status = ExitSuccess;
    std::string error;                       // why nothing was started (status 3 or 64)
    std::vector<std::string> notes;          // what the operator should know before the cards start
    std::optional<std::int64_t> imageBytes;  // the image file's size, once read
    std::string imageSha256;  // of the file's bytes, once read; every card writes these
    LineEstimate estimate;    // of one card's run, once the image is read
    // The same run with --tail erased, where the ramp was left as default for an image that is
    // much shorter than the card: said beside the estimate, as the quicker choice.
    std::optional<LineEstimate> erasedTail;
    std::vector<CardStatus> cards;
};

// Checks everything before any port is opened: each PORT is a serial device, or with --wait one
// that is not there yet (a note says so), and no device is given twice (64); the image is a
// readable regular file of at most ImageSize bytes (3). Reads the image once and takes its
// SHA-256: each card's process refuses a file that no longer has it.
WriteOutcome CheckJob(const Options& options);

// Finds the device that the card's PORT leads to now and, with `details`, what the system knows
// of it (facts, stable names): a port re-plugged between cards may bring another adapter, or
// come back as another device. Only a --log record shows the details, and listing the machine's
// ports walks sysfs for every tty: without a log they are left empty.
void LookUpPort(CardStatus& card, bool details);

// One card's process, as the writer follows it.
class CardRun {
public:
    // Starts the process for `card`, with the image that has `sha256`; `nextCard`: it first
    // waits for the port's card to be taken out and the next one to answer. When no process can
    // be started, the card is finished as ProcessFailed with the system's reason (false).
    bool Start(const Options& options, CardStatus& card, const std::string& sha256,
               bool nextCard = false);
    // Takes in what the process wrote since the last call (after WaitForChildren) into `card`,
    // telling `view`; true once the process has ended: the card is then finished, with its
    // result.
    bool Follow(CardStatus& card, SteadyTime now, ProgressView& view);
    ChildProcess* Child() const { return child_.get(); }

private:
    std::unique_ptr<ChildProcess> child_;
    std::string pending_;  // an unfinished line
};

// Runs every card of a checked job to its end; the exit status combines the cards' results.
// `ended` is called once for each card as it ends. CatchInterrupts must have been called.
using CardEnded = std::function<void(const CardStatus&)>;
void RunJob(const Options& options, WriteOutcome& outcome, ProgressView& view,
            const CardEnded& ended = {});
