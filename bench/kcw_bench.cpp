// Benchmarks of the transfer. Usage: kcw_bench full | paced | silent | chunks | faults
//   full    a whole ramp transfer against the simulated card, beside the floor: the faster of
//           two minimal exchangers of the same frames and replies (spinning, blocking in poll)
//   paced   CPU of the worker during a transfer paced at the real 115200 baud line rate
//   silent  CPU of the worker while it waits out a silent card until it gives up
//   chunks  the write phase's chunk loop over an all-0xFF image
//   faults  what a resend costs (a lost reply, a late one) and a paced run with a stray byte
//           mid-run, each beside the same run without the fault
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/Frames.h"
#include "link/SerialLink.h"
#include "tools/CardSim.h"
#include "transfer/FlashChunks.h"
#include "transfer/FlashTransfer.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Frame sizes on the line of a whole ramp run: 202,660 frames.
std::vector<int> rampFrameSizes() {
    std::vector<int> sizes = {4, 4, 6};
    for (int b = 0; b < 256; ++b) sizes.insert(sizes.end(), {6, 4});
    for (int window = 0; window < 32; ++window) {
        sizes.insert(sizes.end(), 6316, 173);
        sizes.push_back(127);
    }
    sizes.push_back(4);
    return sizes;
}

// The floor: a card thread that answers each frame with 4 bytes, and a sender that has nothing
// else to do but wait for them.
double floorExchange(bool spin, const std::vector<int>& sizes) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    termios raw{};
    ::tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(slave, TCSANOW, &raw);
    std::thread card([&] {
        std::vector<std::uint8_t> in;
        std::uint8_t buf[4096];
        const std::uint8_t reply[4] = {0x88, 0x56, 0xAA, 0x78};
        std::size_t frames = 0;
        while (frames < sizes.size()) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            std::size_t used = 0;
            while (in.size() - used >= 2 && in.size() - used >= 3u + (in[used + 1] - 0x55u)) {
                used += 3u + (in[used + 1] - 0x55u);
                ++frames;
                if (::write(master, reply, 4) != 4) return;
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(used));
        }
    });
    std::uint8_t frame[256] = {};
    std::uint8_t rx[8];
    const double start = now();
    for (int size : sizes) {
        frame[1] = static_cast<std::uint8_t>(0x55 + size - 3);
        if (::write(slave, frame, static_cast<std::size_t>(size)) != size) break;
        int waiting = 0;
        for (;;) {
            ::ioctl(slave, TIOCINQ, &waiting);
            if (waiting >= 4) break;
            if (!spin) {
                pollfd p{slave, POLLIN, 0};
                ::poll(&p, 1, 2000);
            }
        }
        if (::read(slave, rx, 4) != 4) break;
    }
    const double seconds = now() - start;
    card.join();
    ::close(master);
    ::close(slave);
    return seconds;
}

struct Run {
    double seconds, cpu;
    CardSimReport report;
    long wakeUps = 0;  // times the worker blocked and was woken again
    RunOutcome outcome;
};

long threadWakeUps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

Run transfer(const std::vector<std::uint8_t>& image, bool pace, bool silent = false,
             CardSimOptions options = {}) {
    options.expectedImage = image;
    options.pace = pace;
    if (silent) options.silentAfter = 0;
    CardSim card(options);
    card.Start();
    Run run{};
    TransferObserver nobody;
    FlashTransfer flash(card.SlavePath(), image, nobody);
    std::thread worker([&] {
        const double start = now(), cpu = threadCpu();
        const long wakeUps = threadWakeUps();
        run.outcome = flash.Run();
        run.seconds = now() - start;
        run.cpu = threadCpu() - cpu;
        run.wakeUps = threadWakeUps() - wakeUps;
    });
    worker.join();
    run.report = card.Finish(100);
    return run;
}

std::vector<std::uint8_t> ramp() {
    std::vector<std::uint8_t> image(ImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    return image;
}

bool clean(const CardSimReport& r) {
    if (r.violationCount == 0 && r.flashMatches && r.endSeen) return true;
    std::fprintf(stderr, "card report:\n%s", r.Summary().c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";

    if (what == "full") {
        // Rounds alternate, and each figure is the best of its rounds, so that the load of the
        // machine weighs alike on the floor and on the transfer.
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
        const std::vector<int> sizes = rampFrameSizes();
        const std::vector<std::uint8_t> image = ramp();
        double spin = 1e9, blocking = 1e9;
        Run run{1e9, 0, {}, 0, {}};
        for (int i = 0; i < rounds; ++i) {
            spin = std::min(spin, floorExchange(true, sizes));
            blocking = std::min(blocking, floorExchange(false, sizes));
            Run next = transfer(image, false);
            if (!clean(next.report)) return 1;
            if (next.seconds < run.seconds) run = next;
        }
        const double floor = std::min(spin, blocking);
        std::printf("best of %d rounds\nframes %zu\nfloor spinning %.2f s\nfloor blocking %.2f s\n",
                    rounds, sizes.size(), spin, blocking);
        std::printf("transfer %.2f s (%ld frames, %.0f frames/s), worker CPU %.2f s\n", run.seconds,
                    run.report.frames, static_cast<double>(run.report.frames) / run.seconds,
                    run.cpu);
        std::printf("ratio to floor %.2f (target <= 1.10)\n", run.seconds / floor);
        return clean(run.report) ? 0 : 1;
    }
    if (what == "paced") {
        std::vector<std::uint8_t> erased(ImageSize, 0xFF);
        for (int i = 0; i < 300; ++i) erased[static_cast<std::size_t>(i) * 100'003] = 0x00;
        const Run run = transfer(erased, true);
        std::printf(
            "paced transfer %.2f s, %ld frames, worker CPU %.3f s = %.2f%% of one core (target < "
            "0.5%%); %.1f us and %.2f wake-ups per frame\n",
            run.seconds, run.report.frames, run.cpu, 100.0 * run.cpu / run.seconds,
            1e6 * run.cpu / static_cast<double>(run.report.frames),
            static_cast<double>(run.wakeUps) / static_cast<double>(run.report.frames));
        return clean(run.report) ? 0 : 1;
    }
    if (what == "faults") {
        // Four write frames (516 to 519); frame 517 is the one that meets the fault.
        std::vector<std::uint8_t> image(ImageSize, 0xFF);
        for (std::int32_t at : {0x10, 0x500000, 0x500100, 0x1234567}) image[at] = 0x00;
        CardSimOptions dropped, late, stray;
        dropped.dropReplies = {517};
        late.delayFrame = 517;
        late.delayMs = 2100;  // after the resend, whatever the reply wait (1 to 2 s)
        stray.surplusAfter = 517;
        const struct {
            const char* name;
            bool pace;
            CardSimOptions options;
        } cases[] = {{"no fault, unpaced", false, {}},
                     {"lost write reply, unpaced", false, dropped},
                     {"late write reply, unpaced", false, late},
                     {"no fault, paced", true, {}},
                     {"stray byte after a write reply, paced", true, stray}};
        bool allClean = true;
        for (const auto& c : cases) {
            const Run run = transfer(image, c.pace, false, c.options);
            std::printf("%-40s %6.2f s, %ld frames, %ld resent: %s, owed-reply wait %.0f ms\n",
                        c.name, run.seconds, run.report.frames, run.report.frames - 520,
                        ResultText(run.outcome.result), SerialLink::OwedReplyWaitNs() / 1e6);
            allClean = clean(run.report) && run.outcome.result == RunResult::Success && allClean;
        }
        return allClean ? 0 : 1;
    }
    if (what == "silent") {
        const Run run = transfer(std::vector<std::uint8_t>(ImageSize, 0xFF), false, true);
        std::printf(
            "silent card: gave up after %.2f s, %ld frames, worker CPU %.3f s (target < "
            "0.05 s)\n",
            run.seconds, run.report.frames, run.cpu);
        return run.report.frames == MaxResends + 1 &&
                       run.outcome.result == RunResult::NoCommunication
                   ? 0
                   : 1;
    }
    if (what == "chunks") {
        const std::vector<std::uint8_t> erased(ImageSize, 0xFF);
        FlashChunks chunks(erased);
        double best = 1e9;
        long sent = 0;
        for (int i = 0; i < 20; ++i) {
            chunks.Restart();
            const double start = now();
            for (Chunk chunk; chunks.Next(&chunk);) sent += chunk.sent;
            best = std::min(best, now() - start);
        }
        std::printf("chunk loop over an all-0xFF image: %.2f ms (best of 20; target < 10 ms)\n",
                    best * 1e3);
        return chunks.Position() == ImageSize && sent == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: kcw_bench full | paced | silent | chunks | faults\n");
    return 2;
}
