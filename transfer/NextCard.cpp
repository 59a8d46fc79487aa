#include "transfer/NextCard.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/Timeouts.h"

namespace {

// The longest sleep between two looks at `stop`.
constexpr auto StopLookEvery = std::chrono::milliseconds(100);

}  // namespace

Greeting CardGreeter::Greet(const std::atomic<bool>& stop) {
    if (link_.IsOpen() && link_.Gone()) link_.ClosePort();
    if (!link_.IsOpen() && !link_.OpenPort(portName_, GreetingBaud).empty()) {
        std::this_thread::sleep_for(DeviceLookEveryMs);  // no device yet, or not ours to open
        return Greeting::NoPort;
    }
    // What waits now answers no hello of this greeting (a late reply to the last one, noise).
    if (link_.PendingInput() != 0) link_.DiscardInput();
    link_.SendFrame(Frame::Hello());
    for (;;) {
        const std::uint32_t pending = link_.PendingInput();
        if (pending >= link_.ReplySize()) break;
        if (link_.Gone()) {
            link_.ClosePort();
            return Greeting::NoPort;
        }
        if (stop || !link_.ReplyDeadlinePending()) return Greeting::Unanswered;
        link_.WaitForReply(pending);
    }
    const bool answered = link_.ReadReply() && link_.ReplyIntact();
    // The next hello no sooner than a resend of the greeting would go: a card that answers
    // at once is not asked more often than the greeting asks it.
    while (!stop && link_.ReplyDeadlinePending()) std::this_thread::sleep_for(StopLookEvery);
    return answered ? Greeting::Answered : Greeting::Unanswered;
}

bool AwaitNextCard(const std::string& portName, NextCardObserver& observer,
                   const std::atomic<bool>& stop) {
    CardGreeter greeter(portName);
    observer.TakeOut();
    int unanswered = 0;
    while (unanswered < CardGoneAfterUnanswered && !stop) {
        unanswered = greeter.Greet(stop) == Greeting::Answered ? 0 : unanswered + 1;
    }
    if (stop) return false;
    observer.WaitingNext();
    while (!stop) {
        if (greeter.Greet(stop) == Greeting::Answered) {
            greeter.Close();
            return true;
        }
    }
    return false;
}
