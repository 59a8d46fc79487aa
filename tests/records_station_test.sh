#!/usr/bin/env bash
# korvex-write --records and --log as a station meets them, on a small disk of its own (a tmpfs
# in a private mount namespace): a station writes cards; the disk fills while it waits; the next
# card does not start and the station says why; with room again, Enter starts cards again; the
# end is exit status 4. Every card written has its row and its line, once; a card that did not
# start has none. Then a one-shot run on a full disk starts no card. Exit 77 (skipped) where no
# mount namespace can be made.
#   records_station_test.sh KORVEX_WRITE CARDSIM
set -uo pipefail
writer=$1 sim=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; [ -n "${out:-}" ] && [ -f "$out" ] && sed 's/^/  | /' "$out"; exit 1; }
command -v sqlite3 >/dev/null || skip "sqlite3 is not installed"
if [ -z "${KCW_PRIVATE_MOUNTS:-}" ]; then
    if [ "$(id -u)" -eq 0 ]; then ns=(unshare -m --propagation private); else ns=(unshare -r -m --propagation private); fi
    "${ns[@]}" true 2>/dev/null || skip "no private mount namespace here"
    exec env KCW_PRIVATE_MOUNTS=1 "${ns[@]}" "$0" "$@"
fi
. "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"
disk=$work/disk
mkdir -p "$disk" && mount -t tmpfs -o size=8m kcw-records "$disk" || skip "no tmpfs can be mounted here"
cleanup_disk() { umount -l "$disk" 2>/dev/null; cleanup; }
trap cleanup_disk EXIT
head -c 20000 /dev/urandom >"$work/image.bin"

wait_for() {  # seconds pattern [n]: until the station's output has n lines (1) matching pattern
    local tenths=$(($1 * 10)) n=${3:-1}
    for _ in $(seq "$tenths"); do [ "$(grep -c -- "$2" "$out")" -ge "$n" ] && return 0; sleep 0.1; done
    fail "not $n lines matching '$2' within $1 s"
}
count() { grep -c -- "$1" "$out"; }

"$sim" --image "$work/image.bin" --erased-tail --keep-running >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || fail "the simulated card did not start"

out=$work/station.out
mkfifo "$work/input"
"$writer" --repeat --tail erased --records "$disk/cards.db" --log "$disk/cards.jsonl" \
    "$work/image.bin" "$port" <"$work/input" >"$out" 2>&1 &
station=$!
exec 3>"$work/input"
wait_for 60 "card 1 ended"
echo >&3
wait_for 60 "card 2 ended"
# The disk fills while the port waits: the next card is refused before it starts.
dd if=/dev/zero of="$disk/ballast" bs=4k >/dev/null 2>&1
echo >&3
wait_for 60 "records are not being kept: $disk/cards.db: database or disk is full"
echo >&3  # still full: still no card, and the reason said again
wait_for 60 "records are not being kept" 2
rm "$disk/ballast"
echo >&3
wait_for 60 "records are kept again"
wait_for 60 "card 3 ended"
echo q >&3
exec 3>&-
wait "$station"
status=$?
[ "$status" -eq 4 ] || fail "the station ended with $status, not 4"
[ "$(count 'card 4 ended')" -eq 0 ] || fail "a card started while the records were not kept"

rows=$(sqlite3 "$disk/cards.db" "SELECT count(*) || ' ' || sum(status = 'success') || ' ' || count(DISTINCT station_card) FROM cards")
[ "$rows" = "3 3 3" ] || fail "rows (all, written, distinct cards): $rows, not 3 3 3"
lines=$(grep -c '"status":"success"' "$disk/cards.jsonl")
[ "$lines" -eq 3 ] || fail "$lines log lines, not 3"
[ "$(wc -l <"$disk/cards.jsonl")" -eq 3 ] || fail "the log has lines that are not a card's"

# A one-shot run on a full disk: no card starts, exit status 4, the reason said.
dd if=/dev/zero of="$disk/ballast" bs=4k >/dev/null 2>&1
out=$work/once.out
"$writer" --tail erased --records "$disk/cards.db" "$work/image.bin" "$port" >"$out" 2>&1
status=$?
[ "$status" -eq 4 ] || fail "a run on a full disk ended with $status, not 4"
grep -q "$disk/cards.db: .*\(full\|error\)" "$out" || fail "the run on a full disk did not say why"
grep -q "Successfully" "$out" && fail "a card was written whose row could not be kept"
rm "$disk/ballast"
[ "$(sqlite3 "$disk/cards.db" "SELECT count(*) FROM cards")" -eq 3 ] || fail "the refused card left a row"
echo "PASSED: 3 cards, 3 rows, 3 lines; no card while the disk was full"
