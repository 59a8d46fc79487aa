// korvex-write: writes a flash image into the cards on one or more serial ports at once.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cards/CardProcess.h"
#include "cards/CardRecord.h"
#include "cards/Children.h"
#include "cards/Interrupts.h"
#include "cards/Writer.h"
#include "cli/Console.h"
#include "cli/Display.h"
#include "cli/Options.h"
#include "cli/PortList.h"
#include "record/Record.h"
#include "record/RecordFile.h"
#include "station/Station.h"
#include "station/StationTimeouts.h"
#include "station/server/StationServer.h"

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

// The station's server, as --serve and --token-file ask; checked before any port opens.
struct Serving {
    ServeAddress address;
    std::string token;
};
std::optional<Serving> checkServing(const Options& options, std::string* error) {
    Serving serving;
    const auto address = ParseServeAddress(options.serve, error);
    if (!address) return std::nullopt;
    serving.address = *address;
    if (!options.tokenFile.empty()) {
        serving.token = ReadToken(options.tokenFile, error);
        if (serving.token.empty()) return std::nullopt;
    } else if (!address->Loopback()) {
        *error = "--serve " + options.serve +
                 ": any other address than the loopback (127.0.0.1) lets others reach the "
                 "station; give --token-file FILE, whose first line every request must carry "
                 "(make one with: head -c 24 /dev/urandom | base64 > station.token)";
        return std::nullopt;
    }
    return serving;
}

int writeCards(const Options& options) {
    CatchInterrupts(nullptr);
    RaiseDescriptorLimit();
    const CardJob job = CardJobOf(options);
    std::optional<Serving> serving;
    WriteOutcome outcome;
    if (!options.serve.empty() && !(serving = checkServing(options, &outcome.error))) {
        outcome.status = ExitUsage;
    } else {
        outcome = CheckJob(job);
    }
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
    std::unique_ptr<StationServer> server;
    if (outcome.status == ExitSuccess && serving) {
        std::string error;
        server = StationServer::Start(serving->address, serving->token, &error);
        if (!server) {
            outcome.status = ExitServeFailed;
            outcome.error = "--serve: " + error;
            outcome.cards.clear();  // none was started
        }
    }
    bool recordLost = false;
    // A card's record, made once for the log, --json and the page.
    const auto record = [&](const CardStatus& card, const StationCount* count) {
        RunRecord run = CardRunRecord(job, outcome, card);
        if (count) run.counts = RunRecord::Counts{count->portCard, count->stationCard};
        const std::string line = RecordLine(run);
        std::string error;
        if (log && !log->Append(line, &error)) {
            std::fprintf(stderr, "korvex-write: %s: the record of %s was not written: %s\n",
                         options.log.c_str(), card.port.c_str(), error.c_str());
            recordLost = true;
        }
        return line;
    };
    if (outcome.status == ExitSuccess) {
        if (!options.quiet) {
            for (const std::string& note : outcome.notes) {
                std::fprintf(stderr, "korvex-write: %s\n", note.c_str());
            }
            std::fprintf(stderr, "%s\n", EstimateText(options, outcome).c_str());
        }
        if (server) {
            const std::string host =
                serving->address.host == "0.0.0.0" ? HostName() : serving->address.host;
            std::fprintf(stderr, "korvex-write: the station's page: http://%s:%d/\n", host.c_str(),
                         server->Port());
            std::fflush(stderr);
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
                const std::string line = record(card, &count);
                if (options.json) {
                    std::fputs(line.c_str(), stdout);  // the record is the card's JSON line
                    std::fflush(stdout);
                }
                if (server) server->Record(count.stationCard, line);
            };
            if (server) {
                io.changed = [&](const StationState& state) {
                    server->Publish(StationJson(state, options, outcome));
                };
                io.commands = [&] { return server->TakeCommands(); };
                io.inputEndsStation = false;  // the page's stop, q or Ctrl-C end it
            }
            if (!options.json && !options.quiet) {
                std::fprintf(stdout, "%s\n", ImageText(options, outcome).c_str());
                std::fflush(stdout);
            }
            const int ended = RunStation(job, outcome, io);
            const int status = recordLost
                                   ? CombinedStatus({static_cast<ExitStatus>(ended), ExitLogFailed})
                                   : ended;
            // A client that holds a connection open does not keep the writer from ending.
            if (server && !server->Stop(ServerStopWaitMs)) {
                std::fflush(nullptr);
                std::_Exit(status);
            }
            return status;
        }
        RunJob(job, outcome, *chooseView(options),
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
                                  options.waitSeconds, options.quiet, options.cardNext,
                                  options.cardImage);
        case Options::Mode::Write:
            break;
    }
    return writeCards(options);
}
