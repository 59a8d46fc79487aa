#!/usr/bin/env bash
# The station's server beside its cards: N cards paced at the real 115200 baud line rate
# (default 8, an image of KIB KiB, default 64, --tail erased) written by one korvex-write
# --repeat --serve, once without clients and once with IDLE idle connections (default 200) and
# READERS readers of the event stream (default 4, as many as one address may have); and one card
# alone. Each card's time from the log, against the card alone.
#   bench/station_bench.sh [N] [KIB] [IDLE] [READERS]
# Or, with --attacks, the attacks of a hostile network (bench/station_clients.py's table), each
# against a station of N paced cards (default 2) of KIB KiB (default 32): the writer's peak
# memory, a legitimate client's answers, the cards' times against a quiet station's, the records;
# an attack is stopped once the writer's memory passes CAP MiB (default 1024).
#   bench/station_bench.sh --attacks [N] [KIB] [CAP]
# BUILD=dir picks the build tree (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
writer=$build/cli/korvex-write
cardsim=$build/tools/cardsim
[ -x "$writer" ] && [ -x "$cardsim" ] || { echo "build $writer and $cardsim first" >&2; exit 2; }
if [ "${1:-}" = --attacks ]; then
    exec python3 bench/station_clients.py --table "$writer" "$cardsim" "${2:-2}" "${3:-32}" "${4:-1024}"
fi
cards=${1:-8} kib=${2:-64} idle=${3:-200} readers=${4:-4}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
head -c $((kib * 1024)) /dev/urandom >"$work/image.bin"

# One station of COUNT paced cards; with clients when CLIENTS is "yes". Prints each card's seconds.
station() {  # name count clients
    local name=$1 count=$2 clients=$3 ports=() i
    for ((i = 0; i < count; i++)); do
        "$cardsim" --image "$work/image.bin" --erased-tail --pace --keep-running >"$work/$name.card$i" 2>&1 &
        pids+=($!)
    done
    for ((i = 0; i < count; i++)); do
        until [ -s "$work/$name.card$i" ]; do sleep 0.05; done
        ports+=("$(head -n1 "$work/$name.card$i")")
    done
    mkfifo "$work/$name.in"
    sleep 600 >"$work/$name.in" &
    local holder=$!
    pids+=($holder)
    "$writer" --repeat --quiet --serve 0 --tail erased --log "$work/$name.log" "$work/image.bin" \
        "${ports[@]}" <"$work/$name.in" >/dev/null 2>"$work/$name.err" &
    local station=$!
    pids+=($station)
    until grep -qs "station's page" "$work/$name.err"; do sleep 0.05; done
    local port
    port=$(grep -o '127.0.0.1:[0-9]*' "$work/$name.err" | head -n1 | cut -d: -f2)
    local client=""
    if [ "$clients" = yes ]; then
        python3 bench/station_clients.py "$port" "$idle" "$readers" >"$work/$name.clients" &
        client=$!
        pids+=($client)
    fi
    until [ "$(cat "$work/$name.log" 2>/dev/null | grep -c . || true)" -ge "$count" ]; do
        sleep 0.1
    done
    echo q >"$work/$name.in"  # q: the station ends (with --serve the end of its input does not)
    wait "$station" || true
    kill "$holder"
    if [ -n "$client" ]; then
        kill -TERM "$client"
        wait "$client" || true
        echo "  clients: $(cat "$work/$name.clients")" >&2
    fi
    python3 -c '
import json, sys
print(" ".join("%.3f" % json.loads(l)["seconds"] for l in open(sys.argv[1])))' "$work/$name.log"
}

echo "$cards cards of $kib KiB at 115200 baud, --tail erased; clients: $idle idle, $readers reading events"
alone=$(station alone 1 no)
echo "one card alone: $alone s"
for run in without with; do
    clients=no
    [ $run = with ] && clients=yes
    times=$(station "$run" "$cards" "$clients")
    python3 -c '
import sys
alone = float(sys.argv[1]); times = [float(t) for t in sys.argv[3].split()]
print("%s clients: cards %s s; slowest %.3fx of the card alone, mean %.3fx" % (
    sys.argv[2], " ".join("%.2f" % t for t in times), max(times) / alone,
    sum(times) / len(times) / alone))' "$alone" "$run" "$times"
done
