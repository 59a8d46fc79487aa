/*
 * Builds the command line that ParseCardCommand reads back, so an option added or renamed here
 * must change there too. Optional arguments are left out when they do not apply, and the parser's
 * defaults then stand. The image goes last because the parser refuses anything after it.
 */
#include "cards/CardJob.h"

std::vector<std::string> CardArguments(const CardJob& job, const std::string& port,
                                       const std::string& sha256, bool nextCard, long shareHandle,
                                       NextCardWait how, const CardStamp& stamp) {
    std::vector<std::string> arguments = {"--card-process", port,
                                          "--card-sha256",  sha256,
                                          "--tail",         TailName(job.tail),
                                          "--wait",         std::to_string(job.waitSeconds)};
    // A quiet writer shows no progress: its cards send none but at a phase's end.
    if (job.quiet) arguments.push_back("--quiet");
    if (nextCard) arguments.push_back("--card-next");
    // What is known of the slot matters only to a wait for the next card, so without one it is
    // dropped.
    if (nextCard && how.emptyFirst) arguments.push_back("--card-empty");
    if (nextCard && how.cardsAnswer) arguments.push_back("--card-answers");
    if (shareHandle >= 0)
        arguments.insert(arguments.end(), {"--card-image", std::to_string(shareHandle)});
    if (!stamp.bytes.empty())
        arguments.insert(arguments.end(), {"--card-serial", StampArgument(stamp)});
    arguments.insert(arguments.end(), {"--", job.image});
    return arguments;
}
