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
# BUILD=dir picks the build tree (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
writer=$build/cli/korvex-write
cardsim=$build/tools/cardsim
[ -x "$writer" ] && [ -x "$cardsim" ] || { echo "build $writer and $cardsim first" >&2; exit 2; }
work=$(mktemp -d)
card_pids=()
cleanup() {
    for pid in "${card_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a paced card that expects IMAGE with TAIL; prints its pty. Its report goes to NAME.report.
start_card() {  # name image tail
    local name=$1 image=$2 tail=$3 extra=()
    [ "$tail" = erased ] && extra=(--erased-tail)
    "$cardsim" --pace --image "$image" "${extra[@]}" --report "$work/$name.report" \
        >"$work/$name.out" 2>&1 &
    card_pids+=($!)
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
*)
    sed -n '2,22p' "$0" >&2
    exit 2
    ;;
esac
