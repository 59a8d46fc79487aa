// A writer of card records for the record tests: a process of its own, so that it can be killed
// mid-card and several can share one store or log. It says on standard output what it has been
// told is kept: "started NAME" once a card's row is kept, "ended NAME" once its end is.
//   record_writer store TARGET HOST NAME CARDS HOLD   CARDS cards named NAME-1...; the last HOLD
//                                                      of them are started and never end: it
//                                                      says "holding" and waits to be killed
//   record_writer both TARGET LOG HOST NAME CARDS     each card's row, and its line in LOG
//   record_writer log LOG NAME CARDS                   a line per card
//   record_writer serials TARGET HOST NAME CARDS HOLD LAYOUT FIRST LAST RETURN
//                                                      as store, each card given a number of
//                                                      LAYOUT from FIRST to LAST; every RETURN-th
//                                                      card (0: none) gives it back, the others
//                                                      hold it: "started NAME SERIAL", "ended
//                                                      NAME SERIAL STATE"; "used up" at the end
//                                                      of the numbers
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "record/CardColumns.h"
#include "record/JsonLinesLog.h"
#include "record/RecordStore.h"
#include "record/WriterProcess.h"

namespace {

int Fail(const std::string& why) {
    std::printf("failed %s\n", why.c_str());
    return 1;
}

CardRow Card(const std::string& name) {
    CardRow row;
    row.started = "2027-01-02T10:00:00.000Z";
    row.port = "/dev/ttyUSB0";
    row.serial_number = name;
    row.image = "image.bin";
    row.image_bytes = 65536;
    return row;
}

void End(CardRow& row) {
    row.time = "2027-01-02T10:00:01.000Z";
    row.status = "success";
    row.result = "Successfully.";
    row.bytes_written = 65536;
}

std::string Line(const std::string& name) {
    return "{\"serial_number\":\"" + name + "\",\"status\":\"success\",\"pad\":\"" +
           std::string(200, 'x') + "\"}\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    std::string why;
    if (mode == "log" && argc == 5) {
        auto log = JsonLinesLog::Open(argv[2], &why);
        if (!log) return Fail(why);
        for (int n = 1; n <= std::atoi(argv[4]); ++n) {
            const std::string name = std::string(argv[3]) + "-" + std::to_string(n);
            if (!log->Append(Line(name), &why)) return Fail(why);
            std::printf("ended %s\n", name.c_str());
        }
        return 0;
    }
    const bool both = mode == "both" && argc == 7;
    const bool serials = mode == "serials" && argc == 11;
    if (!(mode == "store" && argc == 7) && !both && !serials) {
        std::fprintf(stderr, "usage: see the head of record_writer.cpp\n");
        return 2;
    }
    SerialPool pool;
    int returnEvery = 0;
    if (serials) {
        const auto layout = ParseSerialLayout(argv[7], &why);
        if (!layout) return Fail(why);
        pool.layout = *layout;
        pool.first = std::atoll(argv[8]);
        pool.last = std::atoll(argv[9]);
        returnEvery = std::atoi(argv[10]);
    }
    const std::string host = argv[both ? 4 : 3], name = argv[both ? 5 : 4];
    const int cards = std::atoi(argv[both ? 6 : 5]), hold = both ? 0 : std::atoi(argv[6]);
    auto store = OpenRecordStore(argv[2], ThisWriter(host), &why);
    if (!store) return Fail(why);
    std::unique_ptr<JsonLinesLog> log;
    if (both && !(log = JsonLinesLog::Open(argv[3], &why))) return Fail(why);
    if (serials) store->UseSerials(&pool);
    for (int n = 1; n <= cards; ++n) {
        CardRow row = Card(name + "-" + std::to_string(n));
        if (!store->Start(row, &why)) {
            if (!store->UsedUp()) return Fail(why);
            std::printf("used up\n");
            break;
        }
        std::printf("started %s%s\n", row.serial_number.c_str(),
                    row.serial.empty() ? "" : (" " + row.serial).c_str());
        if (n > cards - hold) continue;
        End(row);
        if (serials) {
            row.serial_state =
                returnEvery > 0 && n % returnEvery == 0 ? kSerialReturned : kSerialHeld;
            if (!store->Finish(row, &why)) return Fail(why);
            std::printf("ended %s %s %s\n", row.serial_number.c_str(), row.serial.c_str(),
                        row.serial_state.c_str());
            continue;
        }
        if (!store->Finish(row, &why)) return Fail(why);
        if (log && !log->Append(Line(row.serial_number), &why)) return Fail(why);
        std::printf("ended %s\n", row.serial_number.c_str());
    }
    if (hold > 0) {
        std::printf("holding\n");
        for (;;) ::pause();
    }
    return 0;
}
