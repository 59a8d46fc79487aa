// plain_writer [--spin] IMAGE PORT: the floor for korvex-write on a paced card. It makes the same
// exchange as korvex-write --tail erased (two greetings at 19200 baud, the speed, the port opened
// again at 115200, the erase and a status query per block, a write frame per chunk that is not all
// 0xFF, the end) and nothing else: no progress, no second process, no judgement of the line. Each
// reply is awaited in one blocking read() of its whole size (VMIN), so the process wakes once per
// reply. With --spin, the floor for a card that answers at once (a pseudo-terminal): the waiting
// byte count is asked until the whole reply is there, never sleeping.
// Exit status 0 when every reply was good, 1 otherwise.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/Frames.h"
#include "link/Port.h"
#include "link/SerialLink.h"
#include "transfer/FlashChunks.h"
#include "transfer/FlashTransfer.h"

namespace {

// The port and the last reply read from it.
struct PlainLine {
    Port port;
    bool spin = false;
    std::uint8_t rx[FrameBufferSize] = {};

    bool Open(const char* path, std::int32_t baud) {
        termios line{};
        if (!port.OpenExclusive(path) || !port.GetLine(&line) || !PortMakeLine(&line, baud)) {
            return false;
        }
        if (spin) return port.SetLine(line);  // reads stay non-blocking
        line.c_cc[VMIN] = static_cast<cc_t>(CommandTable[CmdHello].replyLength + 1);  // every reply
        return port.SetLine(line) && ::fcntl(port.Native(), F_SETFL, 0) == 0;  // blocking from here
    }

    // Spins until `size` bytes wait; false after some 10^8 looks (seconds: a card that is gone).
    bool AwaitSpinning(ssize_t size) {
        for (long looks = 0; looks < 100'000'000; ++looks) {
            int waiting = 0;
            if (::ioctl(port.Native(), FIONREAD, &waiting) != 0) return false;
            if (waiting >= size) return true;
        }
        return false;
    }

    // Sends `frame` and blocks until its whole reply is in rx; false when the reply is short or
    // its checksum is bad.
    bool Exchange(const Frame& frame) {
        const std::span<const std::uint8_t> bytes = frame.Sealed();
        if (::write(port.Native(), bytes.data(), bytes.size()) !=
            static_cast<ssize_t>(bytes.size())) {
            return false;
        }
        const auto reply = static_cast<ssize_t>(frame.replyLength) + 1;
        if (spin && !AwaitSpinning(reply)) return false;
        ssize_t got = 0;
        while (got < reply) {
            const ssize_t n =
                ::read(port.Native(), rx + got, static_cast<std::size_t>(reply - got));
            if (n <= 0) return false;
            got += n;
        }
        return FrameChecksum(rx, frame.replyLength + 1) == 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    PlainLine line;
    line.spin = argc == 4 && std::string(argv[1]) == "--spin";
    argv += line.spin;
    if (argc != 3 + line.spin) {
        std::fprintf(stderr, "usage: plain_writer [--spin] IMAGE PORT\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<std::uint8_t> image(std::istreambuf_iterator<char>(file), {});
    if (!file.is_open() || image.size() > static_cast<std::size_t>(ImageSize)) {
        std::fprintf(stderr, "plain_writer: cannot read %s\n", argv[1]);
        return 2;
    }

    const char* path = argv[2];
    bool good = line.Open(path, GreetingBaud) && line.Exchange(Frame::Hello()) &&
                line.Exchange(Frame::Hello()) && line.Exchange(Frame::SetSpeed());
    line.port.Close();
    good = good && line.Open(path, TransferBaud);
    for (int block = 0; good && block < BlockCount; ++block) {
        good = line.Exchange(Frame::Erase(block));
        do {
            good = good && line.Exchange(Frame::Status());
        } while (good && line.rx[2] != StatusReady);
    }
    // Chunks as korvex-write cuts them; past the file every chunk is erased and skipped.
    FlashChunks chunks(image);
    for (Chunk chunk; good && chunks.Next(&chunk);) {
        if (chunk.sent) good = line.Exchange(Frame::Write(chunk.address, chunk.bytes));
    }
    good = good && line.Exchange(Frame::End());
    line.port.Close();
    if (!good) std::fprintf(stderr, "plain_writer: the exchange failed\n");
    return good ? 0 : 1;
}
