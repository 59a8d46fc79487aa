#include "Options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>

#include "Port.h"
#include "Results.h"

namespace {

// COMn stands for this system's device: /dev/ttyS{n-1} on Linux, \\.\COMn on Windows.
std::string description() {
    return "Writes IMAGE (a file of at most 33,554,432 bytes) into the card on each PORT, all "
           "cards at\nonce, one process per card. PORT is COMn (COM1 is " +
           PortDevicePath("COM1") +
           ") or a device path of the\nsystem. The image and every port are checked before any "
           "port is opened.";
}

const char* const Footer =
    "What a card receives past the end of a short image (--tail):\n"
    "  ramp    byte i = i mod 256, as the window writes. Every chunk of the 32 MiB card is\n"
    "          sent: about 52 minutes of line time at 115200 baud, whatever the file's size.\n"
    "  erased  0xFF. The card is erased anyway and chunks of nothing but 0xFF are not sent, so\n"
    "          only the file's chunks are written: about 1 s of line time per 10 KiB at\n"
    "          115200 baud, plus about half a second for the greeting and the erase.\n"
    "\n"
    "Before the cards start, standard error says the image's size and SHA-256 and the expected\n"
    "line time per card: the frames this image needs, each with its reply at the line's speed\n"
    "(not counting the card's busy time, resends or turnaround).\n"
    "Progress goes to standard error: one live line per port on a terminal, otherwise a line\n"
    "per phase (greeting, erasing, writing, done) and per tenth of a phase. The results go to\n"
    "standard output: the image that every card was given, then one line per port:\n"
    "  IMAGE: SIZE bytes, SHA-256 DIGEST\n"
    "  PORT: RESULT [REASON] (SECONDS s, BYTES bytes written)\n"
    "The image is read once and each card writes exactly those bytes: a card whose process\n"
    "finds the file changed since (another SHA-256) ends in \"Error reading file.\" and says so.\n"
    "BYTES counts the image bytes that the card acknowledged in write frames: the data bytes of\n"
    "every chunk sent, 0xFF bytes inside a sent chunk included; chunks of nothing but 0xFF are\n"
    "not sent and not counted. A whole ramp card is 33,554,432. With --json, standard output\n"
    "holds one JSON document alone:\n"
    "  {\"image\", \"image_bytes\", \"image_sha256\", \"expected_seconds\", \"tail\",\n"
    "   \"exit_status\", [\"error\",] \"cards\": [{\"port\", \"device\", \"result\", \"reason\",\n"
    "   \"seconds\", \"bytes_written\"}, ...]}\n"
    "\n";

// CLI11 would show IMAGE and PORT as optional, since --list-ports goes without them.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: korvex-write [OPTIONS] IMAGE PORT [PORT...]\n"
               "       korvex-write --list-ports | --help | --version\n";
    }
};

}  // namespace

Options ParseOptions(int argc, char** argv) {
    Options o;
    bool listPorts = false;
    std::string tail = "ramp";
    CLI::App app{description(), "korvex-write"};
    app.formatter(std::make_shared<UsageFormatter>());
    // The same command line on every system: on Windows, "/x" is a path here, not an option.
    app.allow_windows_style_options(false);
    app.footer(std::string(Footer) + ExitStatusTable);
    app.set_version_flag("--version", KCW_VERSION, "Show the version and exit");
    app.add_flag("--list-ports", listPorts,
                 "List the serial ports of this machine (path, description, maker, serial "
                 "number), in natural order; with --json as one JSON document");
    app.add_option("--tail", tail, "What the card receives past the end of a short image")
        ->check(CLI::IsMember({"ramp", "erased"}))
        ->capture_default_str();
    app.add_flag("-q,--quiet", o.quiet, "No progress: the results only");
    app.add_flag("--json", o.json,
                 "Print the results as one JSON document on standard output; everything else "
                 "goes to standard error");
    app.add_option("--log", o.log,
                   "Append one JSON line per card to FILE as the card ends (created when "
                   "missing; several writers may share it)")
        ->type_name("FILE");
    app.add_option(
           "--wait", o.waitSeconds,
           "Greet a card that does not answer again and again, at the greeting's speed "
           "and pace (one greeting every 1 to 2 s), until it answers or SECONDS have passed; "
           "then \"No communication.\". Start the command first, then power or plug the "
           "cards. Without it a card is given up after 11 greetings (about 21 s)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0, 24 * 3600));
    app.add_flag("--repeat", o.repeat,
                 "Round after round on the same ports: after each round the results and the "
                 "totals, then Enter (a line on standard input) starts the next round on every "
                 "port, q or Ctrl-C ends; a port whose device is unplugged and plugged again "
                 "starts its next card by itself. With --json, one JSON line per round");
    // The process that writes one card; started by the writer itself.
    app.add_option("--card-process", o.cardPort)->group("");
    app.add_option("--card-sha256", o.cardSha256)->group("");
    app.add_option("IMAGE", o.image, "The image file");
    app.add_option("PORT", o.ports, "The serial ports of the cards to write");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        o.mode = Options::Mode::Exit;
        o.exitStatus = app.exit(e) == 0 ? 0 : ExitUsage;
        return o;
    }
    o.tail = tail == "erased" ? ImageTail::Erased : ImageTail::Ramp;

    auto usageError = [&](const char* text) {
        std::fprintf(stderr, "korvex-write: %s\nRun with --help for more information.\n", text);
        o.mode = Options::Mode::Exit;
        o.exitStatus = ExitUsage;
        return o;
    };
    if (listPorts) {
        if (!o.image.empty()) return usageError("--list-ports takes no IMAGE or PORT");
        o.mode = Options::Mode::ListPorts;
    } else if (!o.cardPort.empty()) {
        if (o.image.empty() || !o.ports.empty() || o.cardSha256.empty())
            return usageError("--card-process takes --card-sha256 and IMAGE");
        o.mode = Options::Mode::Card;
    } else if (o.image.empty()) {
        return usageError("IMAGE and at least one PORT are required");
    } else if (o.ports.empty()) {
        return usageError("at least one PORT is required");
    }
    return o;
}

std::vector<std::string> CardArguments(const Options& options, const std::string& port,
                                       const std::string& sha256) {
    std::vector<std::string> arguments = {
        "--card-process", port,
        "--card-sha256",  sha256,
        "--tail",         options.tail == ImageTail::Erased ? "erased" : "ramp",
        "--wait",         std::to_string(options.waitSeconds)};
    // A quiet writer shows no progress: its cards send none but at a phase's end.
    if (options.quiet) arguments.push_back("--quiet");
    arguments.insert(arguments.end(), {"--", options.image});
    return arguments;
}
