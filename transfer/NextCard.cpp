#include "transfer/NextCard.h"

#include <algorithm>
#include <thread>

#include "link/Timeouts.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the receive queue is looked at while a hello's reply is awaited: about a reply's
// own line time, so an answer is seen within a reply's length of its end at little cost.
constexpr auto ReplyLookEvery = std::chrono::milliseconds(2);
// A port that answers nothing is opened afresh this often: a pulled adapter or a held port is
// found by its open, which says why.
constexpr auto ReopenSilentPortEvery = std::chrono::milliseconds(1000);

// Sleeps `time`, looking at `stop` every tenth of a second.
void sleepUnlessStopped(std::chrono::nanoseconds time, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + time;
    while (!stop && Clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            until - Clock::now(), std::chrono::milliseconds(100)));
    }
}

// Greets until a card answers (true; the port is then closed, for the card's run) or `stop`.
// While the port cannot be opened the observer is told why; once it opens, the slot's word
// (`empty`: WaitingNext, else TakeOut) again.
bool awaitAnswer(CardGreeter& greeter, NextCardObserver& observer, bool empty,
                 const std::atomic<bool>& stop) {
    auto lastOpen = Clock::now();
    std::string trouble;
    while (!stop) {
        const Greeting greeting = greeter.Greet(stop);
        if (greeting == Greeting::Answered) {
            greeter.Close();
            return true;
        }
        if (greeting == Greeting::NoPort && greeter.OpenError() != trouble) {
            trouble = greeter.OpenError();
            observer.PortTrouble(trouble);
        } else if (greeting != Greeting::NoPort && !trouble.empty()) {
            trouble.clear();
            empty ? observer.WaitingNext() : observer.TakeOut();
        }
        if (Clock::now() - lastOpen >= ReopenSilentPortEvery) {
            greeter.Close();
            lastOpen = Clock::now();
        }
    }
    return false;
}

}  // namespace

std::chrono::nanoseconds CardGreeter::ReplyWait() const {
    return std::clamp<std::chrono::nanoseconds>(slowestAnswer_ * GreetReplyWaitPerAnswer,
                                                GreetReplyWaitFloorMs,
                                                std::chrono::seconds(ReplyWaitSeconds / 2));
}

Greeting CardGreeter::Greet(const std::atomic<bool>& stop) {
    if (link_.IsOpen() && link_.Gone()) link_.ClosePort();
    if (!link_.IsOpen()) {
        openError_ = link_.OpenPort(portName_, GreetingBaud);
        if (!openError_.empty()) {
            sleepUnlessStopped(DeviceLookEveryMs, stop);  // no device yet, or not ours to open
            return Greeting::NoPort;
        }
        link_.DiscardInput();  // what waited before the port was ours answers no hello of ours
        partialKept_ = false;
    }
    const auto sent = Clock::now();
    const auto until = sent + ReplyWait();
    // A reply already waiting is a late one to an earlier hello: every hello's reply is the
    // same, so it says as much as this one's would.
    link_.SendFrame(Frame::Hello());
    const std::uint32_t size = link_.ReplySize();
    for (;;) {
        const std::uint32_t pending = link_.PendingInput();
        if (pending >= size) break;
        const auto now = Clock::now();
        if (stop || now >= until) {
            // Part of a reply may still be on its way: kept for the next hello, once.
            if (pending == 0 || partialKept_) {
                if (pending != 0) link_.DiscardInput();
                partialKept_ = false;
            } else {
                partialKept_ = true;
            }
            return Greeting::Unanswered;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(ReplyLookEvery, until - now));
    }
    partialKept_ = false;
    if (!link_.ReadReply() || !link_.ReplyIntact()) {
        link_.DiscardInput();  // out of step with the replies (noise, a cut reply): start afresh
        return Greeting::Unanswered;
    }
    slowestAnswer_ = std::max<std::chrono::nanoseconds>(slowestAnswer_, Clock::now() - sent);
    return Greeting::Answered;
}

bool AwaitNextCard(const std::string& portName, NextCardObserver& observer,
                   const std::atomic<bool>& stop, NextCardWait how) {
    CardGreeter greeter(portName);
    if (how.emptyFirst) {
        observer.WaitingNext();
        return awaitAnswer(greeter, observer, true, stop);
    }
    observer.TakeOut();
    // The run's end counts as an answer: a card that answers after its run does so at its first
    // hello, and one taken out before it could is gone as soon.
    auto lastAnswer = Clock::now();
    int unanswered = 0;
    bool answered = false, noPort = false;
    while (!stop) {
        const Greeting greeting = greeter.Greet(stop);
        if (greeting == Greeting::Answered) {
            if (!answered) observer.Answered();
            answered = true;
            unanswered = 0;
            lastAnswer = Clock::now();
        } else {
            noPort = noPort || greeting == Greeting::NoPort;  // its adapter went with it
            if (++unanswered >= CardGoneAfterUnanswered &&
                Clock::now() - lastAnswer >= CardGoneSilenceMs) {
                // Taken out, or silent once written: either way the next card to answer is new.
                const bool empty = answered || noPort || how.cardsAnswer;
                if (empty) observer.WaitingNext();
                return awaitAnswer(greeter, observer, empty, stop);
            }
        }
    }
    return false;
}
