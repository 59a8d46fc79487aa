#!/usr/bin/env bash
# Benchmarks of korvex-write against simulated cards paced at the real 115200 baud line rate.
#   bench/cli_bench.sh cards [N] [KIB]  N cards at once (default 8) beside one card alone, with an
#                                       image of KIB KiB (default 256) and --tail erased: each
#                                       card's time, and the CPU of the writer's processes
#   bench/cli_bench.sh tails [MIB]      --tail erased against --tail ramp for an image of MIB MiB
#                                       (default 4), one card each, both at once. The ramp writes
#                                       the whole card: about 52 minutes.
#   bench/cli_bench.sh estimate [KIB] [TAIL]
#                                       the line time said before the cards start against one
#                                       paced card's measured time, for an image of KIB KiB
#                                       (default 256) and --tail TAIL (default erased; ramp takes
#                                       about 52 minutes)
#   bench/cli_bench.sh paced [KIB] [RUNS]
#                                       the floor (bench/plain_writer: the same exchange, one
#                                       blocking read per whole reply) and korvex-write --tail
#                                       erased, interleaved, RUNS times each (default 3), each on a
#                                       fresh paced card, with an image of KIB KiB (default 256):
#                                       wall time against the card's line time, and the CPU of all
#                                       the writer's processes. BEFORE=path adds another build of
#                                       korvex-write to the rounds (the code before a change)
#   bench/cli_bench.sh ports [KIB] [N...]
#                                       what a writer costs for N cards at once (default 1 8 32
#                                       64 128), image of KIB KiB (default 64), --tail erased,
#                                       paced: the slowest card against the one card alone, each
#                                       card process's largest PSS, the writer's own CPU and that
#                                       of all its processes, per card (bench/writer_costs.py)
#   bench/cli_bench.sh floor-ports [KIB] [N...]
#                                       the same N paced cards each written by its own
#                                       bench/plain_writer, all at once: the slowest card's first to
#                                       last frame against the first count's (the machine's share)
#   bench/cli_bench.sh memory [N] [KIB]
#                                       N cards (default 8) with --tail ramp, image of KIB KiB
#                                       (default 64), stopped with Ctrl-C after 15 s: each card
#                                       process's largest PSS while it erases and writes
#   bench/cli_bench.sh silent [KIB]     the whole writer's CPU while it gives up a card that never
#                                       answers (a pseudo-terminal nobody reads), with each tail
#   bench/cli_bench.sh fast [ROUNDS]    a whole ramp card answered at once (cardsim without
#                                       --pace, 202,660 frames): korvex-write --tail ramp with a
#                                       4 KiB file against the floor, the faster of plain_writer
#                                       --spin and plain_writer with the whole 32 MiB ramp,
#                                       interleaved, ROUNDS rounds (default 5); medians.
#                                       BEFORE=path adds another korvex-write to each round
# BUILD=dir picks the build tree (default build); WRITER=path another korvex-write (a build of
# the code before a change) for ports, silent and fast. For ports and floor-ports,
# RUN_WRITER_WITH and RUN_CARDS_WITH put a command before the writers and the simulated cards
# ("nice -n -10", "taskset -c 0-7").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
writer=${WRITER:-$build/cli/korvex-write}
cardsim=$build/tools/cardsim
[ -x "$writer" ] && [ -x "$cardsim" ] || { echo "build $writer and $cardsim first" >&2; exit 2; }
work=$(mktemp -d)
# start_card runs inside $(...), a subshell: the cards' process ids go to a file, not a variable.
cleanup() {
    if [ -s "$work/card.pids" ]; then
        while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$work/card.pids"
    fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a paced card that expects IMAGE with TAIL; prints its pty. Its report goes to NAME.report.
# PACE=0 makes it answer at once.
start_card() {  # name image tail
    local name=$1 image=$2 tail=$3 extra=()
    [ "$tail" = erased ] && extra=(--erased-tail)
    [ "${PACE:-1}" = 1 ] && extra+=(--pace)
    ${RUN_CARDS_WITH:-} "$cardsim" --image "$image" "${extra[@]}" --report "$work/$name.report" \
        >"$work/$name.out" 2>&1 &
    echo $! >>"$work/card.pids"
    for _ in $(seq 400); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
    head -n 1 "$work/$name.out"
}

wait_report() {  # name
    for _ in $(seq 200); do [ -s "$work/$1.report" ] && break; sleep 0.05; done
    grep -q '^violations=0$' "$work/$1.report" && grep -q '^flash_matches=1$' "$work/$1.report" ||
        { echo "card $1 is not clean:" >&2; cat "$work/$1.report" >&2; exit 1; }
}

# Runs the writer on the ports; its JSON in NAME.json, its wall and CPU time (its own and its
# card processes') in NAME.time as "wall user system".
run_writer() {  # name tail image ports...
    local name=$1 tail=$2 image=$3
    shift 3
    /usr/bin/time -f "%e %U %S" -o "$work/$name.time" \
        "$writer" --json --quiet --tail "$tail" "$image" "$@" >"$work/$name.json"
}

# Runs a command; its wall time and the CPU of it and every process it waited for, in
# milliseconds' detail, in NAME.time as "wall user system".
timed() {  # name command...
    local name=$1
    shift
    python3 -c '
import resource, subprocess, sys, time
before = resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.monotonic()
status = subprocess.call(sys.argv[2:])
wall = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as out:
    print(f"{wall:.3f} {after.ru_utime - before.ru_utime:.3f} {after.ru_stime - before.ru_stime:.3f}",
          file=out)
sys.exit(status)
' "$work/$name.time" "$@"
}

json_seconds() {  # name -> the cards' seconds, one per line
    python3 -c 'import json,sys; [print(c["seconds"]) for c in json.load(open(sys.argv[1]))["cards"]]' \
        "$work/$1.json"
}

case "${1:-}" in
cards)
    n=${2:-8}
    kib=${3:-256}
    image=$work/image.bin
    head -c $((kib * 1024)) /dev/urandom >"$image"

    port=$(start_card alone "$image" erased)
    run_writer alone erased "$image" "$port"
    wait_report alone
    alone=$(json_seconds alone)

    ports=()
    for i in $(seq "$n"); do ports+=("$(start_card "c$i" "$image" erased)"); done
    run_writer many erased "$image" "${ports[@]}"
    for i in $(seq "$n"); do wait_report "c$i"; done
    read -r _ u1 s1 <"$work/alone.time"
    read -r wall u s <"$work/many.time"
    card_line=$(sed -n 's/^seconds=//p' "$work/alone.report")
    cards_line=$(for i in $(seq "$n"); do sed -n 's/^seconds=//p' "$work/c$i.report"; done | sort -n |
        sed -n '$p')
    json_seconds many | python3 -c '
import sys
alone, n, kib, wall, u, s, u1, s1, line1, linen = (float(a) for a in sys.argv[1:])
times = [float(t) for t in sys.stdin]
print(f"{int(n)} cards at once, {int(kib)} KiB image, --tail erased, paced at 115200 baud")
print(f"  one card alone: {alone:.2f} s (writer CPU {u1 + s1:.3f} s = {100 * (u1 + s1) / alone:.2f}% of a core)")
print(f"  each of {len(times)} cards at once: {min(times):.2f} to {max(times):.2f} s:"
      f" slowest {max(times) / alone:.3f}x of one alone (target <= 1.05x)")
cpu = u + s
print(f"  the cards themselves, first frame to last: {line1:.2f} s alone, at most {linen:.2f} s at once"
      f" ({linen / line1:.3f}x)")
print(f"  writer processes CPU together: {cpu:.3f} s ({u:.3f} user + {s:.3f} system) in {wall:.2f} s"
      f" = {100 * cpu / wall / n:.2f}% of a core per card (target < 1%)")
' "$alone" "$n" "$kib" "$wall" "$u" "$s" "$u1" "$s1" "$card_line" "$cards_line"
    ;;
tails)
    mib=${2:-4}
    image=$work/image.bin
    head -c $((mib * 1024 * 1024)) /dev/urandom >"$image"
    erased_port=$(start_card erased "$image" erased)
    ramp_port=$(start_card ramp "$image" ramp)
    run_writer erased erased "$image" "$erased_port" &
    erased_pid=$!
    run_writer ramp ramp "$image" "$ramp_port"
    wait "$erased_pid"
    wait_report erased
    wait_report ramp
    for tail in erased ramp; do
        frames=$(sed -n 's/^frames=//p' "$work/$tail.report")
        line=$(sed -n 's/^seconds=//p' "$work/$tail.report")
        echo "--tail $tail, $mib MiB image, paced: $(json_seconds "$tail") s for the card" \
             "($frames frames; first to last frame $line s)"
    done
    ;;
estimate)
    kib=${2:-256}
    tail=${3:-erased}
    image=$work/image.bin
    head -c $((kib * 1024)) /dev/urandom >"$image"
    port=$(start_card estimate "$image" "$tail")
    run_writer estimate "$tail" "$image" "$port"
    wait_report estimate
    python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
line = float(sys.argv[2])
expected, measured = doc["expected_seconds"], doc["cards"][0]["seconds"]
tail, kib = doc["tail"], doc["image_bytes"] // 1024
print(f"--tail {tail}, {kib} KiB image, paced at 115200 baud:"
      f" expected {expected:.2f} s, measured {measured:.2f} s ({100 * (measured / expected - 1):+.1f}%);"
      f" the card counted {line:.2f} s of line time")
' "$work/estimate.json" "$(sed -n 's/^line_seconds=//p' "$work/estimate.report")"
    ;;
paced)
    kib=${2:-256}
    runs=${3:-3}
    plain=$build/bench/plain_writer
    [ -x "$plain" ] || { echo "build $plain first" >&2; exit 2; }
    image=$work/image.bin
    head -c $((kib * 1024)) /dev/urandom >"$image"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    for i in $(seq "$runs"); do
        for who in plain korvex-write ${BEFORE:+before}; do
            name=$who$i
            port=$(start_card "$name" "$image" erased)
            case $who in
            plain) timed "$name" "$plain" "$image" "$port" ;;
            *)
                [ "$who" = before ] && program=$BEFORE || program=$writer
                timed "$name" "$program" --json --quiet --tail erased "$image" "$port" \
                    >"$work/$name.json"
                ;;
            esac
            wait_report "$name"
            read -r wall u s <"$work/$name.time"
            line=$(sed -n 's/^line_seconds=//p' "$work/$name.report")
            card=$(sed -n 's/^seconds=//p' "$work/$name.report")
            echo "$who $wall $line $card $u $s" | tee -a "$work/paced.rows" | python3 -c '
who, wall, line, card, u, s = input().split()
wall, line, card, u, s = (float(x) for x in (wall, line, card, u, s))
print(f"  {who:13} wall {wall:6.2f} s = {wall / line:.4f}x the line time ({line:.2f} s);"
      f" the card, first to last frame, {card / line:.4f}x; CPU {u + s:.3f} s"
      f" ({u:.3f} user + {s:.3f} system)")'
        done
    done
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 -c '
import sys
rows = {}
for line in open(sys.argv[1]):
    who, *figures = line.split()
    rows.setdefault(who, []).append([float(x) for x in figures])
n = max(len(runs) for runs in rows.values())
print(f"{sys.argv[2]} KiB image, --tail erased, paced at 115200 baud, {n} runs each:")
for who, runs in rows.items():
    ratios = sorted(wall / line for wall, line, *_ in runs)
    cpus = sorted(u + s for *_, u, s in runs)
    print(f"  {who:13} wall / line time {ratios[0]:.4f}x to {ratios[-1]:.4f}x"
          f" (median {ratios[len(ratios) // 2]:.4f}x); CPU {cpus[0]:.3f} to {cpus[-1]:.3f} s"
          f" (median {cpus[len(cpus) // 2]:.3f} s)")
print("  target: korvex-write within 1.02x, its CPU no more than the plain writer'"'"'s")
' "$work/paced.rows" "$kib"
    ;;
ports)
    kib=${2:-64}
    shift $(($# >= 2 ? 2 : $#))
    counts=("$@")
    [ ${#counts[@]} -gt 0 ] || counts=(1 8 32 64 128)
    image=$work/image.bin
    head -c $((kib * 1024)) /dev/urandom >"$image"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    for n in "${counts[@]}"; do
        ports=()
        for i in $(seq "$n"); do ports+=("$(start_card "p$n-$i" "$image" erased)"); done
        python3 bench/writer_costs.py "$work/ports$n.costs" \
            ${RUN_WRITER_WITH:-} "$writer" --json --quiet --tail erased "$image" "${ports[@]}" ||
            { echo "the writer of $n cards failed:" >&2; cat "$work/ports$n.costs.stdout" >&2; exit 1; }
        for i in $(seq "$n"); do wait_report "p$n-$i"; done
        # Each card's own first to last frame, in the order of the ports.
        for i in $(seq "$n"); do sed -n 's/^seconds=//p' "$work/p$n-$i.report"; done \
            >"$work/ports$n.lines"
        echo "$n $work/ports$n.costs" >>"$work/ports.rows"
    done
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 -c '
import json, statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
alone = None
print(f"{sys.argv[2]} KiB image, --tail erased, paced at 115200 baud")
print("| ports | slowest card / one alone | its frames (first to last) / alone | its start "
      "| most start | PSS per card process (median, largest) "
      "| writer own CPU | per card | all processes CPU per card |")
print("|---|---|---|---|---|---|---|---|---|")
for n, path in rows:
    n = int(n)
    costs = json.load(open(path))
    doc = json.load(open(path + ".stdout"))
    seconds = [card["seconds"] for card in doc["cards"]]
    # The card side: first to last frame; what the writer counts beyond it is the card
    # process: its start, its greeting at 19200 baud and its end.
    lines = [float(x) for x in open(path.replace(".costs", ".lines"))]
    starts = [s - l for s, l in zip(seconds, lines)]
    slowest = max(range(n), key=lambda i: seconds[i])
    if alone is None:
        alone = min(seconds) if n == 1 else statistics.median(seconds)
        alone_lines = lines[seconds.index(min(seconds))] if n == 1 else statistics.median(lines)
    pss = [kib / 1024 for kib in costs["card_pss_kib"]] or [0]
    own, total = costs["parent_cpu"], costs["total_cpu"]
    print(f"| {n} | {max(seconds) / alone:.3f} | {lines[slowest] / alone_lines:.3f} "
          f"| {starts[slowest]:.2f} s | {max(starts):.2f} s "
          f"| {statistics.median(pss):.2f} MiB, {max(pss):.2f} MiB "
          f"| {own:.2f} s | {1000 * own / n:.1f} ms | {total / n:.3f} s |")
' "$work/ports.rows" "$kib"
    ;;
floor-ports)
    kib=${2:-64}
    shift $(($# >= 2 ? 2 : $#))
    counts=("$@")
    [ ${#counts[@]} -gt 0 ] || counts=(1 8 32 64 128)
    plain=$build/bench/plain_writer
    [ -x "$plain" ] || { echo "build $plain first" >&2; exit 2; }
    image=$work/image.bin
    head -c $((kib * 1024)) /dev/urandom >"$image"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    alone=
    for n in "${counts[@]}"; do
        ports=()
        for i in $(seq "$n"); do ports+=("$(start_card "f$n-$i" "$image" erased)"); done
        pids=()
        for port in "${ports[@]}"; do ${RUN_WRITER_WITH:-} "$plain" "$image" "$port" & pids+=($!); done
        failed=0
        for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
        # A plain writer has no resends: a lost reply ends it. The rest are counted.
        good=()
        for i in $(seq "$n"); do
            for _ in $(seq 200); do [ -s "$work/f$n-$i.report" ] && break; sleep 0.05; done
            grep -q '^flash_matches=1$' "$work/f$n-$i.report" && good+=("$i")
        done
        [ "$failed" = 0 ] || echo "  ($failed of $n plain writers failed; the other cards counted)"
        slowest=$(for i in "${good[@]}"; do sed -n 's/^seconds=//p' "$work/f$n-$i.report"; done |
            sort -n | tail -n 1)
        alone=${alone:-$slowest}
        echo "  $n plain writers at once: the slowest card, first to last frame, $slowest s" \
             "= $(python3 -c "print(f'{$slowest / $alone:.3f}')")x the first count's"
    done
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    ;;
memory)
    n=${2:-8}
    kib=${3:-64}
    image=$work/image.bin
    head -c $((kib * 1024)) /dev/urandom >"$image"
    ports=()
    for i in $(seq "$n"); do ports+=("$(start_card "m$i" "$image" ramp)"); done
    STOP_AFTER=15 python3 bench/writer_costs.py "$work/memory.costs" \
        "$writer" --json --quiet --tail ramp "$image" "${ports[@]}" || true
    python3 -c '
import json, statistics, sys
pss = [kib / 1024 for kib in json.load(open(sys.argv[1]))["card_pss_kib"]]
print(f"{sys.argv[2]} cards, {sys.argv[3]} KiB image, --tail ramp, stopped after 15 s:"
      f" PSS per card process median {statistics.median(pss):.2f} MiB, largest {max(pss):.2f} MiB,"
      f" all {sum(pss):.1f} MiB")
' "$work/memory.costs" "$n" "$kib"
    ;;
silent)
    kib=${2:-64}
    image=$work/image.bin
    head -c $((kib * 1024)) /dev/urandom >"$image"
    for tail in erased ramp; do
        python3 -c '
import os, pty, resource, subprocess, sys, time
master, slave = pty.openpty()  # held open, never read: a card that never answers
before = resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.monotonic()
subprocess.call([sys.argv[1], "--json", "--quiet", "--tail", sys.argv[2], sys.argv[3],
                 os.ttyname(slave)], stdout=subprocess.DEVNULL)
wall = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_CHILDREN)
user, system = after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime
print(f"  silent card, --tail {sys.argv[2]}: given up after {wall:.1f} s; the whole writer used "
      f"{user + system:.3f} s of CPU ({user:.3f} user + {system:.3f} system; target < 0.05 s)")
' "$writer" "$tail" "$image"
    done
    ;;
fast)
    rounds=${2:-5}
    plain=$build/bench/plain_writer
    [ -x "$plain" ] || { echo "build $plain first" >&2; exit 2; }
    python3 -c '
import sys
with open(sys.argv[1], "wb") as f: f.write(bytes(i % 256 for i in range(4096)))
with open(sys.argv[2], "wb") as f: f.write(bytes(range(256)) * (32 * 1024 * 4))
' "$work/short.bin" "$work/ramp.bin"
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    for i in $(seq "$rounds"); do
        port=$(PACE=0 start_card "spin$i" "$work/ramp.bin" erased)
        timed "spin$i" "$plain" --spin "$work/ramp.bin" "$port"
        wait_report "spin$i"
        port=$(PACE=0 start_card "plain$i" "$work/ramp.bin" erased)
        timed "plain$i" "$plain" "$work/ramp.bin" "$port"
        wait_report "plain$i"
        port=$(PACE=0 start_card "kw$i" "$work/short.bin" ramp)
        timed "kw$i" "$writer" --json --quiet --tail ramp "$work/short.bin" "$port" >/dev/null
        wait_report "kw$i"
        read -r ws _ <"$work/spin$i.time"
        read -r wp _ <"$work/plain$i.time"
        read -r wk uk sk <"$work/kw$i.time"
        wb=
        if [ -n "${BEFORE:-}" ]; then
            port=$(PACE=0 start_card "before$i" "$work/short.bin" ramp)
            timed "before$i" "$BEFORE" --json --quiet --tail ramp "$work/short.bin" "$port" >/dev/null
            wait_report "before$i"
            read -r wb _ <"$work/before$i.time"
        fi
        echo "  round $i: floor spinning $ws s, blocking $wp s; korvex-write $wk s" \
             "(CPU $uk user + $sk system)${wb:+; before $wb s}"
        echo "$ws $wp $wk $wb" >>"$work/fast.rows"
    done
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 -c '
import statistics, sys
rows = [[float(x) for x in line.split()] for line in open(sys.argv[1])]
floors = [min(r[0], r[1]) for r in rows]
floor = statistics.median(floors)
kw = statistics.median(r[2] for r in rows)
ratios = sorted(r[2] / f for r, f in zip(rows, floors))
print(f"whole ramp card answered at once, {len(rows)} rounds: the floor (the faster plain_writer of"
      f" the round) median {floor:.2f} s, korvex-write median {kw:.2f} s: {kw / floor:.3f}x"
      f" (median of the rounds {statistics.median(ratios):.3f}x, {ratios[0]:.3f}x to"
      f" {ratios[-1]:.3f}x; target 1.10x)")
if len(rows[0]) > 3:
    before = statistics.median(r[3] for r in rows)
    print(f"  before: median {before:.2f} s: {before / floor:.3f}x")
' "$work/fast.rows"
    ;;
*)
    sed -n '2,48p' "$0" >&2
    exit 2
    ;;
esac
