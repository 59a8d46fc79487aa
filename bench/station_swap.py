#!/usr/bin/env python3
"""A station at work: N paced simulated cards (cardsim --pace --keep-running), one
korvex-write --repeat --wait 30 over them, and a script for hands: as soon as a port's card has
ended it is taken out (SIGUSR1), the slot is left empty SWAP seconds, and the next card is put in
(SIGUSR2). Measures per port the card's time out until the slot says it is empty, the card's time
in until the slot says it erases, and the cards per hour against the bound (line time + swap).
Then every last card is left in place HOLD seconds: none may be written again.

  bench/station_swap.py WRITER CARDSIM KIB [--ports N] [--cards C] [--swap S] [--hold HOLD]
                        [--silent]
"""
import argparse, os, re, signal, statistics, subprocess, sys, tempfile, threading, time

p = argparse.ArgumentParser()
p.add_argument("writer"); p.add_argument("cardsim"); p.add_argument("kib", type=int)
p.add_argument("--ports", type=int, default=4)
p.add_argument("--cards", type=int, default=6, help="cards per port after the first")
p.add_argument("--swap", type=float, default=1.0)
p.add_argument("--silent", action="store_true", help="cards silent once written")
p.add_argument("--hold", type=float, default=60, help="seconds the last cards stay in place")
p.add_argument("--limit", type=float, default=180,
               help="seconds before the run is ended (the hold comes on top)")
a = p.parse_args()

work = tempfile.mkdtemp()
image = os.path.join(work, "image.bin")
with open(image, "wb") as f:
    f.write(os.urandom(a.kib * 1024))
extra = ["--silent-once-written"] if a.silent else []
sims, ports = [], []
for i in range(a.ports):
    s = subprocess.Popen([a.cardsim, "--image", image, "--erased-tail", "--pace", "--keep-running"]
                         + extra, stdout=subprocess.PIPE, text=True)
    ports.append(s.stdout.readline().strip())
    sims.append(s)
log = os.path.join(work, "cards.jsonl")
w = subprocess.Popen([a.writer, "--repeat", "--wait", "30", "--tail", "erased", "--log",
                      log, image] + ports, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                     stderr=subprocess.PIPE, text=True)
lineTime = None
out, into, ends = {p: [] for p in ports}, {p: [] for p in ports}, {p: [] for p in ports}
pulled, inserted = {}, {}
done = threading.Event()
count = {p: 0 for p in ports}

# Where each cycle's time goes, per port: card ended -> taken out -> put in -> erasing -> ended.
marks = {p: {} for p in ports}
parts = {p: [] for p in ports}

def swap(port, sim):
    sim.send_signal(signal.SIGUSR1)
    pulled[port] = marks[port]["out"] = time.monotonic()
    time.sleep(a.swap)
    inserted[port] = marks[port]["in"] = time.monotonic()
    sim.send_signal(signal.SIGUSR2)

swaps = {p: 0 for p in ports}
def quit():
    try:
        w.stdin.write("q\n")
        w.stdin.flush()
    except (BrokenPipeError, ValueError):  # the writer has ended already
        pass
limit = threading.Timer(a.limit + a.hold, quit)
limit.start()
held = None  # when every port's last card had ended: the hold starts
rewritten = {p: 0 for p in ports}  # cards ended during the hold: each a card written again
for raw in w.stderr:
    now = time.monotonic()
    line = raw.rstrip("\n")
    m = re.search(r"expected line time per card ([0-9.]+) s", line)
    if m:
        lineTime = float(m.group(1))
    for i, port in enumerate(ports):
        if not line.startswith(port + ":"):
            continue
        rest = line[len(port) + 1:].strip()
        if rest.startswith("empty: put the next card in") and port in pulled:
            out[port].append(now - pulled.pop(port))
        elif rest.startswith("erasing") and port in inserted:
            into[port].append(now - inserted.pop(port))
            marks[port]["erasing"] = now
        elif re.match(r"card \d+ ended", rest):
            if held is not None:
                rewritten[port] += 1
                continue
            ends[port].append(now)
            m = marks[port]
            if all(k in m for k in ("end", "out", "in", "erasing")):
                parts[port].append((m["out"] - m["end"], m["in"] - m["out"],
                                    m["erasing"] - m["in"], now - m["erasing"]))
            marks[port] = {"end": now}
            count[port] += 1
            if count[port] <= a.cards:
                swaps[port] += 1
                threading.Thread(target=swap, args=(port, sims[i]), daemon=True).start()
    if held is None and all(c > a.cards for c in count.values()):
        held = now
        threading.Timer(a.hold, quit).start()
limit.cancel()
quit()
w.wait(timeout=60)
hold = time.monotonic() - held if held is not None else 0
for s in sims:
    s.send_signal(signal.SIGINT)
reports = [s.communicate(timeout=30)[0] for s in sims]
runs = sum(int(re.search(r"^end=(\d+)", r, re.M).group(1)) for r in reports)
cards = sum(int(re.search(r"^cards=(\d+)", r, re.M).group(1)) for r in reports)
bound = 3600 / (lineTime + a.swap)
print("%d ports, %d KiB, swap %.1f s%s: line time %.2f s, bound %.0f cards/h per port" % (
    a.ports, a.kib, a.swap, ", silent once written" if a.silent else "", lineTime, bound))
for port in ports:
    e = ends[port]
    rate = 3600 * (len(e) - 1) / (e[-1] - e[0]) if len(e) > 1 else 0
    print("  %s: card out -> empty %s s; card in -> erasing median %s s; %.0f cards/h (%.1f%%)" % (
        port, "max %.2f" % max(out[port]) if out[port] else "n/a",
        "%.2f" % statistics.median(into[port]) if into[port] else "n/a", rate, 100 * rate / bound))
    if parts[port]:
        mean = [statistics.mean(x) for x in zip(*parts[port])]
        print("    cycle %.2f s (mean of %d): card ended -> out %.2f, out -> in %.2f, in -> erasing "
              "%.2f, erasing -> ended %.2f (line time %.2f)" % (sum(mean), len(parts[port]),
                                                               *mean, lineTime))
print("cards put in %d, runs %d (a card written twice: more runs; a blank card: fewer); "
      "swaps not seen: %d of %d" % (cards, runs, sum(swaps[p] - (len(ends[p]) - 1) for p in ports),
                                    sum(swaps.values())))
print("last cards held in place %.0f s: written again %d (%s)" % (
    hold, sum(rewritten.values()), ", ".join("%d" % rewritten[p] for p in ports)))
os._exit(0)
