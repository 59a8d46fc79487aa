// The command-line writer's decisions, without starting it: the command line, the results'
// words and statuses, the progress lines between the processes, the progress texts and live
// lines, the estimate and the tail, which names are one device, and the records. cli_test runs
// the program itself; these are the edge cases that are cheap only here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cards/CardCommand.h"
#include "cards/CardRecord.h"
#include "cards/ProgressLines.h"
#include "cards/Results.h"
#include "cards/Writer.h"
#include "cli/Display.h"
#include "cli/Options.h"
#include "cli/StationJson.h"
#include "image/ImageFile.h"
#include "image/ImageTail.h"
#include "record/Record.h"
#include "station/Station.h"
#include "tests/SameChunk.h"
#include "transfer/Estimate.h"
#include "transfer/FlashTransfer.h"

namespace fs = std::filesystem;

namespace {

// Runs ParseOptions on a command line as a process would get it. The program's name goes in front
// as argv[0], and this insert must come before the pointers are taken, since it moves the strings
// they point into. The closing null is not counted: {"img", "COM1"} gives a count of 3 and four
// pointers.
Options Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "korvex-write");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(args.size()), argv.data());
}

// Joins a command line for a failure's message. An empty argument still gets its space, so --wait
// with an empty value shows as two spaces before img.
std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

// What a FILE* view wrote, read back from a temporary file.
std::string Written(std::FILE* file) {
    // The view writes and this function reads on the same stream, and C requires a flush or a
    // repositioning between the two. The flush also brings out what is still buffered. The file
    // stays open, so the caller closes it.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    // The character is held as an int so that a byte 0xFF, which comes back as 255, is not taken
    // for EOF.
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

// The lines of a live view's last redraw, without the escape sequences.
std::vector<std::string> LastRedraw(const std::string& screen, std::size_t ports) {
    // Collects the text after each "carriage return, erase to end of line" sequence, up to the
    // newline, and keeps the last ones, one for each port. Earlier redraws stay in the file and
    // are dropped this way. The screen must hold at least that many such lines, or the first
    // iterator would lie before the vector's start.
    std::vector<std::string> lines;
    for (std::size_t at = 0; (at = screen.find("\r\x1b[K", at)) != std::string::npos;) {
        // Steps over the four bytes of the sequence: carriage return, escape, bracket and K.
        // Without this step the next search would find the same place again.
        at += 4;
        // A last line without a newline gives npos here, and substr then takes everything that is
        // left.
        const std::size_t end = screen.find('\n', at);
        lines.push_back(screen.substr(at, end - at));
    }
    return {lines.end() - static_cast<std::ptrdiff_t>(ports), lines.end()};
}

// Every lead byte followed by as many continuation bytes as it announces, and no other.
bool WholeUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0x80 && lead < 0xC0) return false;  // a continuation byte without its lead
        // The lead byte tells how many bytes must follow. Ü is C3 9C: C3 announces one more, so a
        // text cut right after C3 fails the length test below, and a text that starts at 9C fails
        // the test above. Only the lengths of the sequences are checked, not which characters they
        // encode.
        const std::size_t more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (i + more >= text.size()) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

}  // namespace

TEST(CliOptions, ChoicesAndRefusals) {
    // In the rows with Mode::Exit only the mode and the exit status are compared, and the
    // remaining values just fill the row. The --wait rows fix an inclusive range: 0 and 86400 are
    // taken, -1 and 86401 are refused. The value must be plain digits, so 1e3 and the empty string
    // are refused, and so is a number of twenty digits that is too large even for 64 bits.
    const struct {
        std::vector<std::string> args;
        Options::Mode mode;
        int exitStatus;
        ImageTail tail;
        bool tailGiven;
        int waitSeconds;
    } cases[] = {
        {{"img", "COM1"}, Options::Mode::Write, 0, ImageTail::Ramp, false, 0},
        {{"--tail", "ramp", "img", "COM1"}, Options::Mode::Write, 0, ImageTail::Ramp, true, 0},
        {{"--tail", "erased", "img", "COM1"}, Options::Mode::Write, 0, ImageTail::Erased, true, 0},
        {{"--tail", "Erased", "img", "COM1"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"--wait", "86400", "img", "COM1"},
         Options::Mode::Write,
         0,
         ImageTail::Ramp,
         false,
         86400},
        {{"--wait", "0", "img", "COM1"}, Options::Mode::Write, 0, ImageTail::Ramp, false, 0},
        {{"--wait", "86401", "img", "COM1"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"--wait", "-1", "img", "COM1"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"--wait", "1e3", "img", "COM1"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"--wait", "99999999999999999999", "img", "COM1"},
         Options::Mode::Exit,
         64,
         ImageTail::Ramp,
         false,
         0},
        {{"--wait", "", "img", "COM1"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"--list-ports"}, Options::Mode::ListPorts, 0, ImageTail::Ramp, false, 0},
        {{"--list-ports", "img"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"img"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"--card-process", "COM1", "img"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
        {{"--card-process", "COM1", "--card-sha256", "ab", "img", "COM2"},
         Options::Mode::Exit,
         64,
         ImageTail::Ramp,
         false,
         0},
        {{"--card-process", "COM1", "--card-sha256", "ab", "img"},
         Options::Mode::Card,
         0,
         ImageTail::Ramp,
         false,
         0},
        {{"/x", "COM1"}, Options::Mode::Write, 0, ImageTail::Ramp, false, 0},  // a path, not /x
        {{"--colour", "img", "COM1"}, Options::Mode::Exit, 64, ImageTail::Ramp, false, 0},
    };
    for (const auto& c : cases) {
        const Options o = Parse(c.args);
        const std::string what = Joined(c.args);
        EXPECT_EQ(o.mode, c.mode) << what;
        // A refused command line promises nothing about its other fields, so the comparison ends
        // with the status.
        if (c.mode == Options::Mode::Exit) {
            EXPECT_EQ(o.exitStatus, c.exitStatus) << what;
            continue;
        }
        EXPECT_EQ(o.tail, c.tail) << what;
        EXPECT_EQ(o.tailGiven, c.tailGiven) << what;
        EXPECT_EQ(o.waitSeconds, c.waitSeconds) << what;
    }
}

// --label NAME=PORT gives each port its slot's name, in the order of the ports; a name or a port
// that cannot be one slot's is refused before anything opens (the whole message is the command
// line test's).
TEST(CliOptions, LabelsNameThePortsOrAreRefused) {
    // The names are expected in the order of the ports, not of the labels: C=COM3 followed by A
    // 1=COM1 gives "A 1", "", "C". An empty list means refusal, while three empty names mean an
    // accepted job without labels. A name of 24 characters is the longest one taken here, as 25
    // are refused.
    const struct {
        std::vector<std::string> labels;
        std::vector<std::string> named;  // per port of COM1 COM2 COM3; empty: refused
    } cases[] = {
        {{}, {"", "", ""}},
        {{"A1=COM2"}, {"", "A1", ""}},
        {{"C=COM3", "A 1=COM1"}, {"A 1", "", "C"}},
        {{"ÄÖ-größe=COM1"}, {"ÄÖ-größe", "", ""}},
        {{"A1=COM4"}, {}},             // no such PORT given
        {{"A1=COM1", "A1=COM2"}, {}},  // one name, two slots
        {{"A1=COM1", "B1=COM1"}, {}},  // one slot, two names
        {{"COM2=COM1"}, {}},           // a name that is another port's
        {{"A1"}, {}},
        {{"=COM1"}, {}},
        {{"A1="}, {}},
        {{"q=COM1"}, {}},
        {{" A1=COM1"}, {}},
        {{"A\tB=COM1"}, {}},
        {{std::string(25, 'x') + "=COM1"}, {}},
        {{std::string(24, 'x') + "=COM1"}, {std::string(24, 'x'), "", ""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        // Each label goes in as an option and its value, ahead of the image. The ports follow
        // after all labels, so a label is read before the port it names has been seen, and it can
        // be judged only once the whole line is known.
        for (const std::string& label : c.labels) args.insert(args.end(), {"--label", label});
        args.insert(args.end(), {"img", "COM1", "COM2", "COM3"});
        const Options o = Parse(args);
        const std::string what = Joined(args);
        // The empty list stands for refusal, so this branch must not be taken for a job that
        // merely has no labels. That row has three empty strings and goes to the other branch.
        if (c.named.empty()) {
            EXPECT_EQ(o.mode, Options::Mode::Exit) << what;
            EXPECT_EQ(o.exitStatus, 64) << what;
        } else {
            ASSERT_EQ(o.mode, Options::Mode::Write) << what;
            EXPECT_EQ(o.labels, c.named) << what;
            const CardJob job = CardJobOf(o);
            EXPECT_EQ(job.ports.size(), 3u) << what;
        }
    }
}

// What the writer gives a card's process is read back by that process as the writer meant it,
// even for an image whose name looks like an option.
TEST(CliOptions, CardArgumentsReadBackAsGiven) {
    // The two last members have defaults, so the first rows can stop at the image and still mean
    // an ordinary card with no special wait. The images --help and -q would change the mode or the
    // quiet flag if they were read as options.
    const struct {
        ImageTail tail;
        int waitSeconds;
        bool quiet;
        std::string image;
        bool nextCard = false;
        NextCardWait how = {};
    } cases[] = {
        {ImageTail::Ramp, 0, false, "image.bin"},
        {ImageTail::Erased, 30, true, "--help"},
        {ImageTail::Erased, 86400, false, "-q"},
        {ImageTail::Ramp, 5, true, "a file with spaces.bin"},
        {ImageTail::Erased, 30, false, "next.bin", true},
        {ImageTail::Erased, 30, false, "empty.bin", true, {true, false}},
        {ImageTail::Erased, 30, false, "answers.bin", true, {false, true}},
        {ImageTail::Erased, 30, false, "both.bin", true, {true, true}},
    };
    for (const auto& c : cases) {
        Options writer;
        writer.tail = c.tail;
        writer.waitSeconds = c.waitSeconds;
        writer.quiet = c.quiet;
        writer.image = c.image;
        writer.ports = {"COM1", "/dev/ttyUSB0"};
        // The whole round trip: the options become a job, the job becomes one card's arguments,
        // and the command line parser reads these back. The port asked for is the second of the
        // writer's two, so a mix-up with the first would show.
        const Options card = Parse(
            CardArguments(CardJobOf(writer), "/dev/ttyUSB0", "0123abcd", c.nextCard, -1, c.how));
        ASSERT_EQ(card.mode, Options::Mode::Card) << c.image;
        EXPECT_EQ(card.cardPort, "/dev/ttyUSB0");
        EXPECT_EQ(card.cardSha256, "0123abcd");
        EXPECT_EQ(card.image, c.image);
        // The card's port travels in --card-process and comes back as cardPort. The list of ports
        // belongs to the writer alone and must stay empty here.
        EXPECT_TRUE(card.ports.empty());
        EXPECT_EQ(card.tail, c.tail) << c.image;
        EXPECT_EQ(card.waitSeconds, c.waitSeconds) << c.image;
        EXPECT_EQ(card.quiet, c.quiet) << c.image;
        EXPECT_EQ(card.cardNext, c.nextCard) << c.image;
        EXPECT_EQ(card.cardHow.emptyFirst, c.how.emptyFirst) << c.image;
        EXPECT_EQ(card.cardHow.cardsAnswer, c.how.cardsAnswer) << c.image;
    }
    // A card's own number: its address and bytes, read back whole.
    Options writer;
    writer.image = "image.bin";
    writer.ports = {"COM1"};
    // The bytes are awkward ones for text: 0x00 would end a C string, 0xFF is negative as a signed
    // char, and 0x0A is a newline. All three must survive the way through an argument.
    const CardStamp stamp{0x1050, {0x00, 0xFF, 0x0A}};
    const Options card =
        Parse(CardArguments(CardJobOf(writer), "COM1", "0123abcd", false, -1, {}, stamp));
    ASSERT_EQ(card.mode, Options::Mode::Card);
    const auto read = StampOfArgument(card.cardSerial);
    ASSERT_TRUE(read) << card.cardSerial;
    EXPECT_EQ(read->address, stamp.address);
    EXPECT_EQ(read->bytes, stamp.bytes);
    // The argument is an address, a colon and the bytes as pairs of hex digits. Refused are a
    // missing colon, a missing address, no bytes at all, half a pair (12:0), digits that are not
    // hex, a negative address and one far beyond the card's end.
    for (const char* bad : {"", "12", ":00ff", "12:", "12:0", "12:zz", "-1:00", "9999999999:00"}) {
        EXPECT_FALSE(StampOfArgument(bad)) << bad;
    }
}

// korvex-write-card reads back what the writer gives it (CardArguments) and refuses the rest with
// what is wrong.
TEST(CardCommand, ReadsTheWritersArgumentsBackAndRefusesTheRest) {
    // The same round trip, but through ParseCardCommand. The images begin with dashes, and one of
    // them equals an option that is also set in its row, so both must be told apart. The port
    // holds a space to show that each argument stays whole. The wait may be as large as an int
    // holds, 2147483647, which is well above the 86400 that the writer's own command line takes.
    const struct {
        ImageTail tail;
        int waitSeconds;
        bool quiet, nextCard;
        long share;
        std::string image;
    } given[] = {
        {ImageTail::Ramp, 0, false, false, -1, "image.bin"},
        {ImageTail::Erased, 30, true, true, 10, "--quiet"},
        {ImageTail::Ramp, 2147483647, false, true, 3, "-- a file with spaces.bin"},
    };
    for (const auto& c : given) {
        CardJob job;
        job.image = c.image;
        job.tail = c.tail;
        job.waitSeconds = c.waitSeconds;
        job.quiet = c.quiet;
        std::string error;
        const auto command = ParseCardCommand(
            CardArguments(job, "/dev/tty USB0", "0123abcd", c.nextCard, c.share), &error);
        ASSERT_TRUE(command) << c.image << ": " << error;
        EXPECT_EQ(command->port, "/dev/tty USB0");
        EXPECT_EQ(command->sha256, "0123abcd");
        EXPECT_EQ(command->image, c.image);
        EXPECT_EQ(command->tail, c.tail) << c.image;
        EXPECT_EQ(command->waitSeconds, c.waitSeconds) << c.image;
        EXPECT_EQ(command->quiet, c.quiet) << c.image;
        EXPECT_EQ(command->nextCard, c.nextCard) << c.image;
        // A share of -1 comes back as -1, although --card-image -1 is among the refused arguments
        // below. It therefore cannot have been sent as that option's value.
        EXPECT_EQ(command->share, c.share) << c.image;
    }
    // A slot's wait and a card's own number come back as they went.
    {
        CardJob job;
        job.image = "image.bin";
        const CardStamp stamp{0x1050, {0x00, 0xFF, 0x0A}};
        std::string error;
        const auto command = ParseCardCommand(
            CardArguments(job, "COM1", "ab", true, -1, NextCardWait{true, true}, stamp), &error);
        ASSERT_TRUE(command) << error;
        EXPECT_TRUE(command->how.emptyFirst);
        EXPECT_TRUE(command->how.cardsAnswer);
        EXPECT_EQ(command->stamp.address, stamp.address);
        EXPECT_EQ(command->stamp.bytes, stamp.bytes);
    }

    const std::vector<std::string> card = {"--card-process", "COM1", "--card-sha256", "ab"};
    // Puts a valid port and digest in front, so that each row shows just the one thing that is
    // wrong with it. With nothing added, the image is all that is missing.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = card;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // One message covers whichever of the three required parts is absent. An empty value counts as
    // absent too: a second --card-process with an empty value replaces COM1, and the command is
    // refused with this text.
    const std::string missing =
        "a card's arguments missing (--card-process, --card-sha256, -- IMAGE)";
    // An option takes the next argument as its value whatever it looks like, so --card-serial
    // directly before -- is refused for the value -- and not for a missing image. After -- exactly
    // one argument may follow. Numbers are digits alone: a sign, a leading space or a unit is
    // refused, and so is 2147483648, which is one more than an int holds.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } refused[] = {
        {{}, missing},
        {with({}), missing},  // no image
        {{"--card-process", "COM1", "--", "image.bin"}, missing},
        {{"--card-sha256", "ab", "--", "image.bin"}, missing},
        {with({"--card-process", "", "--", "image.bin"}), missing},
        {with({"--", "image.bin", "--quiet"}), "-- must be followed by the image alone"},
        {with({"image.bin"}), "unknown argument image.bin"},
        {with({"--verbose", "--", "image.bin"}), "unknown argument --verbose"},
        {with({"--tail=ramp", "--", "image.bin"}), "unknown argument --tail=ramp"},
        {with({"--"}), "-- takes a value"},
        {with({"--", "image.bin", "--wait"}), "-- must be followed by the image alone"},
        {{"--card-process", "COM1", "--card-sha256"}, "--card-sha256 takes a value"},
        {with({"--tail", "zeros", "--", "image.bin"}), "unknown --tail zeros"},
        {with({"--tail", "Ramp", "--", "image.bin"}), "unknown --tail Ramp"},
        {with({"--wait", "-1", "--", "image.bin"}), "bad --wait -1"},
        {with({"--wait", "+5", "--", "image.bin"}), "bad --wait +5"},
        {with({"--wait", " 5", "--", "image.bin"}), "bad --wait  5"},
        {with({"--wait", "5s", "--", "image.bin"}), "bad --wait 5s"},
        {with({"--wait", "", "--", "image.bin"}), "bad --wait "},
        {with({"--wait", "2147483648", "--", "image.bin"}), "bad --wait 2147483648"},
        {with({"--card-image", "x", "--", "image.bin"}), "bad --card-image x"},
        {with({"--card-image", "-1", "--", "image.bin"}), "bad --card-image -1"},
        {with({"--card-serial", "12:zz", "--", "image.bin"}), "bad --card-serial 12:zz"},
        {with({"--card-serial", "--", "image.bin"}), "bad --card-serial --"},
    };
    for (const auto& r : refused) {
        std::string error;
        std::string line;
        // The brackets make empty arguments and leading spaces visible in a failure's message, as
        // in [--wait][ 5].
        for (const std::string& a : r.arguments) line += "[" + a + "]";
        EXPECT_FALSE(ParseCardCommand(r.arguments, &error)) << line;
        EXPECT_EQ(error, r.error) << line;
    }
}

TEST(CliTail, NamesReadBack) {
    // Fixes the spelling and the order of the names. The loop after it then takes each name to its
    // value and back, so a name that had no value, or shared one with the other, would be found.
    ASSERT_EQ(TailNames(), (std::vector<std::string>{"ramp", "erased"}));
    for (const std::string& name : TailNames()) {
        const auto tail = TailFromName(name);
        ASSERT_TRUE(tail) << name;
        EXPECT_EQ(TailName(*tail), name);
    }
    // Names are matched exactly: another case or a trailing space makes a name unknown.
    for (const char* other : {"", "Ramp", "zeros", "erased "}) EXPECT_FALSE(TailFromName(other));
}

// The ramp is written out to the card's end; the erased tail touches nothing past the file.
TEST(CliTail, LaidPastTheFile) {
    const struct {
        ImageTail tail;
        std::int64_t fileSize;
    } cases[] = {
        {ImageTail::Ramp, 0},           {ImageTail::Ramp, 1000},
        {ImageTail::Ramp, ImageSize},   {ImageTail::Erased, 0},
        {ImageTail::Erased, 1000},      {ImageTail::Erased, ImageSize - 5},
        {ImageTail::Erased, ImageSize},
    };
    std::vector<std::uint8_t> image(ImageSize);
    for (const auto& c : cases) {
        // The image is refilled before each case with one known byte, so that whatever LayTail
        // wrote stands out, and nothing from the case before can pass for a result.
        std::fill(image.begin(), image.end(), 0x5A);
        const std::int32_t end = LayTail(c.tail, image.data(), c.fileSize);
        const std::string what = std::string(TailName(c.tail)) + " " + std::to_string(c.fileSize);
        // LayTail returns the end that it laid, and ImageEnd works the end out from the size
        // alone. Both must agree, because code that has no laid-out image depends on the second.
        EXPECT_EQ(end, ImageEnd(c.tail, c.fileSize)) << what;
        const auto size = static_cast<std::size_t>(c.fileSize);
        EXPECT_TRUE(std::all_of(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size),
                                [](std::uint8_t b) { return b == 0x5A; }))
            << what << ": the file's bytes were touched";
        if (c.tail == ImageTail::Ramp) {
            EXPECT_EQ(end, ImageSize) << what;
            // The ramp's byte is the low eight bits of its position. Testing every 4099th byte
            // saves time and still meets all 256 values, because 4099 is 16 * 256 + 3 and the
            // expected byte moves on by 3 each time. With a file that fills the card the loop does
            // not run.
            for (std::size_t i = size; i < image.size(); i += 4099) {
                ASSERT_EQ(image[i], static_cast<std::uint8_t>(i)) << what << " at " << i;
            }
            // The steps of 4099 need not land on the card's last byte, so it is looked at by
            // itself. Its position, 33,554,431, ends in the bits of 0xFF. A file that fills the
            // card owns that byte, which is then still 0x5A.
            if (size < image.size()) {
                EXPECT_EQ(image.back(), 0xFF) << what;  // ImageSize - 1
            }
            continue;
        }
        // For the erased tail the end is the file's own size, and what lies behind it in the
        // buffer is left as it was. A caller must therefore not read past the returned end.
        EXPECT_EQ(end, c.fileSize) << what;
        EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(size), image.end(),
                                [](std::uint8_t b) { return b == 0x5A; }))
            << what << ": filled past the file";
    }
}

// A card process gives the run the file's bytes alone and has the tail computed chunk by chunk:
// every chunk must be the one that the laid-out image of the whole card gives, wherever the
// file ends (inside a chunk, at a chunk's or a window's end, at the card's).
TEST(CliTail, ComputedPastTheFileAsLaid) {
    const std::int64_t sizes[] = {0,
                                  1,
                                  MaxWriteData - 1,
                                  MaxWriteData,
                                  3 * MaxWriteData + 7,
                                  WriteWindowSize - 1,
                                  WriteWindowSize + 1,
                                  ImageSize - 5,
                                  ImageSize};
    std::vector<std::uint8_t> file(ImageSize);
    for (std::size_t i = 0; i < file.size(); ++i) {
        // The ramp's byte at i is i itself modulo 256. The two differ by 6 * i + 3, which is odd
        // and so never a multiple of 256. If the computed tail began too early or too late, the
        // wrong bytes could not match by chance.
        file[i] = static_cast<std::uint8_t>(i * 7 + 3);  // never the ramp's byte
    }
    // The run starts 40 bytes in, so that it does not line up with the chunks, and with three
    // chunks' length it still covers at least two of them whole. This tests that both ways of
    // cutting leave out the same ones.
    std::fill(file.begin() + 40, file.begin() + 40 + 3 * MaxWriteData, 0xFF);  // skipped chunks
    std::vector<std::uint8_t> laid(ImageSize);
    for (const ImageTail tail : {ImageTail::Ramp, ImageTail::Erased}) {
        for (const std::int64_t size : sizes) {
            const std::string what = std::string(TailName(tail)) + " " + std::to_string(size);
            std::copy(file.begin(), file.begin() + size, laid.begin());
            // The buffer is used again for each size, so everything past the file is reset to the
            // erased state before the tail is laid. Otherwise bytes of the round before could
            // remain there.
            std::fill(laid.begin() + size, laid.end(), 0xFF);
            const std::int32_t end = LayTail(tail, laid.data(), size);
            // The reference is cut from the laid-out image up to its end. The other one is given
            // the file's bytes alone and a flag that asks for the ramp behind them. It holds no
            // buffer for the tail, so it must compute those bytes itself.
            FlashChunks expected({laid.data(), static_cast<std::size_t>(end)});
            FlashChunks computed(
                FlashImage{{file.data(), static_cast<std::size_t>(size)}, tail == ImageTail::Ramp});
            Chunk want, got;
            std::int64_t sent = 0;
            // Both sequences are walked in step, and each chunk is compared as it comes. The check
            // after the loop asks for one more chunk, so that a computed sequence that runs on
            // past the laid one fails as well.
            while (expected.Next(&want)) {
                ASSERT_TRUE(computed.Next(&got)) << what << ": ended before " << want.address;
                ASSERT_TRUE(SameChunk(got, want)) << what;
                sent += got.sent;
            }
            EXPECT_FALSE(computed.Next(&got)) << what;
            // Two sequences that were both wrongly empty would pass the loop without a comparison.
            // With the ramp the card is written to its end, so the total must be large. An erased
            // tail behind an empty file rightly has nothing to send, and for that reason it is
            // left out here.
            if (tail == ImageTail::Ramp) {
                EXPECT_GT(sent, ImageSize / MaxWriteData) << what;
            }
        }
    }
}

// A mapped image holds the file's bytes; a file written after the mapping is seen as changed,
// and what is no image is refused as the read refuses it.
// A card opens the file and reads it (never maps it): a file cut short under it ends a read with
// why, where a mapping would fault.
TEST(CliImageMap, ReadsTheFileAndSeesItChange) {
    // The process id keeps test programs that run at the same time out of each other's directory.
    // Whatever an earlier process with the same id left behind is removed first.
    const fs::path dir = fs::temp_directory_path() / ("kcw_map_unit_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto write = [](const fs::path& path, const std::string& bytes, bool append = false) {
        std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
        out << bytes;
    };
    write(dir / "image.bin", "card bytes");
    write(dir / "empty.bin", "");
    { std::ofstream big(dir / "big.bin", std::ios::binary); }
    // Makes the file one byte larger than the card by setting its length, without writing 32 MiB.
    // The file has to exist before it can be resized, and the block above creates and closes it.
    fs::resize_file(dir / "big.bin", static_cast<std::uintmax_t>(ImageSize) + 1);

    ImageFileMap file;
    ImageFileResult result = OpenImageFile((dir / "image.bin").string(), &file);
    ASSERT_EQ(result.status, ImageFileStatus::Read) << result.reason;
    EXPECT_EQ(result.size, 10);
    EXPECT_EQ(file.Size(), 10);
    EXPECT_TRUE(file.Bytes().empty());  // nothing mapped
    std::string read(5, '\0'), why;
    // Reads five bytes from offset 5 of "card bytes", which gives the second word. A read that
    // ignored its offset would give "card " instead.
    ASSERT_TRUE(file.Read(5, {reinterpret_cast<std::uint8_t*>(read.data()), 5}, &why)) << why;
    EXPECT_EQ(read, "bytes");
    EXPECT_TRUE(file.Unchanged());
    // One more byte changes the file on disk but not the size that was noted when it was opened.
    write(dir / "image.bin", "!", true);
    EXPECT_FALSE(file.Unchanged());
    // The file now has 3 bytes, and five are asked for. The reason names 10 bytes as the file's
    // size, the size at opening, and not the 11 it had after the append.
    fs::resize_file(dir / "image.bin", 3);
    EXPECT_FALSE(file.Read(0, {reinterpret_cast<std::uint8_t*>(read.data()), 5}, &why));
    EXPECT_EQ(why, "the file was cut short to 3 of its 10 bytes while it was read");

    ImageFileMap empty;
    result = OpenImageFile((dir / "empty.bin").string(), &empty);
    ASSERT_EQ(result.status, ImageFileStatus::Read) << result.reason;
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_TRUE(empty.Unchanged());

    // The empty name joined to the directory gives the directory itself. The large file is over
    // the limit by a single byte, so the limit is tested at its edge.
    const struct {
        const char* name;
        const char* reason;
    } refusals[] = {{"", "is a directory"},
                    {"big.bin", "is larger than the card's 33,554,432 bytes"},
                    {"missing.bin", "No such file or directory"}};
    for (const auto& r : refusals) {
        ImageFileMap refused;
        result = OpenImageFile((dir / r.name).string(), &refused);
        EXPECT_EQ(result.status, ImageFileStatus::Refused) << r.name;
        EXPECT_EQ(result.reason, r.reason) << r.name;
        // Size 0 alone does not tell a refused file from an empty one, since the empty file above
        // has size 0 too. The status does, and so does Unchanged, which is true for the empty file
        // and false for a refused one.
        EXPECT_EQ(refused.Size(), 0) << r.name;
        EXPECT_FALSE(refused.Unchanged()) << r.name;
    }
    fs::remove_all(dir);
}

TEST(CliResults, EachResultHasOneKeyStatusAndText) {
    // Three results share ExitCardStopped, so the exit status alone does not tell what happened.
    // The key and the text do, and the key is also read back to the result it came from.
    const struct {
        RunResult result;
        const char* key;
        ExitStatus status;
        const char* text;
    } cases[] = {
        {RunResult::Success, "success", ExitSuccess, "Successfully."},
        {RunResult::NoCommunication, "no_communication", ExitCardStopped, "No communication."},
        {RunResult::PortError, "open_error", ExitPortFailed, "Error open port."},
        {RunResult::ReadError, "read_error", ExitImageRefused, "Error reading file."},
        {RunResult::StartFailed, "start_failed", ExitCardStopped, "Error starting transfer."},
        {RunResult::Interrupted, "interrupted", ExitInterrupted, "Interrupted."},
        {RunResult::ProcessFailed, "process_failed", ExitCardStopped, "Writer process failed."},
    };
    // Gathers the texts so that a repeated one makes the set smaller than the table.
    std::set<std::string> texts;
    for (const auto& c : cases) {
        EXPECT_STREQ(ResultKey(c.result), c.key);
        EXPECT_EQ(ResultFromKey(c.key), c.result) << c.key;
        EXPECT_EQ(ResultExitStatus(c.result), c.status) << c.key;
        EXPECT_STREQ(ResultText(c.result), c.text) << c.key;
        texts.insert(ResultText(c.result));
    }
    EXPECT_EQ(texts.size(), std::size(cases)) << "two results share a text";
    // Keys are matched exactly: neither the other case, nor a space in place of the underscore,
    // nor a trailing space is accepted.
    for (const char* other : {"", "Success", "open error", "success "}) {
        EXPECT_FALSE(ResultFromKey(other)) << other;
    }
}

// A port's name, a file's name and a reason come from outside: on the operator's terminal their
// control characters are written out, so that none moves the cursor or clears the screen.
TEST(CliResults, OutsideTextReachesTheTerminalEscaped) {
    CardStatus card;
    // Escape followed by [2J clears a terminal's screen. In the expected line the escape is
    // spelled out as the four characters \x1b and the rest of the name is kept, so the operator
    // can still see which name was given.
    card.port = "/tmp/x\x1b[2Jy";
    card.result = RunResult::NoCommunication;
    card.reason = "stopped\a\rhere";
    const std::string line = ResultText(card);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\a'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // Looks for a part of the line, because the card's time and byte count follow the reason.
    EXPECT_NE(line.find("/tmp/x\\x1b[2Jy: No communication. stopped\\x07\\x0dhere"),
              std::string::npos)
        << line;
    Options options;
    // This sequence would set the window's title on many terminals. The image's name must pass
    // through the same escaping as a port's name.
    options.image = "fw\x1b]0;title\x07.bin";
    WriteOutcome outcome;
    outcome.imageBytes = 3;
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the text begins with the escaped name and size.
    EXPECT_EQ(ImageText(options, outcome).rfind("fw\\x1b]0;title\\x07.bin: 3 bytes", 0), 0u);
}

TEST(CliResults, CombinedStatus) {
    // The order of the statuses in a list does not matter, the gravest one wins: an interruption
    // over a failed log, a failed log over a failed port, and a failed port over a stopped card.
    // No cards at all give success. A usage error is passed over, even when it is the only entry.
    const struct {
        std::vector<ExitStatus> statuses;
        ExitStatus combined;
    } cases[] = {
        {{}, ExitSuccess},
        {{ExitSuccess, ExitSuccess}, ExitSuccess},
        {{ExitCardStopped, ExitSuccess, ExitPortFailed}, ExitPortFailed},
        {{ExitImageRefused, ExitLogFailed, ExitPortFailed}, ExitLogFailed},
        {{ExitLogFailed, ExitInterrupted, ExitCardStopped}, ExitInterrupted},
        {{ExitUsage, ExitCardStopped}, ExitCardStopped},  // a usage error is no card's
        {{ExitUsage}, ExitSuccess},
    };
    for (const auto& c : cases) {
        std::string what;
        for (ExitStatus s : c.statuses) what += std::to_string(s) + " ";
        EXPECT_EQ(CombinedStatus(c.statuses), c.combined) << what;
    }
}

// Each phase travels as its own word, which a card process of another build reads alike: the
// words are the protocol, whatever the order of the enum.
TEST(CliProgressLines, EveryLineReadsBack) {
    const struct {
        CardPhase phase;
        const char* line;
    } phases[] = {
        {CardPhase::Greeting, "phase greeting\n"},
        {CardPhase::Erasing, "phase erasing\n"},
        {CardPhase::Writing, "phase writing\n"},
        {CardPhase::Done, "phase done\n"},
        {CardPhase::Waiting, "phase waiting for card\n"},
        {CardPhase::TakeOut, "phase done: take the card out\n"},
        {CardPhase::NextCard, "phase empty: put the next card in\n"},
        {CardPhase::PortTrouble, "phase port trouble\n"},
    };
    for (const auto& c : phases) {
        const std::string line = PhaseLine(c.phase);
        EXPECT_EQ(line, c.line);
        // The lines are written with their newline but parsed without it, as ForEachLine hands
        // them out. The last character is therefore taken off here and in the tests below.
        const auto event = ParseCardLine(line.substr(0, line.size() - 1));
        ASSERT_TRUE(event) << line;
        EXPECT_EQ(event->kind, CardEvent::Kind::Phase);
        EXPECT_EQ(event->phase, c.phase) << line;
    }
    // Port trouble travels with its reason, on one line whatever the reason holds.
    std::string trouble = PortTroubleLine("There is no serial device /dev/x.\nphase done");
    EXPECT_EQ(trouble, "phase port trouble: There is no serial device /dev/x. phase done\n");
    trouble.pop_back();
    const auto troubled = ParseCardLine(trouble);
    ASSERT_TRUE(troubled);
    EXPECT_EQ(troubled->phase, CardPhase::PortTrouble);
    EXPECT_EQ(troubled->reason, "There is no serial device /dev/x. phase done");
    const auto answered = ParseCardLine("answered");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->kind, CardEvent::Kind::Answered);

    // The card's own number: sent, then held; the digest of what it was given.
    for (const bool held : {false, true}) {
        const std::string line = SerialLine(held);
        const auto event = ParseCardLine(line.substr(0, line.size() - 1));
        ASSERT_TRUE(event) << line;
        EXPECT_EQ(event->kind, CardEvent::Kind::Serial);
        EXPECT_EQ(event->held, held) << line;
    }
    const std::string digest(64, 'a');
    // The 73 characters are the nine ahead of the digest and its 64 digits, which leaves the
    // newline out.
    const auto received = ParseCardLine(ReceivedLine(digest).substr(0, 73));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->kind, CardEvent::Kind::Received);
    EXPECT_EQ(received->reason, digest);
    EXPECT_FALSE(ParseCardLine("serial lost"));
    // Uses the largest position and byte count of a card written once from end to end, so that a
    // limit below the card's size would show.
    std::string progress = ProgressLine(ImageSize, 33'554'432);
    progress.pop_back();
    const auto moved = ParseCardLine(progress + "\r");  // a trailing CR is no part of it
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->position, ImageSize);
    EXPECT_EQ(moved->bytesWritten, 33'554'432);

    // The three figures are all different, so two of them exchanged between writing and reading
    // would be noticed.
    LineFigures figures;
    figures.resends = 7;
    figures.damagedReplies = 2;
    figures.strayBytes = 1234;
    std::string line = LineFiguresLine(figures);
    line.pop_back();
    const auto seen = ParseCardLine(line);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->line.resends, 7);
    EXPECT_EQ(seen->line.damagedReplies, 2);
    EXPECT_EQ(seen->line.strayBytes, 1234);
}

// A reason is one line whatever it holds, so that it cannot end the result early or forge a line.
TEST(CliProgressLines, ResultReasonStaysOneLine) {
    // Each control character becomes one space, so "\r\n" turns into two. The second column is
    // thus the same length as the first. The forged line in the third row ends up as plain words
    // inside the reason.
    const struct {
        RunResult result;
        std::string reason, read;
    } cases[] = {
        {RunResult::Success, "", ""},
        {RunResult::PortError, "Permission denied", "Permission denied"},
        {RunResult::ReadError, "a\nresult success\tforged", "a result success forged"},
        {RunResult::NoCommunication, "line one\r\nline\ttwo", "line one  line two"},
    };
    for (const auto& c : cases) {
        const std::string text = ResultLine(c.result, c.reason);
        // The one newline is the line's own end. A second one would make the reader see two lines.
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        const auto event = ParseCardLine(text.substr(0, text.size() - 1));
        ASSERT_TRUE(event) << text;
        EXPECT_EQ(event->kind, CardEvent::Kind::Result);
        EXPECT_EQ(event->result, c.result);
        EXPECT_EQ(event->reason, c.read);
    }
}

TEST(CliProgressLines, UnknownLinesAreIgnored) {
    // Most of these are near misses: a known phase with a space behind it, a progress line with
    // one number missing or not a number, a result without a key or with an unknown one. Each
    // gives no event, so that a reader can go on with the next line.
    for (const char* line :
         {"", "phase", "phase sleeping", "phase writing ", "progress 5", "progress x 5", "line 1 2",
          "result", "result bogus\twhy", "results success\t", "hello world"}) {
        EXPECT_FALSE(ParseCardLine(line)) << '"' << line << '"';
    }
}

TEST(CliProgressLines, LinesAreCutWhole) {
    // Text from another process can arrive cut anywhere, so the caller appends what it reads to
    // pending and calls ForEachLine again. Complete lines are taken out without their newline, and
    // the rest, here "prog", stays until "ress 2 0" and a newline complete it.
    std::string pending = "phase erasing\nprogress 1 0\nprog";
    std::vector<std::string> lines;
    ForEachLine(pending, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"phase erasing", "progress 1 0"}));
    EXPECT_EQ(pending, "prog");
    pending += "ress 2 0\n";
    lines.clear();
    ForEachLine(pending, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"progress 2 0"}));
    EXPECT_EQ(pending, "");
}

TEST(CliDisplay, ProgressText) {
    // The time is taken once and handed to each call, so the ages below are exact and do not
    // depend on how long the test runs.
    const SteadyTime now = std::chrono::steady_clock::now();
    const auto ago = [&](double seconds) {
        return now - std::chrono::duration_cast<SteadyTime::duration>(
                         std::chrono::duration<double>(seconds));
    };
    // Writing: 20000 bytes in 10 s make 2.0 kB/s. The time left comes from the position instead:
    // half of the way took 10 s, so 10 s remain. Waiting: 12.7 s show as 0:12, and 0:48 remain of
    // 60. The last row has waited 75 s since the card's start but 3 s in this phase. It shows
    // 1:15, and the time left stops at 0:00.
    const struct {
        CardPhase phase;
        std::int64_t position, writeEnd, bytesWritten;
        double phaseSeconds, cardSeconds;
        int waitSeconds;
        const char* full;
        const char* brief;
    } cases[] = {
        {CardPhase::Greeting, 0, ImageSize, 0, 5, 5, 0, "greeting", "greeting"},
        {CardPhase::Erasing, ImageSize / 4, ImageSize, 0, 5, 5, 0, "erasing  25%", "erasing  25%"},
        // The write phase of an erased tail ends with the file.
        {CardPhase::Writing, 5000, 10000, 20000, 10, 12, 0, "writing  50%, 2.0 kB/s, 0:10 left",
         "writing  50%, 0:10 left"},
        // No rate in the first half second: too few bytes to tell one.
        {CardPhase::Writing, 5000, 10000, 100, 0.2, 1, 0, "writing  50%", "writing  50%"},
        {CardPhase::Writing, 5000, 10000, 3'600'000, 3600, 3700, 0,
         "writing  50%, 1.0 kB/s, 1:00:00 left", "writing  50%, 1:00:00 left"},
        {CardPhase::Done, ImageSize, ImageSize, ImageSize, 1, 9, 0, "done 100%", "done 100%"},
        {CardPhase::Waiting, 0, ImageSize, 0, 12.7, 12.7, 60,
         "waiting for card, 0:12 waited, 0:48 left", "waiting 0:12, 0:48 left"},
        {CardPhase::Waiting, 0, ImageSize, 0, 3, 75, 60, "waiting for card, 1:15 waited, 0:00 left",
         "waiting 1:15, 0:00 left"},
    };
    for (const auto& c : cases) {
        CardStatus card;
        card.port = "COM1";
        card.phase = c.phase;
        card.position = c.position;
        card.writeEnd = c.writeEnd;
        card.bytesWritten = c.bytesWritten;
        // The two starts serve different figures. The rate counts from the phase's start, or the
        // first writing row would divide by 12 s and not by 10. The wait counts from the card's
        // start.
        card.phaseStarted = ago(c.phaseSeconds);
        card.started = ago(c.cardSeconds);
        card.wait = std::chrono::seconds(c.waitSeconds);
        EXPECT_EQ(ProgressText(card, now), c.full);
        EXPECT_EQ(ProgressText(card, now, true), c.brief);
    }
}

TEST(CliDisplay, ResultLines) {
    CardStatus card;
    card.port = "/dev/ttyUSB0";
    card.result = RunResult::PortError;
    card.reason = "Device or resource busy";
    card.started = std::chrono::steady_clock::now();
    // Only the difference between the two times is shown, here as 1.3 s, so any start will do.
    card.ended = card.started + std::chrono::milliseconds(1300);
    card.bytesWritten = 0;
    EXPECT_EQ(OutcomeText(card), "Error open port. Device or resource busy");
    EXPECT_EQ(ResultText(card),
              "/dev/ttyUSB0: Error open port. Device or resource busy (1.3 s, 0 bytes written)");
    card.result = RunResult::Success;
    card.reason.clear();
    card.bytesWritten = ImageSize;
    // Without a reason, nothing may follow the result's words, not even a space.
    EXPECT_EQ(OutcomeText(card), "Successfully.");
    EXPECT_EQ(ResultText(card), "/dev/ttyUSB0: Successfully. (1.3 s, 33554432 bytes written)");
}

// The live lines fit the terminal: a port's name keeps its end, and is cut neither inside a UTF-8
// sequence nor so that ".." is followed by "/"; where nothing is known of the width, nothing is
// cut.
TEST(CliDisplay, LiveLinesKeepThePortsApart) {
    // Each pair differs in a single digit near the end of the name, so cutting the ends off would
    // make the two look alike. The second pair adds letters of two bytes, which a cut by bytes
    // could split.
    const std::vector<std::string> ports = {
        "/dev/serial/by-path/pci-0:1.0-port0", "/dev/serial/by-path/pci-0:2.0-port0",
        "/dev/ttyÜSB-großé-ñame-αβγδ-1", "/dev/ttyÜSB-großé-ñame-αβγδ-2"};
    // Zero stands for an unknown width and 200 is wider than any of these lines, so at both the
    // names must be whole. At the widths between them each of these names has to be shortened.
    for (const int columns : {0, 16, 24, 40, 60, 200}) {
        std::vector<CardStatus> cards(ports.size());
        const SteadyTime now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < ports.size(); ++i) {
            cards[i].port = ports[i];
            cards[i].phase = CardPhase::Writing;
            cards[i].writeEnd = ImageSize;
            cards[i].position = ImageSize / 3;
            cards[i].bytesWritten = ImageSize / 3;
            cards[i].started = cards[i].phaseStarted = now - std::chrono::seconds(100);
        }
        // One card has ended, so a result's line is laid out together with the progress lines and
        // must obey the same width.
        cards.back().finished = true;
        cards.back().result = RunResult::NoCommunication;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        const auto view = MakeLiveView(out, [columns] { return columns; });
        view->Started(cards);
        view->Tick(cards, now);
        const std::vector<std::string> lines = LastRedraw(Written(out), cards.size());
        std::fclose(out);
        ASSERT_EQ(lines.size(), ports.size());
        std::set<std::string> shown;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const std::string what = std::to_string(columns) + ": " + line;
            if (columns > 0) {
                // The line must be shorter than the terminal, not just as long, since text in the
                // last column can make a terminal wrap and upset the next redraw. Bytes are
                // counted here, and there are at least as many bytes as characters, so the test is
                // on the strict side.
                EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << what;
            }
            EXPECT_TRUE(WholeUtf8(line)) << what;
            // Two spaces end the port's part of the line. No name in the table contains two in a
            // row.
            const std::string port = line.substr(0, line.find("  "));
            shown.insert(port);
            if (columns == 0 || columns == 200) {
                EXPECT_EQ(port, ports[i]) << what;
            } else {
                ASSERT_EQ(port.rfind("..", 0), 0u) << what;
                EXPECT_TRUE(ports[i].ends_with(port.substr(2))) << what;
                // A slash here would make the shortened name begin with "../" and read like a path
                // to the parent directory.
                EXPECT_NE(port[2], '/') << what;
            }
            if (i + 1 == lines.size() && (columns == 0 || columns == 200)) {
                EXPECT_TRUE(line.ends_with("  No communication.")) << what;
            }
        }
        // The set holds the names as shown, so it is smaller than the list as soon as two ports
        // have been cut to the same text.
        EXPECT_EQ(shown.size(), ports.size()) << columns << ": two ports shown alike";
    }
}

// A labelled slot's line begins with its label, and its port follows, its end kept on a narrow
// terminal; the log of a terminal-less station names it alike, with a port's trouble and why.
TEST(CliDisplay, LabelLeadsTheSlotsLine) {
    const std::string port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0";
    for (const int columns : {0, 40}) {
        CardStatus card;
        card.port = port;
        card.label = "A1";
        card.phase = CardPhase::TakeOut;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        const auto view = MakeLiveView(out, [columns] { return columns; });
        // The first drawing is enough here, so there is no Tick and the screen holds the one line
        // of the one card.
        view->Started({card});
        const std::vector<std::string> lines = LastRedraw(Written(out), 1);
        std::fclose(out);
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        if (columns == 0) {
            EXPECT_EQ(line, "A1 (" + port + ")  done: take the card out") << line;
        } else {
            ASSERT_EQ(line.rfind("A1 (..", 0), 0u) << line;
            // The text "A1 (.." is six characters long, so the kept part of the port runs from
            // there to the closing bracket. It must be the end of the full name, as with a port
            // without a label.
            const std::string shown = line.substr(6, line.find(")  ") - 6);
            EXPECT_TRUE(port.ends_with(shown)) << line;
            EXPECT_NE(line.find(")  done: take the card out"), std::string::npos) << line;
            EXPECT_LT(line.size(), 40u) << line;
        }
    }
    CardStatus card;
    card.port = "/dev/ttyUSB3";
    card.label = "B2";
    card.phase = CardPhase::PortTrouble;
    card.trouble = "/dev/ttyUSB3 is in use by another program.";
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const auto log = MakeLogView(out);
    log->Changed(card);
    // The phase stays PortTrouble and only its reason changes. That alone must give a new line in
    // the log, or the operator would go on reading the old reason.
    card.trouble = "There is no serial device /dev/ttyUSB3.";
    log->Changed(card);
    // The card still holds the trouble's text, but the log prints it just in the phase it belongs
    // to.
    card.phase = CardPhase::NextCard;
    log->Changed(card);
    card.phase = CardPhase::TakeOut;  // the next card, failed
    // With a last failure set, the same phase reads "failed: take the card out" and gives the
    // reason in brackets. Without one it reads "done: take the card out", as above.
    card.lastFailure = "Stopped while erasing block 3.";
    log->Changed(card);
    EXPECT_EQ(Written(out),
              "B2 (/dev/ttyUSB3): port trouble: /dev/ttyUSB3 is in use by another program.\n"
              "B2 (/dev/ttyUSB3): port trouble: There is no serial device /dev/ttyUSB3.\n"
              "B2 (/dev/ttyUSB3): empty: put the next card in\n"
              "B2 (/dev/ttyUSB3): failed: take the card out (Stopped while erasing block 3.)\n");
    std::fclose(out);
}

// The station's state names each slot's label (empty for none: the page relies on the field),
// its state in words with port trouble's reason, and whether its card can be written again now.
TEST(CliStationJson, SlotsWithTheirLabelsAndStates) {
    StationState state;
    CardStatus labelled;
    labelled.port = "/dev/ttyUSB0";
    labelled.label = "A1";
    labelled.phase = CardPhase::TakeOut;
    CardStatus troubled;
    troubled.port = "/dev/ttyUSB1";
    troubled.phase = CardPhase::PortTrouble;
    troubled.trouble = "/dev/ttyUSB1 is in use by another program.";
    // The last member of each entry says why its card cannot be written again now. Empty means
    // that it can, and the JSON's "again" is true in just that case.
    state.ports = {{labelled, std::nullopt, ""},
                   {troubled, std::nullopt,
                    "port trouble: /dev/ttyUSB1 is in use by another "
                    "program."}};
    Options options;
    options.image = "i.bin";
    const nlohmann::json json = nlohmann::json::parse(StationJson(state, options, WriteOutcome{}));
    const nlohmann::json& ports = json["ports"];
    ASSERT_EQ(ports.size(), 2u) << json.dump();
    EXPECT_EQ(ports[0]["label"], "A1");
    EXPECT_EQ(ports[0]["phase"], "done: take the card out");
    EXPECT_EQ(ports[0]["again"], true);
    EXPECT_EQ(ports[0]["again_refused"], "");
    EXPECT_EQ(ports[1]["label"], "");
    EXPECT_EQ(ports[1]["phase"], "port trouble: /dev/ttyUSB1 is in use by another program.");
    EXPECT_EQ(ports[1]["again"], false);
    // The reason for the refusal is the same text as the slot's phase, so the page shows one
    // wording for both.
    EXPECT_EQ(ports[1]["again_refused"], ports[1]["phase"]);
}

TEST(CliEstimate, CountsTheFramesThisImageNeeds) {
    constexpr std::int64_t blocks = ImageSize / EraseBlockSize;
    constexpr std::int64_t fixedFrames = 3 + 2 * blocks + 1;  // greeting, erase, status, end
    // Chunks of at most MaxWriteData bytes, none across a 1 MiB window.
    constexpr std::int64_t chunksPerWindow = (WriteWindowSize + MaxWriteData - 1) / MaxWriteData;
    constexpr std::int64_t allChunks = chunksPerWindow * (ImageSize / WriteWindowSize);
    // A chunk that holds nothing but 0xFF needs no frame, so only the chunks with a listed byte
    // count. The second chunk's first byte therefore costs one frame and not two. Two neighbouring
    // bytes on both sides of a window's end cost two, as no chunk spans it. A byte at 5000 with
    // the data ending at 4000 costs nothing.
    const struct {
        const char* what;
        std::vector<std::pair<std::int32_t, std::uint8_t>> bytes;  // set over all 0xFF
        std::int32_t erasedFrom;
        std::int64_t writeFrames;
    } cases[] = {
        {"an erased card", {}, ImageSize, 0},
        {"nothing before the erased tail", {}, 0, 0},
        {"one byte", {{0, 0x00}}, 1, 1},
        {"the first chunk's last byte", {{MaxWriteData - 1, 0x00}}, MaxWriteData, 1},
        {"the second chunk's first byte", {{MaxWriteData, 0x00}}, MaxWriteData + 1, 1},
        {"a chunk on each side of a window's end",
         {{WriteWindowSize - 1, 0x00}, {WriteWindowSize, 0x00}},
         ImageSize,
         2},
        {"the card's last byte", {{ImageSize - 1, 0x7F}}, ImageSize, 1},
        {"a byte past the erased tail is not read", {{5000, 0x00}}, 4000, 0},
    };
    std::vector<std::uint8_t> image(ImageSize);
    for (const auto& c : cases) {
        std::fill(image.begin(), image.end(), 0xFF);
        for (const auto& [at, value] : c.bytes) image[at] = value;
        const LineEstimate e = EstimateLineTime(image.data(), c.erasedFrom);
        EXPECT_EQ(e.writeFrames, c.writeFrames) << c.what;
        EXPECT_EQ(e.frames, fixedFrames + c.writeFrames) << c.what;
    }
    // With a file of size 0 the ramp covers the whole card. Its bytes change from one position to
    // the next, so no chunk is left out and each possible one needs its frame.
    LayTail(ImageTail::Ramp, image.data(), 0);
    const LineEstimate ramp = EstimateLineTime(image.data());
    EXPECT_EQ(ramp.writeFrames, allChunks);
    std::fill(image.begin(), image.end(), 0xFF);
    const LineEstimate erased = EstimateLineTime(image.data());
    // The greeting at 19200 baud and the erase at 115200 take about half a second.
    EXPECT_GT(erased.seconds, 0.3);
    EXPECT_LT(erased.seconds, 1.0);
    // Every write frame carries its chunk: the whole card at 115200 baud takes about 52 minutes.
    EXPECT_GT(ramp.seconds, 50 * 60);
    EXPECT_LT(ramp.seconds, 54 * 60);
}

// Two names of one device resolve alike, whether the device is there or not yet (--wait), and
// the job is refused before any port is opened.
TEST(CliDevices, TwoNamesOfOneDeviceAreOne) {
    const fs::path dir = fs::temp_directory_path() / ("kcw_cli_unit_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "dev");
    fs::create_directories(dir / "serial" / "by-id");
    const fs::path device = dir / "dev" / "ttyFake0";
    std::FILE* made = std::fopen(device.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    // A relative link is resolved from the directory it lies in: two levels up from serial/by-id
    // is the test's directory, and from there it leads to dev/ttyFake0.
    fs::create_symlink("../../dev/ttyFake0", dir / "serial" / "by-id" / "usb-Fake-port0");
    // This file is not created. Its two spellings must still come out as one, so the names cannot
    // be compared by the device they open.
    const std::string gone = (dir / "dev" / "ttyGone").string();

    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {device.string(), (dir / "serial" / "by-id" / "usb-Fake-port0").string(), true},
        {device.string(), (dir / "serial" / ".." / "dev" / "ttyFake0").string(), true},
        {device.string(), (dir / "dev" / "." / "ttyFake0").string(), true},
        {gone, (dir / "serial" / ".." / "dev" / "ttyGone").string(), true},
        {gone, (dir / "dev" / "ttyGone2").string(), false},
        {device.string(), gone, false},
        {"COM1", "/dev/ttyS0", true},
        {"COM1", "COM2", false},
    };
    for (const auto& c : cases) {
        CardStatus a, b;
        a.port = c.a;
        b.port = c.b;
        LookUpPort(a, false);
        LookUpPort(b, false);
        EXPECT_EQ(a.device == b.device, c.same) << c.a << " ~ " << c.b;

        Options options;
        // The image does not exist either. The ports' conflict must be reported all the same, so
        // it may not be hidden behind the missing file.
        options.image = (dir / "no-image").string();
        options.ports = {c.a, c.b};
        options.waitSeconds = 10;
        const WriteOutcome job = CheckJob(CardJobOf(options));
        // The job can fail for another reason as well, such as the missing image, so only this
        // message counts as a refusal for one device.
        const bool refusedAsOne = job.error.find("are the same device") != std::string::npos;
        EXPECT_EQ(refusedAsOne, c.same) << c.a << " ~ " << c.b << ": " << job.error;
        if (c.same) {
            EXPECT_EQ(job.status, ExitUsage);
        }
    }
    fs::remove_all(dir);
}

TEST(CliRecord, OneJsonLinePerCard) {
    Options options;
    options.image = "image.bin";
    options.tail = ImageTail::Erased;
    WriteOutcome outcome;
    outcome.imageBytes = 1000;
    outcome.imageSha256 = std::string(64, 'a');
    CardStatus card;
    card.port = "COM1";
    card.device = "/dev/ttyS0";
    card.result = RunResult::NoCommunication;
    card.started = std::chrono::steady_clock::now();
    // The record gives seconds to three places: 2,345,678 microseconds are rounded to 2.346.
    card.ended = card.started + std::chrono::microseconds(2'345'678);
    card.bytesWritten = 664;
    card.line.resends = 3;
    card.line.strayBytes = 9;
    // The second card of its port and the third of the whole station.
    const StationCount third{2, 3};
    // Without a count the record must leave both card numbers out, not write them as zero or null.
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, and each one is replaced by the character
    // U+FFFD, so that the record remains valid JSON.
    const struct {
        std::string reason;
        const StationCount* count;
        std::string readReason;
    } cases[] = {
        {"block 3 stayed busy", nullptr, "block 3 stayed busy"},
        {"two\nlines", &third, "two\nlines"},
        {"not UTF-8: \xff\xfe", &third, "not UTF-8: \xEF\xBF\xBD\xEF\xBF\xBD"},  // replaced
    };
    for (const auto& c : cases) {
        card.reason = c.reason;
        RunRecord run = CardRunRecord(CardJobOf(options), outcome, card);
        if (c.count) run.counts = RunRecord::Counts{c.count->portCard, c.count->stationCard};
        const std::string text = RecordLine(run);
        // The first newline is also the last character, so the record is one line. The newline
        // within a reason is written as an escape and becomes a real one again when the line is
        // parsed.
        ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
        const auto record = nlohmann::json::parse(text);
        EXPECT_EQ(record["status"], "no_communication");
        EXPECT_EQ(record["result"], "No communication.");
        EXPECT_EQ(record["reason"], c.readReason);
        EXPECT_EQ(record["tail"], "erased");
        EXPECT_EQ(record["image_bytes"], 1000);
        EXPECT_EQ(record["bytes_written"], 664);
        EXPECT_EQ(record["resends"], 3);
        EXPECT_EQ(record["stray_bytes"], 9);
        EXPECT_DOUBLE_EQ(record["seconds"].get<double>(), 2.346);
        EXPECT_EQ(record["read_back"], false);
        EXPECT_EQ(record.contains("port_card"), c.count != nullptr) << text;
        EXPECT_EQ(record.contains("station_card"), c.count != nullptr) << text;
        if (c.count) {
            EXPECT_EQ(record["port_card"], 2);
            EXPECT_EQ(record["station_card"], 3);
        }
    }
}

// The --json document of a refused image has no figures of an image.
TEST(CliRecord, ResultsDocument) {
    Options options;
    options.image = "image.bin";
    WriteOutcome refused;
    refused.status = ExitImageRefused;
    refused.error = "image.bin: no such file";
    const auto document = nlohmann::json::parse(ResultsJson(options, refused));
    // The size is present but null, while the digest and the expected time are left out entirely.
    // The document is const, and nlohmann's const access needs a key that exists, so contains is
    // used for fields that may be absent.
    EXPECT_TRUE(document["image_bytes"].is_null());
    EXPECT_FALSE(document.contains("image_sha256"));
    EXPECT_FALSE(document.contains("expected_seconds"));
    // Compared with the plain number, because scripts read it: a changed enum value would break
    // them unnoticed.
    EXPECT_EQ(document["exit_status"], 3);
    EXPECT_EQ(document["error"], refused.error);
    EXPECT_TRUE(document["cards"].empty());

    WriteOutcome written;
    written.imageBytes = 10;
    written.imageSha256 = std::string(64, 'b');
    // Rounded to three places like the record's seconds, so 1.23456 becomes 1.235.
    written.estimate.seconds = 1.23456;
    CardStatus card;
    card.port = "COM2";
    card.result = RunResult::Success;
    written.cards.push_back(card);
    const auto run = nlohmann::json::parse(ResultsJson(options, written));
    EXPECT_DOUBLE_EQ(run["expected_seconds"].get<double>(), 1.235);
    EXPECT_EQ(run["tail"], "ramp");
    ASSERT_EQ(run["cards"].size(), 1u);
    EXPECT_EQ(run["cards"][0]["status"], "success");
    // A run without an error has no such field at all, not an empty one, so its presence alone
    // tells a reader that the job was refused.
    EXPECT_FALSE(run.contains("error"));
}
