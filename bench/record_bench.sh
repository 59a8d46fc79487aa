#!/usr/bin/env bash
# What a record that survives a power cut costs a card: CARDS cards (default 1000) written by one
# writer into the SQLite store (a row at the start and its end, each a synced transaction), the
# log (one synced line at the end), and both; then WRITERS writers (default 8) at once into one
# store and one log. In DIR (default a new folder under $TMPDIR): the disk the records go to is
# what is measured.
#   bench/record_bench.sh [CARDS] [WRITERS] [DIR]
# BUILD=dir picks the build tree (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
writer=$build/tests/record_writer
[ -x "$writer" ] || { echo "build $writer first (BUILD_TESTING=ON)" >&2; exit 2; }
cards=${1:-1000} writers=${2:-8}
work=$(mktemp -d "${3:-${TMPDIR:-/tmp}}/kcw-record-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "records in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"

per_card() {  # name command...
    local name=$1 start end
    shift
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    awk -v n="$name" -v s="$start" -v e="$end" -v c="$cards" \
        'BEGIN { printf "%-26s %8.3f ms per card (%d cards in %.2f s)\n", n, (e - s) * 1000 / c, c, e - s }'
}
per_card "store" "$writer" store "$work/one.db" bench one "$cards" 0
per_card "log" "$writer" log "$work/one.jsonl" one "$cards"
per_card "store and log" "$writer" both "$work/both.db" "$work/both.jsonl" bench both "$cards"

start=$(date +%s.%N)
for ((w = 0; w < writers; w++)); do
    "$writer" both "$work/many.db" "$work/many.jsonl" bench "w$w" "$cards" >/dev/null &
done
wait
end=$(date +%s.%N)
awk -v w="$writers" -v s="$start" -v e="$end" -v c="$cards" \
    'BEGIN { printf "%d writers, store and log   %8.3f ms per card of each writer (%d cards in %.2f s)\n", w, (e - s) * 1000 / c, w * c, e - s }'
