#!/usr/bin/env bash
# Starts Korvex Card Writer with the simulated card answering on COM1. COM1 is /dev/ttyS0; the
# card's pseudo-terminal is bound over it inside a private mount namespace, so nothing changes
# for the rest of the machine. Needs root or unprivileged user namespaces, and /dev/ttyS0.
#   tools/demo.sh          the card answers at the real line rate (a whole card: about 52 minutes)
#   tools/demo.sh --fast   the card answers at once
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/app/korvex-card-writer
sim=build/tools/cardsim
case "${1:-}" in
  "") pace=(--pace) speed="at the real line rate: a whole card takes about 52 minutes" ;;
  --fast) pace=() speed="at once (--fast)" ;;
  *) echo "usage: tools/demo.sh [--fast]" >&2; exit 2 ;;
esac

if [ ! -e /dev/ttyS0 ]; then
    echo "demo: COM1 (/dev/ttyS0) does not exist on this machine, so the simulated card cannot stand behind it." >&2
    exit 1
fi
if [ "$(id -u)" -eq 0 ]; then ns=(unshare -m); else ns=(unshare -r -m); fi
if ! "${ns[@]}" true 2>/dev/null; then
    echo "demo: cannot make a private mount namespace here (${ns[*]} failed): run as root, or enable unprivileged user namespaces." >&2
    exit 1
fi

report=$(mktemp)
out=$(mktemp)
"$sim" --any-image --keep-running "${pace[@]}" --report "$report" >"$out" &
card=$!
trap 'kill $card 2>/dev/null || true; wait $card 2>/dev/null || true; echo "Simulated card report:"; cat "$report" 2>/dev/null; rm -f "$report" "$out"' EXIT
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
pty=$(head -n 1 "$out")
echo "Simulated card on $pty, standing behind COM1, answering $speed. Pick COM1, press Start and choose any file."
"${ns[@]}" sh -c 'mount --bind "$1" /dev/ttyS0 && exec "$2"' demo "$pty" "$app"
