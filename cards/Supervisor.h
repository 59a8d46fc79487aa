// The card processes of a run, one per card: started, followed, stopped. The one-shot writer
// runs every card once (RunJob); the station decides what starts next on each port and leaves
// the processes to the supervisor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardJob.h"
#include "cards/CardStatus.h"
#include "cards/Children.h"
#include "image/ImageFile.h"
#include "transfer/NextCard.h"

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

// One card's process, as the writer follows it.
class CardRun {
public:
    // Starts the process for `card` of `job`, with the image that has `sha256`; `nextCard`: it
    // first waits for the port's card to be taken out and the next one to answer. When no
    // process can be started, the card is finished as ProcessFailed with the system's reason
    // (false). `how`: what the wait for the next card knows of the slot.
    // `share`: the image's share (nullptr: none).
    bool Start(const CardJob& job, CardStatus& card, const std::string& sha256,
               bool nextCard = false, const ImageShare* share = nullptr, NextCardWait how = {});
    // Takes in what the process wrote since the last call (after ChildWatch::Wait) into `card`,
    // telling `view`; true once the process has ended: the card is then finished, with its
    // result.
    bool Follow(CardStatus& card, SteadyTime now, ProgressView& view);
    ChildProcess* Child() const { return child_.get(); }

private:
    std::unique_ptr<ChildProcess> child_;
    std::string pending_;  // an unfinished line
};

// The cards of a run, each in a place of its own, and their processes. Ctrl-C or a termination
// request (CatchInterrupts must have been called) tells every running process to stop, and
// kills those that have not ended CardStopGraceSeconds later.
class Supervisor {
public:
    Supervisor(const CardJob& job, std::string sha256, ProgressView& view);

    // A card, in a place of its own; returns the place. Places are added before any card runs.
    std::size_t Add(CardStatus card);
    CardStatus& Card(std::size_t place) { return places_[place].card; }
    const CardStatus& Card(std::size_t place) const { return places_[place].card; }
    std::vector<CardStatus> Cards() const;

    // Starts the process of the card in `place` (see CardRun::Start); false when it could not
    // be: the card is then finished.
    bool Start(std::size_t place, bool nextCard = false, NextCardWait how = {});
    // Finishes the card in `place` without a process.
    void FinishUnstarted(std::size_t place, RunResult result, const std::string& reason);
    bool Running(std::size_t place) const { return places_[place].running; }
    bool AnyRunning() const { return running_ > 0; }
    // Tells the process in `place` to stop (closes its input), once.
    void Stop(std::size_t place);
    bool Stopping(std::size_t place) const { return places_[place].stopping; }
    // Since an interruption was requested, every running process is being stopped.
    bool Interrupted() const { return interrupted_; }

    struct Round {
        SteadyTime now;                  // when the wait ended
        std::vector<std::size_t> ended;  // the places whose card has just ended
    };
    // Waits up to `timeout` for a running card's process to say something or end, or for an
    // interruption (with none running, not at all); acts on an interruption; takes in what the
    // processes said, telling the view.
    Round Follow(std::chrono::milliseconds timeout);

private:
    struct Place {
        CardStatus card;
        CardRun run;
        bool running = false;
        bool stopping = false;  // its process was told to stop
    };

    const CardJob& job_;
    const std::string sha256_;
    // The image's bytes, made once for every card's process; none where the system has no
    // share or the file no longer had the digest (each card then says why).
    std::unique_ptr<ImageShare> share_;
    ProgressView& view_;
    std::vector<Place> places_;
    std::size_t running_ = 0;  // places whose process runs
    ChildWatch watch_;         // the running processes, by place
    bool interrupted_ = false;
    SteadyTime stopAt_{};
};
