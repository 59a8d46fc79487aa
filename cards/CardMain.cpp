// korvex-write-card: the process that writes one card, started by korvex-write (CardArguments)
// and by nothing else. A program of its own so that each card's process loads only what a card
// needs: no toolkit, no HTTP server, no TLS, no command-line library (its arguments are the
// writer's, read back by ParseCardCommand).
#include <cstdio>
#include <string>
#include <vector>

#include "cards/CardCommand.h"
#include "cards/CardProcess.h"
#include "cards/Results.h"

int main(int argc, char** argv) {
    std::string error;
    const auto command = ParseCardCommand(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!command) {
        std::fprintf(stderr, "korvex-write-card: %s; it is started by korvex-write alone\n",
                     error.c_str());
        return ExitUsage;
    }
    return RunCardProcess(command->port, command->image, command->sha256, command->tail,
                          command->waitSeconds, command->quiet, command->nextCard, command->share,
                          command->how, command->stamp);
}
