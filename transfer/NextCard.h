// Between two cards on a station's port: the port greets with the hello alone, the frame that
// opens every run and starts nothing on a card, to learn when the card in place has been taken
// out and when the next one answers. A hello and its reply are a few milliseconds of line, so
// between cards the port greets far faster than a run resends: a quick swap is seen.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "link/SerialLink.h"

// How long a hello's reply is awaited between cards, at the least. A hello and its reply are 8
// bytes, about 4 ms at 19200 baud; a USB adapter holds what it receives for its latency timer
// (16 ms by default on the common ones) before it passes it on; 30 ms leaves room for both and
// the scheduler, so that no sound card misses it.
inline constexpr auto GreetReplyWaitFloorMs = std::chrono::milliseconds(30);
// The reply wait is this many times the slowest answer the card in place has given; a card that
// answers slowly is awaited in proportion.
inline constexpr int GreetReplyWaitPerAnswer = 4;
// The card in place is taken for gone after this many hellos in a row without an answer, and
// no sooner than CardGoneSilenceMs after its last answer: one lost or late reply is not enough.
inline constexpr int CardGoneAfterUnanswered = 3;
// ... a card is not taken out and another put in within this time: a swap is at least a third of
// a second of hands.
inline constexpr auto CardGoneSilenceMs = std::chrono::milliseconds(150);
// One greeting's answer.
enum class Greeting {
    Answered,    // a good reply to a hello (this one's, or a late one's: every hello's is the same)
    Unanswered,  // none within the reply wait (or a damaged one)
    NoPort,      // the port could not be opened, or its device went (a pulled adapter)
};

// Greets the card on one port, keeping the port open from one greeting to the next.
class CardGreeter {
public:
    explicit CardGreeter(std::string portName) : portName_(std::move(portName)) {}

    // Sends one hello at GreetingBaud and waits for a reply, at most ReplyWait(); returns as soon
    // as one came (the next hello may follow at once), and at once when `stop` is set.
    Greeting Greet(const std::atomic<bool>& stop);
    void Close() { link_.ClosePort(); }
    // Why the port could not be opened at the last greeting ("" once it could).
    const std::string& OpenError() const { return openError_; }
    // The reply wait: GreetReplyWaitPerAnswer times the slowest answer seen, at least the floor,
    // at most the run's own reply wait.
    std::chrono::nanoseconds ReplyWait() const;

private:
    const std::string portName_;
    SerialLink link_;
    std::string openError_;
    std::chrono::nanoseconds slowestAnswer_{0};
    bool partialKept_ = false;  // the bytes waiting were kept once, for a reply still coming
};

// What the port is doing while it waits for its next card.
class NextCardObserver {
public:
    virtual ~NextCardObserver() = default;
    virtual void TakeOut() = 0;   // the card in place still answers, or may be silent once written
    virtual void Answered() = 0;  // the card in place answered after its run (said once)
    virtual void WaitingNext() = 0;  // it no longer answers: the slot is empty
    // The port cannot be opened (its device gone, in use, no permission): why. It is tried again;
    // once it opens, the slot's word comes again (TakeOut or WaitingNext).
    virtual void PortTrouble(const std::string& why) = 0;
};

// What the wait knows of the slot from the cards before.
struct NextCardWait {
    bool emptyFirst = false;  // no card to take out first: the first card that answers is next
    // The slot's cards answer the hello after their run: a card silent since its run is gone.
    bool cardsAnswer = false;
};

// Waits for the next card on `portName`: until the card in place no longer answers
// (CardGoneAfterUnanswered hellos and CardGoneSilenceMs since its last answer or its run's end; a
// port that cannot be opened, its adapter pulled, counts as unanswered), then until a card
// answers. A card that stays silent once written (until it is powered again) is thus taken for
// gone, and the next card is still the next one that answers: which card is next never rests on
// what the slot learned, only the word does. The slot is said empty once the card in place has
// answered and then fallen silent, or its port could not be opened, or `how` says the slot's
// cards answer after their run; a card silent since its run may still be in place, and the word
// stays TakeOut until a card answers. True when a new card answered; the port is then closed, for
// the card's run to open it. False when `stop` was set first. A card that keeps answering is never
// taken for the next one.
bool AwaitNextCard(const std::string& portName, NextCardObserver& observer,
                   const std::atomic<bool>& stop, NextCardWait how = {});
