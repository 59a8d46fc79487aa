#!/usr/bin/env bash
# The Linux window's memory at rest: the program started under Xvfb ROUNDS times (default 3);
# once its window is visible and it has used no CPU for a whole second, its PSS, RSS and private
# memory from /proc/PID/smaps_rollup; the median of the rounds.
#   bench/window_memory.sh [ROUNDS]      APP=path another build of the window (the code before)
set -euo pipefail
cd "$(dirname "$0")/.."
app=${APP:-build/app/korvex-card-writer}
rounds=${1:-3}
[ -x "$app" ] || { echo "build $app first" >&2; exit 2; }
. bench/xvfb.sh

cpu_ticks() {  # pid -> its user + system clock ticks
    awk '{print $14 + $15}' "/proc/$1/stat"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$rounds"); do
    # An empty home: no settings of an earlier run are read.
    HOME=$work XDG_CONFIG_HOME=$work "$app" 2>/dev/null &
    pid=$!
    until xdotool search --onlyvisible --pid "$pid" --name '^Korvex Card Writer$' >/dev/null 2>&1; do
        sleep 0.01
    done
    # At rest: a whole second without a clock tick of CPU (at most 30 s of waiting).
    last=$(cpu_ticks "$pid")
    for _ in $(seq 30); do
        sleep 1
        now=$(cpu_ticks "$pid")
        [ "$now" = "$last" ] && break
        last=$now
    done
    awk -v round="$i" '/^Rss:/ {rss = $2} /^Pss:/ {pss = $2}
        /^Private_(Clean|Dirty):/ {private += $2}
        END {printf "  round %d: PSS %.1f MiB, RSS %.1f MiB, private %.1f MiB\n", round,
             pss / 1024, rss / 1024, private / 1024; print pss, rss, private > "/dev/stderr"}' \
        "/proc/$pid/smaps_rollup" 2>>"$work/rows"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
sort -n "$work/rows" | awk '{pss[NR] = $1; rss[NR] = $2; private[NR] = $3}
    END {m = int((NR + 1) / 2); printf "window at rest, median of %d: PSS %.1f MiB, RSS %.1f MiB, private %.1f MiB\n",
         NR, pss[m] / 1024, rss[m] / 1024, private[m] / 1024}'
