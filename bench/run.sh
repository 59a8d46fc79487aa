#!/usr/bin/env bash
# Builds the release tree and runs every benchmark; prints the figures recorded in the README.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DKCW_SANITIZE=none >/dev/null
cmake --build build >/dev/null
build/bench/kcw_bench chunks
build/bench/kcw_bench paced 2>/dev/null
build/bench/kcw_bench full "${ROUNDS:-3}" 2>/dev/null
build/bench/gui_bench 2>/dev/null
bench/startup.sh
bench/cli_bench.sh cards  # korvex-write: 8 paced cards at once (about a minute); `tails` takes 52 min
