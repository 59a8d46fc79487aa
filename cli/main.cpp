// korvex-write: writes a flash image into the cards on one or more serial ports at once.
#include <cstdio>

#include "CardProcess.h"
#include "Console.h"
#include "Display.h"
#include "Options.h"
#include "PortList.h"
#include "Record.h"
#include "Station.h"
#include "Writer.h"

namespace {

std::unique_ptr<ProgressView> chooseView(const Options& options) {
    if (options.quiet) return MakeQuietView();
    if (IsTerminal(StdStream::Err)) {
        return MakeLiveView(stderr, [] { return TerminalColumns(StdStream::Err); });
    }
    return MakeLogView(stderr);
}

// The image every card was given and a line per card; with --json the document, on standard
// output alone.
void printResults(const Options& options, const WriteOutcome& outcome) {
    std::FILE* results = options.json ? stderr : stdout;
    if (!(options.json && options.quiet) && !outcome.cards.empty()) {
        PrintResults(results, options, outcome);
    }
    if (options.json) std::fputs(ResultsJson(options, outcome).c_str(), stdout);
    std::fflush(stdout);
}

int writeCards(const Options& options) {
    CatchInterrupts(nullptr);
    WriteOutcome outcome = CheckJob(options);
    if (outcome.status == ExitUsage) {
        std::fprintf(stderr, "korvex-write: %s\nRun with --help for more information.\n",
                     outcome.error.c_str());
        return outcome.status;
    }
    std::unique_ptr<CardLog> log;
    if (outcome.status == ExitSuccess && !options.log.empty()) {
        std::string error;
        log = CardLog::Open(options.log, &error);
        if (!log) {
            outcome.status = ExitLogFailed;
            outcome.error = options.log + ": cannot append to it: " + error;
            outcome.cards.clear();  // none was started
        }
    }
    bool recordLost = false;
    const auto record = [&](const CardStatus& card, const StationCount* count) {
        std::string error;
        if (log && !log->Write(options, outcome, card, count, &error)) {
            std::fprintf(stderr, "korvex-write: %s: the record of %s was not written: %s\n",
                         options.log.c_str(), card.port.c_str(), error.c_str());
            recordLost = true;
        }
    };
    if (outcome.status == ExitSuccess) {
        if (!options.quiet) {
            for (const std::string& note : outcome.notes) {
                std::fprintf(stderr, "korvex-write: %s\n", note.c_str());
            }
            std::fprintf(stderr, "%s\n", EstimateText(options, outcome).c_str());
        }
        if (options.repeat) {
            const std::unique_ptr<ProgressView> view = chooseView(options);
            StationIo io;
            io.view = view.get();
            io.events = stderr;
            // The result lines share the live lines' terminal: they go above them.
            const bool shared = !options.quiet && IsTerminal(StdStream::Err) &&
                                (options.json || IsTerminal(StdStream::Out));
            io.results = shared ? nullptr : options.json ? stderr : stdout;
            io.ended = [&](const CardStatus& card, const StationCount& count) {
                record(card, &count);
            };
            if (options.json) {
                io.resultJson = [&](const CardStatus& card, const StationCount& count) {
                    return CardRecord(options, outcome, card, &count);
                };
            }
            if (!options.json && !options.quiet) {
                std::fprintf(stdout, "%s\n", ImageText(options, outcome).c_str());
                std::fflush(stdout);
            }
            const int status = RunStation(options, outcome, io);
            return recordLost ? CombinedStatus({static_cast<ExitStatus>(status), ExitLogFailed})
                              : status;
        }
        RunJob(options, outcome, *chooseView(options),
               [&](const CardStatus& card) { record(card, nullptr); });
        if (recordLost) outcome.status = CombinedStatus({outcome.status, ExitLogFailed});
    }
    if (!outcome.error.empty()) std::fprintf(stderr, "korvex-write: %s\n", outcome.error.c_str());

    printResults(options, outcome);
    return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments(argc, argv);
    const Options options = ParseOptions(arguments.Count(), arguments.Values());
    switch (options.mode) {
        case Options::Mode::Exit:
            return options.exitStatus;
        case Options::Mode::ListPorts:
            return ListPorts(stdout, options.json);
        case Options::Mode::Card:
            return RunCardProcess(options.cardPort, options.image, options.cardSha256, options.tail,
                                  options.waitSeconds, options.quiet, options.cardNext);
        case Options::Mode::Write:
            break;
    }
    return writeCards(options);
}
