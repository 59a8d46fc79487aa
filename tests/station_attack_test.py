#!/usr/bin/env python3
"""The station's server against a hostile network: each attack of bench/station_clients.py's
table (a compressed login, ranges, 10^5 header lines, a 10 MiB line, chunked and unsized bodies,
400 trickling connections, 100 event streams that never read, a records flood) in turn, on
127.0.0.1, against korvex-write --repeat --serve with two simulated cards paced at the line rate.
Throughout each: the writer's memory stays within MARGIN MiB of a quiet station's peak, a
legitimate client that asks for the station's state every quarter second is answered every time,
and every card is written and recorded. (How fast the answers come and how the cards' times
compare with the quiet station's: bench/station_bench.sh --attacks.)

station_attack_test.py WRITER CARDSIM CLIENTS_DIR MARGIN
"""
import os
import sys

WRITER, CARDSIM, CLIENTS, MARGIN = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
sys.path.insert(0, CLIENTS)
import station_clients  # noqa: E402

CARDS, KIB = 2, 32
# Under AddressSanitizer freed memory waits in a quarantine before reuse (256 MiB by default),
# which would count as the server's: a small one, so that what is measured is what is held.
env = dict(os.environ)
env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))

failures = []


def check(condition, what, station=None):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)
        if station:  # what the writer said, and each card's end
            print(open(station.err.name).read()[-3000:], file=sys.stderr)
            for r in station.records():
                print("  %s: %s %s" % (r["port"], r["result"], r["reason"]), file=sys.stderr)


quiet, _, status = station_clients.attacked(WRITER, CARDSIM, None, CARDS, KIB, env=env)
check(status == 0, "the quiet station ended with %s" % status, quiet)
bound = quiet.peak + MARGIN
print("quiet station: peak %.0f MiB; the bound under attack: %.0f MiB" % (quiet.peak, bound))

for name in station_clients.ATTACKS:
    station, legitimate, status = station_clients.attacked(WRITER, CARDSIM, name, CARDS, KIB,
                                                           cap=2 * bound, env=env)
    records = station.records()
    print("%s: peak %.0f MiB; legitimate client: %s; cards %s" % (
        name, station.peak, legitimate.summary(),
        " ".join("%.2f s" % r["seconds"] for r in records)), flush=True)
    check(station.peak <= bound, "%s: the writer's memory reached %.0f MiB" % (name, station.peak))
    unanswered = sum(1 for a, s in zip(legitimate.answers, legitimate.statuses)
                     if a is None or s != 200)
    check(len(legitimate.answers) > 0 and unanswered == 0,
          "%s: %d of %d legitimate requests were not answered" % (
              name, unanswered, len(legitimate.answers)))
    check(len(records) == CARDS and all(r["result"] == "Successfully." for r in records),
          "%s: the cards' records: %s" % (name, [r.get("result") for r in records]), station)
    check(status == 0, "%s: the writer ended with %s" % (name, status), station)

print("%d failed" % len(failures) if failures else "every attack withstood")
sys.exit(1 if failures else 0)
