// cardsim: a simulated card on a pseudo-terminal. Prints the terminal's path as its first line,
// answers the tool until it has seen the closing command (or until SIGINT/SIGTERM) and the tool
// has closed the line, then prints its report (and writes it to --report FILE). Exit code 0 when
// the run was clean.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/CardSim.h"

namespace {

// How long the card keeps its line after the run for a tool that does not close it.
constexpr auto ToolCloseWait = std::chrono::seconds(30);

// The handler does nothing but set this flag, since little else is permitted in a signal handler;
// main's loop polls it and does the stopping and reporting.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

// SIGUSR1 takes the card out (it answers nothing), SIGUSR2 puts a new one in.
CardSim* theCard = nullptr;
void onPower(int signal) {
    if (theCard) theCard->SetPowered(signal == SIGUSR2);  // one lock-free atomic store
}

[[noreturn]] void usage(int code = 2) {
    std::fprintf(
        code == 0 ? stdout : stderr,
        "usage: cardsim [--image FILE [--erased-tail] | --any-image] [--report FILE]\n"
        "               [--keep-running] [--silent-once-written] [--pace] [--relayed]\n"
        "               [--busy N] [--busy-block B] [--busy-forever] [--drop N,...]\n"
        "               [--bad N,...] [--lose N,...] [--silent] [--silent-after N]\n"
        "               [--surplus-after N] [--delay N:MS] [--flow-bytes] [--pull-after N]\n"
        "               [--late N,...] [--late-by MS] [--twin-gap MS]\n"
        "               [--faults SEED:RATE[:KINDS] [--isolated]]\n"
        "               [--serial-at ADDR:SIZE [--pull-at-serial before|after]]\n"
        "--serial-at: the writer's --serial: any bytes are taken there, and the report says what\n"
        "each run left there (serial: HEX). --pull-at-serial: pull the cable as the frame just\n"
        "before the number's comes (before), or as the frame after it was answered (after).\n"
        "--relayed: the terminal goes to a virtual machine's serial port (QEMU), which sets only\n"
        "the speed on it.\n"
        "--faults: random faults, from a seed, with probability RATE per frame; KINDS is \"all\"\n"
        "(the default) or some of reply-lost,frame-lost,reply-bad,late,cut,split,noise,garbled.\n"
        "--isolated: no fault within 3 frames of another. A late reply (--late, or random)\n"
        "leaves --late-by MS (2500) after its frame; the reply to its resend --twin-gap MS\n"
        "(300) after it.\n"
        "Frames are numbered from 1 as they arrive, repeats included. Past a short --image the\n"
        "flash must hold the ramp (byte i = i mod 256), or 0xFF with --erased-tail.\n"
        "--keep-running: answers on after the closing command (a station's slot). SIGUSR1 takes\n"
        "the card out (it answers nothing), SIGUSR2 puts a new, unerased one in. Without it the\n"
        "card keeps the line after its closing reply until the tool has closed it (30 s at most).\n"
        "With it a pulled card keeps its terminal's number (no other program gets it) until it is\n"
        "stopped.\n"
        "--silent-once-written: once written, the card answers nothing until SIGUSR2 puts a new\n"
        "one in.\n");
    std::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    CardSimOptions options;
    std::string reportPath;
    bool keepRunning = false;
    const std::vector<std::string> args(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--help") {
            usage(0);
        } else if (arg == "--image") {
            std::ifstream file(value(), std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cardsim: cannot read the image file\n");
                return 2;
            }
            options.expectedImage.assign(std::istreambuf_iterator<char>(file), {});
        } else if (arg == "--report") {
            reportPath = value();
        } else if (arg == "--erased-tail") {
            options.erasedTail = true;
        } else if (arg == "--any-image") {
            options.anyImage = true;
        } else if (arg == "--keep-running") {
            keepRunning = true;
        } else if (arg == "--relayed") {
            options.relayedLine = true;
        } else {
            const int took = ApplyCardSwitch(args, static_cast<std::size_t>(i), options);
            if (took <= 0) usage();
            i += took - 1;
        }
    }

    // With random faults the closing command's reply may be lost: its resends are answered too.
    const bool lingers = options.faults.on;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    options.holdPulledLine = keepRunning;
    CardSim card(std::move(options));
    theCard = &card;
    std::signal(SIGUSR1, onPower);
    std::signal(SIGUSR2, onPower);
    if (!card.Start()) {
        std::perror("cardsim: no pseudo-terminal");
        return 1;
    }
    std::printf("%s\n", card.SlavePath().c_str());
    std::fflush(stdout);
    // A pulled cable stops the card for good: nothing more can come (WaitEnd returns at once).
    // A card that keeps running keeps its terminal's number until it is stopped.
    while (!stopRequested && !(card.Stopped() && !keepRunning)) {
        if (card.Stopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (card.WaitEnd(50) && !keepRunning) {
            break;
        }
    }
    if (lingers && !stopRequested) card.WaitQuiet(3000);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    theCard = nullptr;
    const CardSimReport report = card.Finish(0);
    // The tool may not have read the closing reply yet: the line stays until it has let go.
    const auto until = std::chrono::steady_clock::now() + ToolCloseWait;
    while (!stopRequested && !card.AwaitToolClosed(50) &&
           std::chrono::steady_clock::now() < until) {
    }
    const std::string summary = report.Summary();
    std::fputs(summary.c_str(), stdout);
    if (!reportPath.empty()) std::ofstream(reportPath) << summary;
    return report.violationCount == 0 && report.unerasedWrites == 0 ? 0 : 1;
}
