/*
 * Reads the argument list once, left to right, into a CardCommand, and stops at the first thing
 * wrong with a sentence in `error`. Flags set a field and go on; the other options take the next
 * element as their value. What must be present is checked only after the loop, and an option given
 * twice keeps its last value.
 */
#include "cards/CardCommand.h"

#include <charconv>
#include <limits>

namespace {

// A whole decimal number from 0 to `most`: no sign, no spaces, nothing after it.
bool number(const std::string& text, long most, long* value) {
    // std::from_chars takes no leading space or plus and reports overflow; the lower bound turns
    // away "-5", and comparing `at` with the end turns away "12x", where parsing stops at the x.
    const char* end = text.data() + text.size();
    const auto [at, failed] = std::from_chars(text.data(), end, *value);
    return failed == std::errc() && at == end && *value >= 0 && *value <= most;
}

}  // namespace

std::optional<CardCommand> ParseCardCommand(const std::vector<std::string>& arguments,
                                            std::string* error) {
    CardCommand command;
    bool haveImage = false;
    const auto refuse = [error](std::string what) {
        *error = std::move(what);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--quiet") {
            command.quiet = true;
            continue;
        }
        if (a == "--card-next") {
            command.nextCard = true;
            continue;
        }
        if (a == "--card-empty") {
            command.how.emptyFirst = true;
            continue;
        }
        if (a == "--card-answers") {
            command.how.cardsAnswer = true;
            continue;
        }
        const bool valued = a == "--" || a == "--card-process" || a == "--card-sha256" ||
                            a == "--tail" || a == "--wait" || a == "--card-image" ||
                            a == "--card-serial";
        if (!valued) return refuse("unknown argument " + a);
        // Checked before `++i` steps onto the value, so an option that ends the list is refused
        // instead of read past. The step also keeps the loop from taking the value for an option.
        if (i + 1 >= arguments.size()) return refuse(a + " takes a value");
        const std::string& value = arguments[++i];
        long n = 0;
        if (a == "--") {
            // The image comes last, after "--", so that no name can pass for an option.
            if (i + 1 != arguments.size()) return refuse("-- must be followed by the image alone");
            command.image = value;
            haveImage = true;
        } else if (a == "--card-process") {
            command.port = value;
        } else if (a == "--card-sha256") {
            command.sha256 = value;
        } else if (a == "--tail") {
            const auto named = TailFromName(value);
            if (!named) return refuse("unknown --tail " + value);
            command.tail = *named;
        } else if (a == "--wait") {
            if (!number(value, std::numeric_limits<int>::max(), &n))
                return refuse("bad --wait " + value);
            // number() has bounded n by int's maximum, so the cast loses nothing.
            command.waitSeconds = static_cast<int>(n);
        } else if (a == "--card-serial") {
            const auto stamp = StampOfArgument(value);
            if (!stamp) return refuse("bad --card-serial " + value);
            command.stamp = *stamp;
        } else {
            if (!number(value, std::numeric_limits<int>::max(), &n)) {
                return refuse("bad --card-image " + value);
            }
            // Zero or more here, so a handle that was given cannot be mistaken for the default -1.
            command.share = n;
        }
    }
    // An empty port or digest counts as missing.
    if (command.port.empty() || command.sha256.empty() || !haveImage) {
        return refuse("a card's arguments missing (--card-process, --card-sha256, -- IMAGE)");
    }
    return command;
}
