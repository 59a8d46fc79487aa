#include "transfer/GiveUpReason.h"

#include <cstdio>

#include "transfer/FlashTransfer.h"
#include "link/SerialLink.h"

namespace {

constexpr const char* NeedsNewRun = " The card needs a new run.";

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string triesText(const GiveUpFacts& f) {
    return std::to_string(f.tries) + (f.tries == 1 ? " try" : " tries") +
           format(" in %.1f s", f.seconds);
}

// What the line showed, and what to check for it.
std::string causeText(const GiveUpFacts& f) {
    if (f.damagedReplies > 0 || f.strayBytes > 0) {
        std::string seen;
        if (f.damagedReplies > 0) {
            seen = std::to_string(f.damagedReplies) + " damaged " +
                   (f.damagedReplies == 1 ? "reply" : "replies");
        }
        if (f.strayBytes > 0) {
            if (!seen.empty()) seen += " and ";
            seen +=
                std::to_string(f.strayBytes) + " stray " + (f.strayBytes == 1 ? "byte" : "bytes");
        }
        return "The card answered with " + seen +
               ": noise on the line or a wrong line speed; check the cable and its connectors.";
    }
    if (f.state == SpeedSent) {
        return "The card answered the greeting, then not the speed change: it may already be at "
               "115200 baud; switch its power off and on.";
    }
    if (!f.answeredBefore) {
        return "The card never answered: check its power, the cable and that this is its port, "
               "and that no other program uses the line.";
    }
    return "The card answered until then and fell silent: check its power and the cable, and "
           "that it is still in place.";
}

}  // namespace

std::string WhereText(const GiveUpFacts& f) {
    char text[48];
    switch (f.state) {
        case Greet1Sent:
        case Greet2Sent:
            return "at the greeting";
        case SpeedSent:
            return "at the speed change";
        case EraseSent:
        case StatusSent:
            return "while erasing block " + std::to_string(f.block);
        case Writing:
            std::snprintf(text, sizeof text, "while writing at 0x%X",
                          static_cast<unsigned>(f.address));
            return text;
        default:
            return "at the closing command";
    }
}

std::string GiveUpReason(const GiveUpFacts& f) {
    const std::string stopped = "Stopped " + WhereText(f);
    switch (f.cause) {
        case GiveUpCause::PortGone:
            return stopped + ". " + PortGoneReason + " Check the adapter's plug and cable." +
                   NeedsNewRun;
        case GiveUpCause::Busy:
            return stopped + format(": the card answered \"busy\" for %.0f s. ", f.seconds) +
                   "The card reports a fault: switch its power off and on; a card that stays "
                   "busy is faulty." +
                   NeedsNewRun;
        case GiveUpCause::NoReply:
            break;
    }
    return stopped + ": no reply after " + triesText(f) + ". " + causeText(f) + NeedsNewRun;
}
