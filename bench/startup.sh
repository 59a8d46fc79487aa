#!/usr/bin/env bash
# Start-up of Korvex Card Writer under Xvfb: time from exec to a visible main window (best and
# median of 7), and the process's peak resident memory once the window is up.
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/app/korvex-card-writer
. bench/xvfb.sh

times=()
for _ in $(seq 7); do
    start=$(date +%s%N)
    "$app" 2>/dev/null &
    pid=$!
    until xdotool search --onlyvisible --pid "$pid" --name '^Korvex Card Writer$' >/dev/null 2>&1; do sleep 0.002; done
    times+=($(( ($(date +%s%N) - start) / 1000000 )))
    sleep 0.3
    peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start-up to a visible window: best ${sorted[0]} ms, median ${sorted[3]} ms (target < 300 ms); peak memory ${peak} KiB"
