/*
 * Turns the command line into an Options value, refuses combinations that contradict each other,
 * and derives from an accepted Options the job for the cards and the pool of serial numbers.
 * ParseOptions lets CLI11 write into fields and a few locals; validators judge single values
 * during the parse, and the rules between options are checked after it. A refusal comes back as
 * Mode::Exit with an exit status, so the mode has to be looked at before the other fields are
 * used. CardJobOf and SerialPoolOf build on those checks, and SerialPoolOf also needs the image's
 * size, so it can run only once the image has been read.
 */
#include "cli/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "cards/Results.h"
#include "cli/CliTimeouts.h"
#include "link/Frames.h"
#include "link/Port.h"
#include "serial/SerialNumber.h"

namespace {

// COMn stands for this system's device: /dev/ttyS{n-1} on Linux, \\.\COMn on Windows.
std::string description() {
    // PortDevicePath is asked here rather than the path being typed out, so the example in the
    // help is the mapping that the program itself uses.
    return "Writes IMAGE (a file of at most 33,554,432 bytes) into the card on each PORT, all "
           "cards at\nonce, one process per card. PORT is COMn (COM1 is " +
           PortDevicePath("COM1") +
           ") or a device path of the\nsystem. The image and every port (a serial device; without "
           "--wait one that is there) are\nchecked before any port is opened.";
}

// The sizes, times and JSON keys here are plain text, tied to no constant: a change to ImageSize,
// the frames or ResultsJson has to be repeated by hand. The blank line at the end parts this text
// from ExitStatusTable, which ParseOptions appends directly.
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
    "(not counting the card's busy time, resends or turnaround); for a file at most half the\n"
    "card with --tail left as default, also the figures of --tail erased.\n"
    "Progress goes to standard error: one live line per port on a terminal (fitted to its\n"
    "width; with TERM=dumb or no TERM, none), otherwise a line per phase (greeting, erasing,\n"
    "writing, done) and per tenth of a phase. The results go to standard output: the image\n"
    "that every card was given, then one line per port:\n"
    "  IMAGE: SIZE bytes, SHA-256 DIGEST\n"
    "  PORT: RESULT [REASON] (SECONDS s, BYTES bytes written)\n"
    "The image is read once and each card writes exactly those bytes: a card whose process\n"
    "finds the file changed since (another SHA-256) ends in \"Error reading file.\" and says so.\n"
    "BYTES counts the image bytes that the card acknowledged in write frames: the data bytes of\n"
    "every chunk sent, 0xFF bytes inside a sent chunk included; chunks of nothing but 0xFF are\n"
    "not sent and not counted. A whole ramp card is 33,554,432. With --json, standard output\n"
    "holds one JSON document alone:\n"
    "  {\"image\", \"image_bytes\", \"image_sha256\", \"expected_seconds\", \"tail\",\n"
    "   \"exit_status\", [\"error\",] \"cards\": [{\"port\", \"device\", \"status\", \"result\",\n"
    "   \"reason\", \"seconds\", \"bytes_written\", \"resends\", \"stray_bytes\"}, ...]}\n"
    "STATUS is a stable word beside the RESULT text: success, no_communication, open_error,\n"
    "read_error, start_failed, interrupted or process_failed. IMAGE_BYTES is null when the\n"
    "image is refused. The order of the keys is not significant.\n"
    "RESENDS counts the frames sent again after their reply deadline, STRAY_BYTES the bytes that\n"
    "came when no frame asked for them (read away, never taken for a reply).\n"
    "\n";

// A value that is not one of `names`: '"foo" is not one of ramp, erased'.
CLI::Validator oneOf(const std::vector<std::string>& names) {
    // The same names joined in two ways: for ramp and erased, `list` is "ramp, erased" for the
    // error message and `braced` is "ramp,erased" for the help, where it gets its braces below.
    std::string list, braced;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
        braced += (braced.empty() ? "" : ",") + name;
    }
    // CLI11 keeps the validator after this function has returned, so the lambda holds copies; a
    // reference to `names` or `list` would dangle by the time of the parse.
    return CLI::Validator(
        [names, list](std::string& value) -> std::string {
            // To CLI11 an empty string means that the value is accepted; other text is the error
            // to show.
            if (std::find(names.begin(), names.end(), value) != names.end()) return {};
            return "\"" + value + "\" is not one of " + list;
        },
        "{" + braced + "}");
}

// A whole number of seconds from 0 to `most`.
CLI::Validator seconds(int most) {
    // Held as text of its own because it serves twice: in the refusal, and as the validator's
    // description in the help.
    const std::string range = "0 to " + std::to_string(most);
    return CLI::Validator(
        [most, range](std::string& value) -> std::string {
            // Nine digits at most keep std::stol from throwing: 999999999 fits even a 32-bit long.
            // The length counts leading zeros too, so 0000000005 is refused although its value is
            // 5. Signs, blanks and decimal points fail the digit test.
            const bool digits = !value.empty() && value.size() <= 9 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            // `digits` has to be tested first, since std::stol throws on text without a number.
            if (digits && std::stol(value) <= most) return {};
            return "\"" + value + "\" is not a whole number of seconds from " + range;
        },
        range);
}

// A slot's name is short: it leads a live line and a tile beside the port's device path.
constexpr std::size_t MaxLabelBytes = 24;

// The labels of --label NAME=PORT, one per port in the order of `ports` ("" for none); false,
// with why in `error`, for one that is refused: nothing is opened before the labels are right.
bool labelPorts(const std::vector<std::string>& given, const std::vector<std::string>& ports,
                std::vector<std::string>* labels, std::string* error) {
    // One empty slot per port, so that a port's index in `ports` is also its index in `labels`.
    labels->assign(ports.size(), "");
    for (const std::string& item : given) {
        // The cut is at the first "=", so a port's path may hold one itself but a NAME cannot:
        // "A1=/dev/x=y" gives the name A1 and the port /dev/x=y.
        const std::size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        // Without the test for npos, `equals + 1` would wrap round to 0 and the whole item would
        // pass for the port.
        const std::string port = equals == std::string::npos ? "" : item.substr(equals + 1);
        // Returns false each time, so that a check can set the message and leave the function in
        // one statement.
        const auto bad = [&](const std::string& why) {
            *error = "--label " + item + ": " + why;
            return false;
        };
        // This comes before the checks below because name.front() and name.back() are undefined on
        // an empty name.
        if (equals == std::string::npos || name.empty() || port.empty()) {
            return bad("give NAME=PORT, such as A1=/dev/ttyUSB0");
        }
        // A name is typed on standard input to write its card again and shown in a tile: one
        // short line of visible text, and never a word the operator's lines already mean.
        if (name.size() > MaxLabelBytes) {
            return bad("a NAME has at most " + std::to_string(MaxLabelBytes) + " bytes");
        }
        // The cast matters where char is signed: bytes of a UTF-8 sequence would be negative
        // there, hence below 0x20, and a name such as "Ä1" would be refused as having control
        // characters.
        if (std::any_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
            return bad("a NAME has no control characters");
        }
        if (name.front() == ' ' || name.back() == ' ')
            return bad("a NAME has no blank at its ends");
        if (name == "q" || name == "Q") return bad("q ends the station; choose another NAME");
        // Ports are compared as text, so the label has to spell its port just as the PORT argument
        // does; another name for the same device does not match.
        const auto at = std::find(ports.begin(), ports.end(), port);
        if (at == ports.end()) return bad(port + " is not one of the PORTs given");
        // A line on standard input that equals both a NAME and a PORT could mean either slot.
        if (std::find(ports.begin(), ports.end(), name) != ports.end()) {
            return bad("NAME is the name of a PORT; choose another");
        }
        // A reference into the result, so the assignment at the end of the loop fills the slot of
        // this port.
        std::string& label = (*labels)[static_cast<std::size_t>(at - ports.begin())];
        if (!label.empty()) return bad(port + " is labelled " + label + " already");
        // Slots without a label hold "", which cannot match here because an empty name was refused
        // above.
        if (std::find(labels->begin(), labels->end(), name) != labels->end()) {
            return bad(name + " labels another PORT already");
        }
        // Written only after this item has passed every check. When a later item is refused, the
        // labels set before it stay in `labels`, so the caller must go by the return value.
        label = name;
    }
    return true;
}

// CLI11's own messages, said as this program says its others: "korvex-write: WHAT", then the
// pointer to --help.
std::string failureText(const CLI::App* app, const CLI::Error& error) {
    // Two kinds of error are reworded below; the others keep CLI11's text and get only the
    // program's name and the pointer to --help.
    std::string what = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        const std::vector<std::string> extras = app->remaining();
        // "unknown option" is said only if every leftover word starts with "-"; a mix such as
        // "--foo bar" becomes "unexpected arguments --foo bar".
        const bool options = std::all_of(extras.begin(), extras.end(),
                                         [](const std::string& a) { return a.rfind('-', 0) == 0; });
        what = std::string(options ? "unknown option" : "unexpected argument") +
               (extras.size() > 1 ? "s" : "");
        for (const std::string& a : extras) what += " " + a;
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) && what.size() > 8 &&
               what.compare(what.size() - 8, 8, " missing") == 0) {
        // The 8 above is the length of " missing", and the size test keeps the subtraction from
        // going below zero. Here the text is cut at its first colon, so "--tail: 1 required TEXT
        // missing" becomes "--tail needs a value"; without a colon the whole message is kept.
        what = what.substr(0, what.find(':')) + " needs a value";  // "--tail: 1 required ..."
    }
    return "korvex-write: " + what + "\nRun with --help for more information.\n";
}

// CLI11 would show IMAGE and PORT as optional, since --list-ports goes without them.
class UsageFormatter : public CLI::Formatter {
public:
    // Only the usage lines are replaced; the option list and the footer still come from
    // CLI::Formatter. A new way to call the program has to be added here by hand.
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: korvex-write [OPTIONS] IMAGE PORT [PORT...]\n"
               "       korvex-write --list-ports | --help | --version\n";
    }
};

// A SHA-256 is 32 bytes, hence 64 hex digits. Either case passes, as ParseOptions turns the digest
// to lower case afterwards.
bool Sha256Text(const std::string& text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// What the serial options say together, checked before anything is opened: empty when they
// agree. The numbers against the image and the list's lines are checked once the image is read
// (SerialPoolOf).
std::string SerialOptionsError(const Options& o) {
    // Number options without --serial are refused rather than ignored, since the operator would
    // otherwise expect numbers on cards that get none.
    if (o.serial.empty()) {
        return o.serialFirst || o.serialLast || !o.serialList.empty()
                   ? "--serial-first, --serial-last and --serial-list are the numbers of "
                     "--serial: give --serial ADDR:SIZE:FORM"
                   : "";
    }
    if (o.records.empty()) {
        return "--serial needs --records FILE|URL: each number is given to one card only through "
               "the record store, which keeps every number given, for every writer that shares "
               "it (a number kept nowhere could be given twice)";
    }
    std::string why;
    const auto layout = ParseSerialLayout(o.serial, &why);
    if (!layout) return "--serial " + why;
    // A list leaves here, before the range checks: its values come from the file, so a first and a
    // last number have no meaning for it.
    if (layout->form == SerialForm::List) {
        if (o.serialList.empty())
            return "--serial ADDR:SIZE:list takes its values from --serial-list FILE";
        if (o.serialFirst || o.serialLast)
            return "--serial-first and --serial-last are a range's; a list is used in its order";
        return "";
    }
    if (!o.serialList.empty()) return "--serial-list needs the form list: --serial ADDR:SIZE:list";
    // The range is completed with defaults for these checks only, and `o` keeps its options unset.
    // SerialPoolOf fills in the same defaults, 1 and LargestSerial, and the two places must stay
    // in step.
    const std::int64_t largest = LargestSerial(*layout);
    const std::int64_t first = o.serialFirst.value_or(1);
    const std::int64_t last = o.serialLast.value_or(largest);
    for (const auto& [name, value] :
         {std::pair{"--serial-first", first}, {"--serial-last", last}}) {
        // Each end is checked by itself before the two are compared, so the message names the
        // option at fault. With a largest number of 255, --serial-first 300 is reported as not
        // fitting, not as past a --serial-last that was never given. 0 is accepted when asked for,
        // though the default starts at 1.
        if (value < 0 || value > largest) {
            return std::string(name) + " " + std::to_string(value) + " does not fit " + o.serial +
                   ": the numbers there are 0 to " + std::to_string(largest);
        }
    }
    // Equal ends pass: they are a range of one number.
    if (first > last) {
        return "--serial-first " + std::to_string(first) + " is past --serial-last " +
               std::to_string(last);
    }
    return "";
}

}  // namespace

// Registers the options, parses, copies the values that need converting, then checks the options
// against each other. Errors of the command line do not leave as exceptions: they are printed here
// and returned as Mode::Exit.
Options ParseOptions(int argc, char** argv) {
    Options o;
    bool listPorts = false;
    // CLI11 fills in text, which becomes o.tail only after the parse. It starts as the default's
    // name so that capture_default_str can show that default in the help. This and the other
    // locals bound to options must outlive app.parse, which writes through references to them.
    std::string tail = TailName(o.tail);
    std::vector<std::string> labels;
    CLI::App app{description(), "korvex-write"};
    app.formatter(std::make_shared<UsageFormatter>());
    // The same command line on every system: on Windows, "/x" is a path here, not an option.
    app.allow_windows_style_options(false);
    app.footer(std::string(Footer) + ExitStatusTable);
    // app.exit calls failureText when it prints an error, so this has to be set before the parse.
    app.failure_message(failureText);
    app.set_version_flag("--version", "korvex-write " KCW_VERSION,
                         "Show the name and version and exit");
    app.add_flag("--list-ports", listPorts,
                 "List the serial ports of this machine (path, description, maker, serial "
                 "number), in natural order; with --json as one JSON document");
    // The option's handle is kept because its count() tells a --tail that was typed from the
    // default, which the value alone cannot.
    CLI::Option* tailOption =
        app.add_option("--tail", tail, "What the card receives past the end of a short image")
            ->check(oneOf(TailNames()))
            ->capture_default_str();
    app.add_flag("-q,--quiet", o.quiet, "No progress: the results only");
    app.add_flag("--json", o.json,
                 "Print the results as one JSON document on standard output; everything else "
                 "goes to standard error");
    app.add_option("--log", o.log,
                   "Append one JSON line per card to FILE as the card ends (created when "
                   "missing; several writers may share it)")
        ->type_name("FILE");
    app.add_option("--records", o.records,
                   "Keep a row per card, made as the card starts and changed as it ends, in an "
                   "SQLite FILE (made when missing; several writers of this machine may share "
                   "it) or a PostgreSQL database (postgresql://...; a password goes in a "
                   "password file, never in the connection string). No card starts while its "
                   "row cannot be kept")
        ->type_name("FILE|URL");
    app.add_option(
           "--wait", o.waitSeconds,
           "Greet a card that does not answer again and again, at the greeting's speed "
           "and pace (one greeting every 1 to 2 s), until it answers or SECONDS have passed: "
           "it is given up at the first greeting after SECONDS, with \"No communication.\". "
           "Start the command first, then power or plug the cards; a PORT that is not there "
           "yet is waited for until it appears. Without it, or with 0, a card is given up "
           "after 11 greetings (about 21 s)")
        ->type_name("SECONDS")
        ->check(seconds(MaxWaitSeconds));
    app.add_flag("--repeat", o.repeat,
                 "A station: each port writes card after card on its own. A card's result and "
                 "the totals are shown as it ends; then its port waits for its next card: its "
                 "device unplugged and plugged again, or with --wait a new card answering the "
                 "greeting after the last one stopped answering (the port sends only the "
                 "hello meanwhile, which starts nothing on a card). Enter (a line on standard "
                 "input) starts a card on every waiting port; q, the end of the input or "
                 "Ctrl-C end once the running cards have ended. With --json, each card's "
                 "record as a JSON line");
    // allow_extra_args(false) holds each --label to one value. An option bound to a vector would
    // otherwise go on taking the words after it, and "--label A1=COM3 image.bin COM3" would lose
    // its IMAGE and PORT to the labels.
    app.add_option("--label", labels,
                   "Name a PORT's slot (repeatable; up to 24 bytes, such as A1): the name leads "
                   "its live line, its tile and its records (\"label\"), and a line of the NAME "
                   "on standard input (or POST /api/again) writes that slot's card again")
        ->type_name("NAME=PORT")
        ->allow_extra_args(false);
    app.add_option("--serve", o.serve,
                   "With --repeat: serve the station's page and its HTTP API on [ADDR:]PORT "
                   "(ADDR 127.0.0.1 unless given; PORT 0: a free one, said at the start). Any "
                   "other address than the loopback needs --token-file")
        ->type_name("[ADDR:]PORT");
    app.add_option("--token-file", o.tokenFile,
                   "The token that every request to --serve must carry (its first line, at "
                   "least 16 characters): Authorization: Bearer TOKEN, or once through the "
                   "page's login form")
        ->type_name("FILE");
    app.add_option("--public-origin", o.publicOrigin,
                   "The origin a reverse proxy serves --serve's page from "
                   "(https://station.example): its POSTs are let in; needs --token-file")
        ->type_name("ORIGIN");
    app.add_option("--serial", o.serial,
                   "Write each card a number of its own at ADDR, SIZE bytes in FORM: be or le "
                   "(big- or little-endian binary), dec (decimal ASCII), hex or HEX (hex ASCII, "
                   "lower- or upper-case; both ASCII forms zero-padded to SIZE), or list (the "
                   "values of --serial-list). Numbers are given out by the record store "
                   "(--records), each to one card, across every writer that shares the store")
        ->type_name("ADDR:SIZE:FORM");
    // Plain numbers for the parser to fill; they go into the optional fields of `o` only if their
    // option was given, so a 0 that was typed stays distinct from no option at all.
    std::int64_t serialFirst = 0, serialLast = 0;
    CLI::Option* firstOption = app.add_option("--serial-first", serialFirst,
                                              "The first number of this writer's range (default 1)")
                                   ->type_name("N");
    CLI::Option* lastOption =
        app.add_option("--serial-last", serialLast,
                       "The last number of this writer's range (default the largest SIZE holds); "
                       "once every number is given no card starts")
            ->type_name("N");
    app.add_option("--serial-list", o.serialList,
                   "The numbers, one a line: SIZE bytes in hex each, each given once, in order "
                   "(with --serial ADDR:SIZE:list)")
        ->type_name("FILE");
    app.add_option("--image-sha256", o.imageSha256,
                   "The approved image's SHA-256: an IMAGE with another digest is refused before "
                   "any port opens (exit status 3)")
        ->type_name("HEX");
    // The process that writes one card; started by the writer itself (CardArguments).
    app.add_option("--card-process", o.cardPort)->group("");
    // The empty group name hides an option from --help while the parser still accepts it.
    app.add_option("--card-sha256", o.cardSha256)->group("");
    app.add_flag("--card-next", o.cardNext)->group("");
    app.add_option("--card-image", o.cardImage)->group("");
    app.add_flag("--card-empty", o.cardHow.emptyFirst)->group("");
    app.add_flag("--card-answers", o.cardHow.cardsAnswer)->group("");
    app.add_option("--card-serial", o.cardSerial)->group("");
    // Positional words are filled in the order of registration, so IMAGE must come before PORT:
    // "a.bin COM3 COM4" gives the image a.bin and two ports. Neither is marked as required,
    // because --list-ports goes without them; the checks after the parse ask for them.
    app.add_option("IMAGE", o.image, "The image file");
    app.add_option("PORT", o.ports, "The serial ports of the cards to write");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here too, as CLI11 throws for them as well. app.exit prints
        // what belongs to the exception and returns 0 for those two; CLI11's various error codes
        // all become ExitUsage.
        o.mode = Options::Mode::Exit;
        o.exitStatus = app.exit(e) == 0 ? 0 : ExitUsage;
        return o;
    }
    if (const auto chosen = TailFromName(tail)) o.tail = *chosen;
    // True also for a typed --tail ramp, which equals the default: that is how an operator says
    // that the ramp is meant.
    o.tailGiven = tailOption->count() > 0;
    if (firstOption->count() > 0) o.serialFirst = serialFirst;
    if (lastOption->count() > 0) o.serialLast = serialLast;

    // Prints the reason, marks `o` as an exit and returns a copy of it, so each check below can
    // end the function with one return.
    auto usageError = [&](const char* text) {
        std::fprintf(stderr, "korvex-write: %s\nRun with --help for more information.\n", text);
        o.mode = Options::Mode::Exit;
        o.exitStatus = ExitUsage;
        return o;
    };
    // The first branch that applies decides, so order matters: listing ports and writing as a card
    // process are settled before the rules of an ordinary run, which they skip. labelPorts fills
    // o.labels from within its condition, so the labels are set only when the chain gets that far.
    // An ordinary run that passes every test enters no branch and keeps the default mode.
    if (listPorts) {
        // Testing the image is enough: the first positional word goes to IMAGE, so there is no
        // PORT without one.
        if (!o.image.empty()) return usageError("--list-ports takes no IMAGE or PORT");
        o.mode = Options::Mode::ListPorts;
    } else if (!o.cardPort.empty()) {
        // A card process gets its one port through --card-process itself, so PORT arguments beside
        // it are refused; the digest is required for telling whether the file has changed.
        if (o.image.empty() || !o.ports.empty() || o.cardSha256.empty())
            return usageError("--card-process takes --card-sha256 and IMAGE");
        o.mode = Options::Mode::Card;
    } else if (o.image.empty()) {
        return usageError("IMAGE and at least one PORT are required");
    } else if (o.ports.empty()) {
        return usageError("at least one PORT is required");
    } else if (std::string why; !labelPorts(labels, o.ports, &o.labels, &why)) {
        return usageError(why.c_str());
    } else if ((!o.serve.empty() || !o.tokenFile.empty()) && !o.repeat) {
        // Tested before the rules between the --serve options, so a missing --repeat is reported
        // first.
        return usageError("--serve and --token-file serve a station: give --repeat");
    } else if (!o.tokenFile.empty() && o.serve.empty()) {
        return usageError("--token-file is the token of --serve: give --serve [ADDR:]PORT");
    } else if (!o.publicOrigin.empty() && (o.serve.empty() || o.tokenFile.empty())) {
        return usageError(
            "--public-origin is the origin of a proxy in front of --serve, which brings the "
            "network to the station: give --serve and --token-file");
    } else if (const std::string why = SerialOptionsError(o); !why.empty()) {
        return usageError(why.c_str());
    } else if (!o.imageSha256.empty() && !Sha256Text(o.imageSha256)) {
        return usageError("--image-sha256 takes the image's SHA-256: 64 hex digits");
    }
    if (!o.imageSha256.empty()) {
        // The digest may be typed in either case and is kept in one. The lambda takes unsigned
        // char because std::tolower is undefined for negative values.
        std::transform(o.imageSha256.begin(), o.imageSha256.end(), o.imageSha256.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return o;
}

// Copies what the cards' run needs out of the parsed options. Of the serial options only the place
// of the number goes along; the numbers themselves come from SerialPoolOf.
CardJob CardJobOf(const Options& options) {
    CardJob job;
    job.image = options.image;
    job.ports = options.ports;
    job.tail = options.tail;
    job.tailGiven = options.tailGiven;
    job.waitSeconds = options.waitSeconds;
    job.quiet = options.quiet;
    job.portDetails = !options.log.empty() || !options.records.empty();  // only records show them
    job.approvedSha256 = options.imageSha256;
    // The reason is dropped because ParseOptions has already reported a malformed layout for an
    // ordinary run. Without a layout, serialAt and serialSize keep the defaults of CardJob.
    std::string ignored;
    if (const auto layout = ParseSerialLayout(options.serial, &ignored)) {
        job.serialAt = layout->address;
        job.serialSize = layout->size;
    }
    return job;
}

// An empty result has two meanings: with `error` untouched there is no serial layout, and with
// `error` set the numbers were refused. The caller should pass in an empty `error` to tell them
// apart.
std::optional<SerialPool> SerialPoolOf(const Options& options, std::int64_t imageBytes,
                                       std::string* error) {
    std::string why;
    const auto layout = ParseSerialLayout(options.serial, &why);
    if (!layout) return std::nullopt;  // ParseOptions refused anything else
    const std::string named = "--serial " + options.serial + ": ";
    // One past the number's last byte: 4 bytes at 0x1000 (4096) end at 4100, so an image of 4100
    // bytes is just long enough and one of 4099 is refused.
    const std::int64_t end = layout->address + layout->size;
    // The number has to lie within the file's own bytes, not in the tail that fills the rest of
    // the card. Where both limits are passed, the message names the card, since a longer image
    // would not help.
    if (end > ImageSize || end > imageBytes) {
        *error = named + "its bytes end at " + std::to_string(end) + ", past the end of the " +
                 (end > ImageSize ? "card (" + std::to_string(ImageSize) + " bytes)"
                                  : "image (" + std::to_string(imageBytes) + " bytes)");
        return std::nullopt;
    }
    SerialPool pool;
    pool.layout = *layout;
    if (!pool.IsList()) {
        // The same defaults that SerialOptionsError checked, so the range is known to fit the
        // layout and to be in order.
        pool.first = options.serialFirst.value_or(1);
        pool.last = options.serialLast.value_or(LargestSerial(*layout));
        return pool;
    }
    // Binary mode hands ParseSerialList the file's bytes as they are, line ends included, on every
    // system.
    std::ifstream file(options.serialList, std::ios::binary);
    std::ostringstream text;
    if (!file) {
        *error = "--serial-list " + options.serialList + ": cannot be read";
        return std::nullopt;
    }
    text << file.rdbuf();  // an empty file is said below
    // The size goes along because each value in the list has to fill exactly the bytes that
    // --serial sets aside.
    const auto values = ParseSerialList(text.str(), layout->size, &why);
    if (!values) {
        *error = "--serial-list " + options.serialList + ": " + why + " (--serial " +
                 options.serial + ")";
        return std::nullopt;
    }
    // A list pool carries its values here and leaves `first` and `last` as SerialPool sets them,
    // so IsList has to be asked before the range is used.
    pool.list = *values;
    return pool;
}
