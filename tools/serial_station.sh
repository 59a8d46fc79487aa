#!/usr/bin/env bash
# A station of four simulated cards writing each card its own number (--serial ... be, the
# numbers 1000 to 1999 from an SQLite store), under faults, then every card's number read from
# the simulated cards and set against the store. The faults, port by port as the rounds go: a
# silent card, a card pulled just before the frame that carries its number and one pulled just
# after it was acknowledged, random line faults, and in the middle of the run the writer killed
# with kill -9 while its cards are written; then two writers at once share the store, two ports
# each. Each pulled or silent card is replaced by a new one (its port's link led to the new
# simulated card: a card plugged again). What must hold:
#   - no number is on two cards, and every number on a card is in the store, held or unknown;
#   - every number the store says is held is on a card;
#   - no number the store says a card has (every state but returned) is given twice;
#   - no row is left allocated: the killed writer's are unknown.
# Prints a line per card (its number against the store's state) and the totals.
#   tools/serial_station.sh KORVEX_WRITE CARDSIM [CARDS]   CARDS: at least this many (16)
set -uo pipefail
writer=$1 sim=$2 target=${3:-16}
skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
    echo "FAILED: $*"
    for f in "$work"/writer*.out; do [ -f "$f" ] && { echo "  ${f##*/}:"; tail -n 30 "$f" | sed 's/^/  | /'; }; done
    exit 1
}
command -v sqlite3 >/dev/null || skip "sqlite3 is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
. "$(dirname "${BASH_SOURCE[0]}")/../tests/scratch.sh"

# 20000 bytes, 0xFF from 0x1000 to 0x1200: the number's chunk is all 0xFF but for the number.
python3 -c "
import os, sys
d = bytearray(os.urandom(20000)); d[0x1000:0x1200] = b'\xff' * 0x200
open(sys.argv[1], 'wb').write(d)" "$work/image.bin"
db=$work/cards.db
serial=(--records "$db" --serial 0x1050:4:be --serial-first 1000 --serial-last 1999)

sims=0
declare -A simpid
allsims=()
# sim_on PORT KIND: a new simulated card on port PORT, its link led to it.
sim_on() {
    local port=$1 kind=$2 extra=()
    sims=$((sims + 1))
    case $kind in
        silent) extra=(--silent) ;;
        before) extra=(--pull-at-serial before) ;;
        after) extra=(--pull-at-serial after) ;;
        faults) extra=(--faults "$sims:0.004:reply-lost,reply-bad,noise,cut" --isolated) ;;
        paced) extra=(--pace) ;;
    esac
    "$sim" --image "$work/image.bin" --erased-tail --keep-running --serial-at 0x1050:4 \
        "${extra[@]}" >"$work/sim$sims.out" 2>&1 &
    pids+=($!)
    allsims+=($!)
    simpid[$port]=$!
    for _ in $(seq 100); do [ -s "$work/sim$sims.out" ] && break; sleep 0.1; done
    local tty
    tty=$(head -n 1 "$work/sim$sims.out")
    [ -n "$tty" ] || fail "simulated card $sims did not start"
    ln -sfn "$tty" "$work/new$port" && mv -T "$work/new$port" "$work/port$port"
    echo "$kind" >"$work/sim$sims.kind"
    echo "port$port: sim$sims ($kind) on $tty" >>"$work/links"
}
# A pulled card's terminal is gone (its simulated card keeps the number of it until the end).
alive() { [ -e "$work/port$1" ]; }

declare -A out fd wpid
# station NAME PORT...: a writer of its own on these ports, its input a fifo.
station() {
    local name=$1
    shift
    local ports=()
    for p in "$@"; do ports+=("$work/port$p"); done
    out[$name]=$work/writer-$name.out
    mkfifo "$work/input-$name"
    "$writer" --repeat --tail erased "${serial[@]}" "$work/image.bin" "${ports[@]}" \
        <"$work/input-$name" >"${out[$name]}" 2>&1 &
    wpid[$name]=$!
    pids+=($!)
    exec {fd[$name]}>"$work/input-$name"
}
ended() { grep -c "ended; totals" "${out[$1]}"; }
# await NAME N: until the writer NAME has ended N cards.
await() {
    for _ in $(seq 1200); do [ "$(ended "$1")" -ge "$2" ] && return 0; sleep 0.1; done
    fail "writer $1: not $2 cards ended within 120 s"
}
total() { local n=0; for w in "${!out[@]}"; do n=$((n + $(ended "$w"))); done; echo $n; }

kinds=(faults before after normal silent after faults before)
k=0 turn=0
# The next kind of card, for port $1 (not in a subshell: the count goes on).
next_kind() { kind[$1]=${kinds[k++ % ${#kinds[@]}]}; }
# A round on the writer NAME's ports: each port whose card was pulled gets a new one, whose card
# starts as its device comes back (the station saw it gone when the pulled card ended); a silent
# card, and one other card in turn, is replaced with its port's link alone, its device there all
# along; then Enter starts a card on every port where a card answers.
round() {
    local name=$1 expect
    shift
    expect=$(ended "$name")
    local ports=("$@") swap
    swap=${ports[turn++ % $#]}  # one card in place taken out for another kind each round
    for p in "$@"; do
        if ! alive "$p"; then
            next_kind "$p"
            sim_on "$p" "${kind[$p]}"
            expect=$((expect + 1))
        elif [ "${kind[$p]}" = silent ] || [ "$p" = "$swap" ]; then
            next_kind "$p"
            sim_on "$p" "${kind[$p]}"
        fi
    done
    await "$name" "$expect"
    # Enter starts a card only where one answers: a port whose card was pulled in its run has no
    # device, and a silent card is never taken for one; neither starts a card.
    local present=0
    for p in "$@"; do alive "$p" && [ "${kind[$p]}" != silent ] && present=$((present + 1)); done
    echo >&"${fd[$name]}"
    await "$name" $((expect + present))
}

declare -A kind
kind[0]=normal kind[1]=silent kind[2]=before kind[3]=after
for p in 0 1 2 3; do sim_on "$p" "${kind[$p]}"; done
station a 0 1 2 3
await a 4
while [ "$(total)" -lt $((target / 2)) ]; do round a 0 1 2 3; done

# The writer killed while it writes: a paced card on every port, killed once one of them writes.
for p in 0 1 2 3; do
    kind[$p]=paced
    sim_on "$p" paced
done
before=$(grep -c ": writing" "${out[a]}")
echo >&"${fd[a]}"
for _ in $(seq 600); do [ "$(grep -c ": writing" "${out[a]}")" -gt "$before" ] && break; sleep 0.1; done
cards=$(pgrep -P "${wpid[a]}" | tr '\n' ' ')
kill -KILL "${wpid[a]}"
wait "${wpid[a]}" 2>/dev/null
exec {fd[a]}>&-
for c in $cards; do  # its card processes stop as their input ends
    for _ in $(seq 100); do kill -0 "$c" 2>/dev/null || break; sleep 0.1; done
done
killed=$(total)

# Two writers at once on the same store, two ports each.
station b 0 1
station c 2 3
await b 2
await c 2
while [ "$(total)" -lt "$target" ]; do
    round b 0 1
    round c 2 3
done
for w in b c; do echo q >&"${fd[$w]}"; exec {fd[$w]}>&-; wait "${wpid[$w]}"; done
# Every simulated card ends and reports what each of its runs left on it.
for s in "${allsims[@]}"; do kill -TERM "$s" 2>/dev/null; wait "$s" 2>/dev/null; done

# Every card's number, as the simulated cards hold it (ffffffff: none), against the store.
for ((i = 1; i <= sims; i++)); do
    f=$work/sim$i.out
    grep -q '^violations=0$' "$f" || fail "simulated card $i ($(cat "$work/sim$i.kind")) saw a violation: $(grep violation "$f")"
    grep '^serial: ' "$f" | sed "s|^serial: ||;s|^|sim$i-$(cat "$work/sim$i.kind") |"
done \
    >"$work/held-by-cards"
numbers=$(while read -r _ hex; do [ "$hex" = ffffffff ] || printf '%d\n' "0x$hex"; done <"$work/held-by-cards")
runs=$(wc -l <"$work/held-by-cards")
twice=$(echo "$numbers" | sort | uniq -d | tr '\n' ' ')
[ -z "$twice" ] || fail "numbers on two cards: $twice"
q() { sqlite3 "$db" "$1"; }
printf '%-14s %-8s %s\n' card number store
while read -r k hex; do
    [ "$hex" = ffffffff ] && { printf '%-14s %-8s %s\n' "$k" - "(no number)"; continue; }
    n=$(printf '%d' "0x$hex")
    state=$(q "SELECT group_concat(serial_state) FROM cards WHERE serial = '$n' AND serial_state <> 'returned'")
    printf '%-14s %-8s %s\n' "$k" "$n" "$state"
    case $state in held | unknown) ;; *) fail "number $n is on a card, and the store says '$state'" ;; esac
done <"$work/held-by-cards"
for n in $(q "SELECT serial FROM cards WHERE serial_state = 'held'"); do
    echo "$numbers" | grep -qx "$n" || fail "the store says $n is held, and no card holds it"
done
doubled=$(q "SELECT serial FROM cards WHERE serial_state <> 'returned' GROUP BY serial HAVING count(*) > 1")
[ -z "$doubled" ] || fail "numbers given twice: $doubled"
allocated=$(q "SELECT count(*) FROM cards WHERE serial_state = 'allocated'")
[ "$allocated" -eq 0 ] || fail "$allocated numbers still allocated after every writer ended"
# Each result line says its card's number.
results=$(cat "${out[@]}" | grep -c "^$work/port.: .*serial [0-9]")
states=$(q "SELECT serial_state || ' ' || count(*) FROM cards GROUP BY serial_state ORDER BY 1" | tr '\n' ',')
echo "cards ended: $(total) (writer killed after $killed); runs on the simulated cards: $runs; numbers on cards: $(echo "$numbers" | grep -c .); store: ${states%,}; result lines with a number: $results"
echo "PASSED"
