// korvex-write-card: the process that writes one card, started by korvex-write (CardArguments)
// and by nothing else. A program of its own so that each card's process loads only what a card
// needs: no toolkit, no HTTP server, no TLS, no command-line library (its arguments are the
// writer's, read here in the one order the writer gives them).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cards/CardProcess.h"
#include "cards/Results.h"

namespace {

int refuse(const char* what) {
    std::fprintf(stderr, "korvex-write-card: %s; it is started by korvex-write alone\n", what);
    return ExitUsage;
}

bool number(const std::string& text, long* value) {
    char* end = nullptr;
    *value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::string port, sha256, image;
    ImageTail tail = ImageTail::Ramp;
    long waitSeconds = 0, share = -1;
    bool quiet = false, nextCard = false, haveImage = false;
    NextCardWait how;
    CardStamp stamp;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool valued = i + 1 < argc;
        if (a == "--" && i + 2 == argc) {
            image = argv[++i];
            haveImage = true;
        } else if (a == "--card-process" && valued) {
            port = argv[++i];
        } else if (a == "--card-sha256" && valued) {
            sha256 = argv[++i];
        } else if (a == "--tail" && valued) {
            const auto named = TailFromName(argv[++i]);
            if (!named) return refuse("unknown --tail");
            tail = *named;
        } else if (a == "--wait" && valued) {
            if (!number(argv[++i], &waitSeconds) || waitSeconds < 0) return refuse("bad --wait");
        } else if (a == "--card-image" && valued) {
            if (!number(argv[++i], &share)) return refuse("bad --card-image");
        } else if (a == "--card-serial" && valued) {
            const auto given = StampOfArgument(argv[++i]);
            if (!given) return refuse("bad --card-serial");
            stamp = *given;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--card-next") {
            nextCard = true;
        } else if (a == "--card-empty") {
            how.emptyFirst = true;
        } else if (a == "--card-answers") {
            how.cardsAnswer = true;
        } else {
            return refuse(("unknown argument " + a).c_str());
        }
    }
    if (port.empty() || sha256.empty() || !haveImage) return refuse("a card's arguments missing");
    return RunCardProcess(port, image, sha256, tail, static_cast<int>(waitSeconds), quiet, nextCard,
                          share, how, stamp);
}
