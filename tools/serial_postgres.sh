#!/usr/bin/env bash
# Two korvex-write writers at once, four simulated cards each, sharing the cards' numbers through
# one PostgreSQL database (a server of the script's own in a temporary folder). Each round, on
# each writer: two cards written, one pulled just before the frame that carries its number and
# one just after it was acknowledged. Then the numbers the simulated cards hold against the store.
#   tools/serial_postgres.sh BUILD [ROUNDS]
set -u
build=$1 rounds=${2:-5}
pg=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pg/initdb" ] || { echo "SKIPPED: no PostgreSQL server programs"; exit 77; }
. "$(dirname "${BASH_SOURCE[0]}")/../tests/scratch.sh"
as=()  # the server refuses root: it runs as nobody then
if [ "$(id -u)" = 0 ]; then
    as=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
    chmod 755 "$work" && chown nobody "$work"
fi
"${as[@]}" "$pg/initdb" -D "$work/data" -U kcw -A trust -N >/dev/null || exit 1
"${as[@]}" "$pg/pg_ctl" -D "$work/data" -l "$work/pg.log" -w -o "-c listen_addresses= -k $work" \
    start >/dev/null || exit 1
stop_server() { "${as[@]}" "$pg/pg_ctl" -D "$work/data" -w -m fast stop >/dev/null; cleanup; }
trap stop_server EXIT
db="postgresql:///postgres?host=$work&user=kcw"
q() { "${as[@]}" "$pg/psql" -h "$work" -U kcw -d postgres -At -c "$1"; }
python3 -c "
import os, sys
d = bytearray(os.urandom(20000)); d[0x1000:0x1200] = b'\xff' * 0x200
open(sys.argv[1], 'wb').write(d)" "$work/image.bin"

for r in $(seq "$rounds"); do
    writers=() sims=()
    for w in a b; do
        ports=()
        for p in 0 1 2 3; do
            kind=()
            case $p in 2) kind=(--pull-at-serial before) ;; 3) kind=(--pull-at-serial after) ;; esac
            "$build/tools/cardsim" --image "$work/image.bin" --erased-tail --serial-at 0x1050:4 \
                "${kind[@]}" >"$work/sim$w$r$p.out" 2>&1 &
            sims+=($!) pids+=($!)
            for _ in $(seq 100); do [ -s "$work/sim$w$r$p.out" ] && break; sleep 0.1; done
            ports+=("$(head -n 1 "$work/sim$w$r$p.out")")
        done
        "$build/cli/korvex-write" --tail erased --records "$db" --serial 0x1050:4:be \
            --serial-first 1 --serial-last 999999 "$work/image.bin" "${ports[@]}" \
            >"$work/writer$w$r.out" 2>&1 &
        writers+=($!) pids+=($!)
    done
    wait "${writers[@]}"
    for s in "${sims[@]}"; do kill -TERM "$s" 2>/dev/null; wait "$s" 2>/dev/null; done
done

grep -h '^serial: ' "$work"/sim*.out | awk '$2 != "ffffffff" {print $2}' |
    while read -r hex; do printf '%d\n' "0x$hex"; done | sort -n >"$work/on-cards"
q "SELECT serial FROM cards WHERE serial_state = 'held' ORDER BY serial::bigint" >"$work/held"
written=$(cat "$work"/writer*.out | grep -c ': Successfully\.')
twice=$(uniq -d "$work/on-cards" | wc -l)
doubled=$(q "SELECT count(*) FROM (SELECT serial FROM cards WHERE serial_state <> 'returned'
             GROUP BY serial HAVING count(*) > 1) t")
echo "cards written: $written; numbers on the simulated cards: $(wc -l <"$work/on-cards"), on two cards: $twice"
echo "store: $(q "SELECT serial_state || ' ' || count(*) FROM cards GROUP BY serial_state ORDER BY 1" | tr '\n' ' ')"
echo "given twice: $doubled; writers: $(q "SELECT count(DISTINCT writer_key) FROM cards")"
if [ "$twice" = 0 ] && [ "$doubled" = 0 ] && cmp -s "$work/held" "$work/on-cards"; then
    echo "held in the store = held by the cards: PASSED"
else
    diff "$work/held" "$work/on-cards" | head
    echo FAILED
    exit 1
fi
