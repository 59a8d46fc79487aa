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
#include "cli/StationJson.h"
#include "record/CardRowOfRecord.h"
#include "record/JsonLinesLog.h"
#include "record/Record.h"
#include "record/RecordFile.h"
#include "record/RecordKeeper.h"
#include "record/RecordStore.h"
#include "record/WriterProcess.h"
#include "station/Station.h"
#include "station/StationTimeouts.h"
#include "station/server/StationServer.h"
#include "text/Printable.h"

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
    ServeAccess access;
};
std::optional<Serving> checkServing(const Options& options, std::string* error) {
    Serving serving;
    const auto address = ParseServeAddress(options.serve, error);
    if (!address) return std::nullopt;
    serving.address = *address;
    if (!options.tokenFile.empty()) {
        serving.access.token = ReadToken(options.tokenFile, error);
        if (serving.access.token.empty()) return std::nullopt;
    } else if (!address->Loopback()) {
        *error = "--serve " + options.serve +
                 ": any other address than the loopback (127.0.0.1) lets others reach the "
                 "station; give --token-file FILE, whose first line every request must carry "
                 "(make one with: head -c 24 /dev/urandom | base64 > station.token)";
        return std::nullopt;
    }
    if (!options.publicOrigin.empty()) {
        const auto origin = ParsePublicOrigin(options.publicOrigin, error);
        if (!origin) return std::nullopt;
        serving.access.publicOrigin = *origin;
    }
    return serving;
}

// --records and --log, opened before any port: nullptr, with the reason, when either cannot be.
std::unique_ptr<RecordKeeper> openRecords(const Options& options, std::string* error) {
    std::unique_ptr<RecordStore> store;
    std::unique_ptr<JsonLinesLog> log;
    std::string why;
    if (!options.records.empty() &&
        !(store = OpenRecordStore(options.records, ThisWriter(HostName()), &why))) {
        *error = "--records: " + why;
        return nullptr;
    }
    if (!options.log.empty() && !(log = JsonLinesLog::Open(options.log, &why))) {
        *error = options.log + ": cannot append to it: " + why;
        return nullptr;
    }
    return std::make_unique<RecordKeeper>(std::move(store), std::move(log));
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
        // Each card of a port as checked, in the order of the ports: its slot's name.
        for (std::size_t port = 0; port < outcome.cards.size(); ++port) {
            outcome.cards[port].label = options.labels.at(port);
        }
    }
    if (outcome.status == ExitUsage) {
        std::fprintf(stderr, "korvex-write: %s\nRun with --help for more information.\n",
                     outcome.error.c_str());
        return outcome.status;
    }
    // --serial: the numbers against the image and the card, the list read, before any port opens.
    std::optional<SerialPool> serials;
    if (outcome.status == ExitSuccess && !options.serial.empty() &&
        !(serials = SerialPoolOf(options, *outcome.imageBytes, &outcome.error))) {
        std::fprintf(stderr, "korvex-write: %s\nRun with --help for more information.\n",
                     outcome.error.c_str());
        return ExitUsage;
    }
    std::unique_ptr<RecordKeeper> records;
    if (outcome.status == ExitSuccess && !(records = openRecords(options, &outcome.error))) {
        outcome.status = ExitLogFailed;
        outcome.cards.clear();  // none was started
    }
    if (records && serials) records->UseSerials(&*serials);
    std::unique_ptr<StationServer> server;
    if (outcome.status == ExitSuccess && serving) {
        std::string error;
        server = StationServer::Start(serving->address, serving->access, &error);
        if (!server) {
            outcome.status = ExitServeFailed;
            outcome.error = "--serve: " + error;
            outcome.cards.clear();  // none was started
        }
    }
    bool recordLost = false;
    // Each port's row while its card runs (--records).
    std::vector<CardRow> rows(outcome.cards.size());
    // With --serial the store gives the card its number as its row is made.
    const auto starting = [&](std::size_t port, CardStatus& card) {
        rows[port] = StartedRow(CardStartRecord(job, outcome, card));
        if (!records->CardStarts(rows[port])) return false;
        card.serial.reset();
        if (serials && rows[port].serial_index) {
            card.serial = CardSerial{rows[port].serial,
                                     {static_cast<std::int32_t>(serials->layout.address),
                                      serials->BytesOf(*rows[port].serial_index)}};
        }
        return true;
    };
    // A card's record, made once for the records, --json and the page.
    const auto record = [&](std::size_t port, const CardStatus& card, const StationCount* count) {
        RunRecord run = CardRunRecord(job, outcome, card);
        if (count) run.counts = RunRecord::Counts{count->portCard, count->stationCard};
        const std::string line = RecordLine(run);
        if (!records->CardEnded(EndedRow(rows[port], run), line)) {
            recordLost = true;
        }
        return line;
    };
    // The port a card is written on, in the order the ports were given.
    const auto portOf = [&](const CardStatus& card) {
        for (std::size_t port = 0; port < options.ports.size(); ++port) {
            if (options.ports[port] == card.port) return port;
        }
        return std::size_t{0};
    };
    if (outcome.status == ExitSuccess) {
        if (!options.quiet) {
            for (const std::string& note : outcome.notes) {
                std::fprintf(stderr, "korvex-write: %s\n", Printable(note).c_str());
            }
            std::fprintf(stderr, "%s\n", EstimateText(options, outcome).c_str());
        }
        if (serials && !options.quiet) {
            std::string why;
            const auto left = records->SerialsLeft(&why);
            std::fprintf(stderr, "korvex-write: %s\n",
                         Printable(SerialsText(*serials, left, why)).c_str());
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
            io.starting = starting;
            io.neverCame = [&](std::size_t port) { records->CardNeverCame(rows[port]); };
            io.recordsMark = [&] { return records->Mark(); };
            io.resume = [&] { return records->Resume(); };
            io.ended = [&](const CardStatus& card, const StationCount& count) {
                const std::string line = record(portOf(card), card, &count);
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
        // Every card's row before any card starts: a row that cannot be kept starts none.
        for (std::size_t port = 0; port < outcome.cards.size(); ++port) {
            if (!starting(port, outcome.cards[port])) {
                outcome.status = ExitLogFailed;
                outcome.error = records->Mark();
                for (std::size_t started = 0; started < port; ++started) {
                    records->CardNeverCame(rows[started]);
                }
                outcome.cards.clear();
                break;
            }
        }
        if (outcome.status == ExitSuccess) {
            RunJob(job, outcome, *chooseView(options),
                   [&](const CardStatus& card) { record(portOf(card), card, nullptr); });
        }
        if (recordLost) {
            outcome.status = CombinedStatus({outcome.status, ExitLogFailed});
            std::fprintf(stderr, "korvex-write: %s\n", records->Mark().c_str());
        }
    }
    if (!outcome.error.empty()) {
        std::fprintf(stderr, "korvex-write: %s\n", Printable(outcome.error).c_str());
    }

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
        case Options::Mode::Card: {
            const auto stamp = options.cardSerial.empty() ? std::optional<CardStamp>(CardStamp{})
                                                          : StampOfArgument(options.cardSerial);
            if (!stamp) {
                std::fprintf(stderr, "korvex-write: bad --card-serial\n");
                return ExitUsage;
            }
            return RunCardProcess(options.cardPort, options.image, options.cardSha256, options.tail,
                                  options.waitSeconds, options.quiet, options.cardNext,
                                  options.cardImage, options.cardHow, *stamp);
        }
        case Options::Mode::Write:
            break;
    }
    return writeCards(options);
}
