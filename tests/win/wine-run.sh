#!/usr/bin/env bash
# CTest's emulator for the Windows tests: wine-run.sh BUILD_DIR PROGRAM.exe [ARGS...]
# Runs the program under Wine in the build's prefix; Wine's own messages go to BUILD_DIR/wine.log.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
kcw_wine_env "$1"
shift
exec wine "$@" 2>>"$KCW_WINE_LOG"
