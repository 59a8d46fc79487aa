#!/usr/bin/env bash
# A whole ramp card: korvex-write on Linux, then korvex-write.exe under Wine through COM1, with the
# same image against cardsim. Run from the repository root after both builds (build, build-win).
set -u
cd "$(dirname "$0")/.."
img=$(mktemp --suffix=.bin)
trap 'rm -f "$img"' EXIT
head -c 5000 /dev/urandom > $img
run() { # LABEL COMMAND...: runs COMMAND with the card's terminal as its last argument
  label=$1; shift
  coproc CS { build/tools/cardsim --image $img; }
  read -r pty <&"${CS[0]}"
  if [ "$label" = wine ]; then ln -sfn "$pty" build-win/wine-tests/com1; fi
  start=$(date +%s.%N)
  "$@" "$pty"
  rc=$?
  end=$(date +%s.%N)
  sleep 0.5; [ -n "${CS_PID:-}" ] && kill -INT $CS_PID 2>/dev/null; 
  echo "$label rc=$rc wall=$(echo "$end - $start" | bc) s"
}
. tests/win/wine-env.sh; kcw_wine_env build-win
wineserver -p >>$KCW_WINE_LOG 2>&1 || true
run linux build/cli/korvex-write --quiet $img
wimg='Z:'$(echo $img | tr / '\\')
# COM1 leads to the card through the link that run() points; the terminal argument is not needed.
winewrap() { wine build-win/cli/korvex-write.exe --quiet "$wimg" COM1 2>>$KCW_WINE_LOG; }
run wine winewrap
