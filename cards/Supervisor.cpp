/*
 * Runs one child process per card and keeps each card's status up to date from the lines its child
 * writes. Start launches a child and puts it under the watch; Follow, called round after round,
 * waits for news, passes the output through ParseCardLine and apply, and returns the places whose
 * children ended. Stopping has two steps: closing a child's input asks it to stop, and after an
 * interrupt Follow kills those that outlast the grace time. The index that Add returns names a
 * place everywhere, including in the watch.
 */
#include "cards/Supervisor.h"

#include <algorithm>

#include "cards/CardTimeouts.h"
#include "cards/Interrupts.h"
#include "image/Sha256.h"
#include "link/Frames.h"

namespace {

void apply(CardStatus& card, const CardEvent& event, SteadyTime now) {
    switch (event.kind) {
        case CardEvent::Kind::Phase:
            // Stored before the check for an unchanged phase, so a new reason for the same trouble
            // is taken in without restarting the phase's clock.
            if (event.phase == CardPhase::PortTrouble) card.trouble = event.reason;
            if (event.phase == card.phase) return;
            card.phase = event.phase;
            card.phaseStarted = now;
            // Positions count within a phase, so a new one starts at 0; Done keeps the last
            // position reached.
            if (event.phase != CardPhase::Done) card.position = 0;
            break;
        case CardEvent::Kind::Progress:
            card.position = event.position;
            card.bytesWritten = event.bytesWritten;
            break;
        case CardEvent::Kind::Line:
            card.line = event.line;
            break;
        case CardEvent::Kind::Answered:
            card.answeredAfterRun = true;
            break;
        case CardEvent::Kind::Serial:
            if (!card.serial) break;
            card.serial->sent = true;
            // Once held, the number stays held, even if a "serial sent" line follows.
            card.serial->held = card.serial->held || event.held;
            break;
        case CardEvent::Kind::Received:
            card.receivedSha256 = event.reason;
            break;
        // Does not mark the card finished: its process is still to end, and CardRun::Follow waits
        // for that.
        case CardEvent::Kind::Result:
            card.result = event.result;
            card.reason = event.reason;
            card.ended = now;
            break;
    }
}

void finish(CardStatus& card, RunResult result, const std::string& reason) {
    card.result = result;
    card.reason = reason;
    // The card never ran, so its time comes out as zero.
    card.ended = card.started;
    card.finished = true;
}

}  // namespace

bool CardRun::Start(const CardJob& job, CardStatus& card, const std::string& sha256, bool nextCard,
                    const ImageShare* share, NextCardWait how) {
    std::string error;
    const CardStamp stamp = card.serial ? card.serial->stamp : CardStamp{};
    child_ =
        share ? StartChild(
                    CardArguments(job, card.port, sha256, nextCard, ChildShareHandle, how, stamp),
                    &error, share->Handle())
              : StartChild(CardArguments(job, card.port, sha256, nextCard, -1, how, stamp), &error);
    // An unfinished line of the previous child must not be joined to the first line of this one.
    pending_.clear();
    if (!child_) finish(card, RunResult::ProcessFailed, error);
    return child_ != nullptr;
}

bool CardRun::Follow(CardStatus& card, SteadyTime now, ProgressView& view) {
    // Output comes in pieces cut anywhere: "phase wri" stays in pending_ until "ting" and the
    // newline arrive.
    pending_ += child_->TakeOutput();
    ForEachLine(pending_, [&](const std::string& line) {
        if (const auto event = ParseCardLine(line)) {
            // The card that a port waited for has answered: its run, and its time, start now.
            if (event->kind == CardEvent::Kind::Phase && BetweenCards(card.phase) &&
                !BetweenCards(event->phase)) {
                card.started = now;
            }
            // Comes after the check above, which needs the old phase that apply overwrites.
            apply(card, *event, now);
            view.Changed(card);
        }
    });
    // On Windows, Ended also requires an empty buffer, so output that arrives after TakeOutput is
    // left for a later round and not lost.
    if (!child_->Ended()) return false;
    card.finished = true;
    // The device it came as, if it came; looked up once, so its details too.
    if (card.awaited) LookUpPort(card, true);
    if (!card.result) {
        // It ended without a word: killed, crashed, or stopped before it could report.
        card.ended = now;
        if (InterruptRequested()) {
            card.result = RunResult::Interrupted;
            card.reason = "its process was ended (" + child_->End().Describe() + ")";
        } else {
            card.result = RunResult::ProcessFailed;
            card.reason = "its process ended with " + child_->End().Describe();
        }
    }
    view.Changed(card);
    return true;
}

Supervisor::Supervisor(const CardJob& job, std::string sha256, ProgressView& view)
    : job_(job), sha256_(std::move(sha256)), view_(view) {
    // Read, not mapped, as CheckJob reads it: a file cut short meanwhile cannot end the writer.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ImageSize);
    const ImageFileResult file = ReadImageFile(job_.image, buffer.get());
    if (file.status != ImageFileStatus::Read) return;
    const std::span<const std::uint8_t> bytes(buffer.get(), static_cast<std::size_t>(file.size));
    // Only bytes with the expected digest are shared. If the file has changed or could not be
    // read, share_ stays null and Start hands the children no share.
    if (Sha256Hex(bytes.data(), bytes.size()) != sha256_) return;
    std::string error;
    share_ = MakeImageShare(bytes, &error);  // without, each card maps the file
}

std::size_t Supervisor::Add(CardStatus card) {
    places_.push_back({std::move(card), {}, false, false});
    return places_.size() - 1;
}

std::vector<CardStatus> Supervisor::Cards() const {
    std::vector<CardStatus> cards;
    for (const Place& place : places_) cards.push_back(place.card);
    return cards;
}

// Call it only for a place with no running child: a second start would count the place twice in
// running_ and watch two children under one key. A failed start is neither counted nor watched,
// and the card is already finished as ProcessFailed.
bool Supervisor::Start(std::size_t at, bool nextCard, NextCardWait how) {
    Place& place = places_[at];
    place.stopping = false;
    place.running = place.run.Start(job_, place.card, sha256_, nextCard, share_.get(), how);
    if (place.running) {
        ++running_;
        watch_.Add(place.run.Child(), at);
    }
    return place.running;
}

void Supervisor::FinishUnstarted(std::size_t at, RunResult result, const std::string& reason) {
    finish(places_[at].card, result, reason);
}

// Only asks: the place stays running until Follow sees the process end. Repeated calls do nothing.
void Supervisor::Stop(std::size_t at) {
    Place& place = places_[at];
    if (!place.running || place.stopping) return;
    place.run.Child()->CloseInput();
    place.stopping = true;
}

Supervisor::Round Supervisor::Follow(std::chrono::milliseconds timeout) {
    // Only the cards whose processes wrote or ended are looked at.
    const std::vector<std::size_t> news = watch_.Wait(timeout);
    Round round{std::chrono::steady_clock::now(), {}};
    if (InterruptRequested()) {
        // The first round after an interrupt notes the time and asks every child to stop; later
        // rounds compare against that time. A killed child is still collected by the loop below,
        // and without a result line its card is reported as Interrupted.
        if (!interrupted_) {
            interrupted_ = true;
            stopAt_ = round.now;
            for (std::size_t at = 0; at < places_.size(); ++at) Stop(at);
        } else if (round.now - stopAt_ > CardStopGraceSeconds) {
            for (Place& place : places_) {
                if (place.running) place.run.Child()->Kill();
            }
        }
    }
    for (const std::size_t at : news) {
        Place& place = places_[at];
        if (place.running && place.run.Follow(place.card, round.now, view_)) {
            place.running = false;
            --running_;
            // Taken off the watch before the caller learns that the place has ended, so it can be
            // started again under the same key.
            watch_.Remove(at);
            round.ended.push_back(at);
        }
    }
    return round;
}
