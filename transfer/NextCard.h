// Between two cards on a station's port: the port greets with the hello alone, the frame that
// opens every run and starts nothing on a card, at the greeting's own pace (one reply wait
// apart), to learn when the card in place has been taken out and when the next one answers.
#pragma once

#include <atomic>
#include <string>

#include "link/SerialLink.h"

// Greetings in a row without an answer that mean the card is no longer there (taken out, or
// switched off): one lost reply is not enough, nor two.
inline constexpr int CardGoneAfterUnanswered = 3;

// One greeting's answer.
enum class Greeting {
    Answered,    // a good reply to the hello
    Unanswered,  // none within the reply wait (or a damaged one)
    NoPort,      // the port could not be opened, or its device went (a pulled adapter)
};

// Greets the card on one port, keeping the port open from one greeting to the next.
class CardGreeter {
public:
    explicit CardGreeter(std::string portName) : portName_(std::move(portName)) {}

    // Sends one hello at GreetingBaud and waits for its reply; returns no sooner than a reply
    // wait after the hello went out, so that greetings keep the greeting's pace, and at once
    // when `stop` is set.
    Greeting Greet(const std::atomic<bool>& stop);
    void Close() { link_.ClosePort(); }

private:
    const std::string portName_;
    SerialLink link_;
};

// What the port is doing while it waits for its next card.
class NextCardObserver {
public:
    virtual ~NextCardObserver() = default;
    virtual void TakeOut() = 0;       // the card in place still answers
    virtual void WaitingNext() = 0;   // it no longer does: the next card is awaited
};

// Waits for the next card on `portName`: first until the card in place stops answering
// (CardGoneAfterUnanswered greetings in a row; a port that cannot be opened, its adapter
// pulled, counts as unanswered), then until a card answers. True when a new card answered; the
// port is then closed, for the card's run to open it. False when `stop` was set first. A card
// that keeps answering is never taken for the next one.
bool AwaitNextCard(const std::string& portName, NextCardObserver& observer,
                   const std::atomic<bool>& stop);
