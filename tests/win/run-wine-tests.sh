#!/usr/bin/env bash
# Runs the tests of the Windows build under Wine:
#   run-wine-tests.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR [CTEST ARGS...]
# One Wine prefix (WINDOWS_BUILD_DIR/wineprefix, made on first use) and one Wine server for the
# whole run. The simulated cards are Linux programs: card_host (from the Linux build) starts them
# on request of the tests and points Wine's COM1 at each one's pseudo-terminal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh"
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
shift 2
kcw_wine_env "$win"
: >"$KCW_WINE_LOG"                      # this run's messages only
export KCW_SHARE_DIR="$win/wine-tests"  # image files that both sides read

host=""
cleanup() {
    if [ -n "$host" ]; then
        kill "$host" 2>/dev/null || true
        wait "$host" 2>/dev/null || true
    fi
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
}
trap cleanup EXIT
trap "exit 130" INT TERM

trap 'echo "run-wine-tests.sh: line $LINENO failed; Wine says more in $KCW_WINE_LOG" >&2' ERR
# One server, up until the end: each program then starts in about 0.1 s. A server left over by
# an interrupted run is ended first.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p >>"$KCW_WINE_LOG" 2>&1
host_port="$KCW_SHARE_DIR/card_host.port"
rm -f "$host_port"
"$linux/tests/card_host" "$linux/tools/cardsim" "$KCW_COM1_LINK" >"$host_port" &
host=$!
for _ in $(seq 100); do
    [ -s "$host_port" ] && break
    sleep 0.1
done
[ -s "$host_port" ] || { echo "card_host did not start" >&2; exit 1; }
export KCW_CARD_HOST="127.0.0.1:$(head -n1 "$host_port")"

cd "$win"
ctest --output-on-failure --timeout 900 "$@"
